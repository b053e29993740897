// Preloaded into a program whose mistake is an if where a wait needs a
// while: every other pthread_cond_wait of each thread, its first included,
// returns at once, without waiting for a signal: the mutex is given up,
// the processor yielded, and the mutex taken back. POSIX allows a wait to
// return so at any time; a loop around the wait tests its condition again
// and waits once more, for real this time, and an if goes on as if it had
// been woken. Alternating keeps the right program's cost at one extra turn
// of its loop per wait, where a wait that never waited would spin. The real
// waits return 100 ms late, the mutex free meanwhile, as wake_pause.cpp
// makes them: a start woken by the drain then lets a consumer that comes
// for an item at the same moment find the buffer empty, and wait.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Whether this thread's next wait returns at once.
thread_local bool spurious_next = true;

}  // namespace

extern "C" int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex)
{
    using Wait = int (*)(pthread_cond_t*, pthread_mutex_t*);
    static const auto real = reinterpret_cast<Wait>(dlsym(RTLD_NEXT, "pthread_cond_wait"));
    if (real == nullptr) {
        std::fprintf(stderr, "spurious_wake: no pthread_cond_wait to call\n");
        std::_Exit(-1);
    }
    const bool spurious = spurious_next;
    spurious_next = !spurious_next;
    int result = 0;
    if (spurious) {
        pthread_mutex_unlock(mutex);
        sched_yield();
    } else {
        result = real(cond, mutex);
        pthread_mutex_unlock(mutex);
        const timespec pause{0, 100'000'000};
        nanosleep(&pause, nullptr);
    }
    pthread_mutex_lock(mutex);
    return result;
}
