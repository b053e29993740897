// Preloaded into a program whose mistake is a post made too early: every
// sem_post is followed by a pause of two milliseconds, as if the thread that
// posted were preempted right after it. A thread woken by the post then runs,
// and prints, before the poster's next line, which is what a post before a
// line allows and what a run on an idle machine seldom shows.
#include <dlfcn.h>
#include <semaphore.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

extern "C" int sem_post(sem_t* sem)
{
    using Post = int (*)(sem_t*);
    static const auto real = reinterpret_cast<Post>(dlsym(RTLD_NEXT, "sem_post"));
    if (real == nullptr) {
        std::fprintf(stderr, "post_pause: no sem_post to call\n");
        std::_Exit(-1);
    }
    const int result = real(sem);
    const timespec pause{0, 2'000'000};
    nanosleep(&pause, nullptr);
    return result;
}
