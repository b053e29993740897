// Preloaded into a program whose mistake is an if where a wait needs a
// while: every return from pthread_cond_wait comes 100 ms late, the mutex
// free meanwhile, as if the woken thread were preempted before it took the
// mutex back. Another thread may then take what the wake-up announced,
// which POSIX allows at any return and which a loop around the wait is
// there to survive; a run on an idle machine seldom leaves that window open
// long enough to show it.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

extern "C" int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex)
{
    using Wait = int (*)(pthread_cond_t*, pthread_mutex_t*);
    static const auto real = reinterpret_cast<Wait>(dlsym(RTLD_NEXT, "pthread_cond_wait"));
    if (real == nullptr) {
        std::fprintf(stderr, "wake_pause: no pthread_cond_wait to call\n");
        std::_Exit(-1);
    }
    const int result = real(cond, mutex);
    pthread_mutex_unlock(mutex);
    const timespec pause{0, 100'000'000};
    nanosleep(&pause, nullptr);
    pthread_mutex_lock(mutex);
    return result;
}
