// Preloaded into a benchmark to lose its wake-ups: every pthread_cond_signal
// after the first LOSE_AFTER (default 0) returns at once and wakes nobody,
// so that a waiter whose producer or consumer has signalled sleeps on. A
// broadcast still goes through: the benchmark's deadline is woken by one
// when a pass ends, and must stay able to end the program. With
// LOSE_IN_SITTING=N, only in the process of a run's sitting N, so that a run
// can be shown to lose that sitting and finish the others.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

long keep()
{
    const char* after = std::getenv("LOSE_AFTER");
    return after == nullptr ? 0 : std::strtol(after, nullptr, 10);
}

bool in_chosen_sitting()
{
    const char* chosen = std::getenv("LOSE_IN_SITTING");
    if (chosen == nullptr)
        return true;
    std::ifstream in("/proc/self/cmdline");
    std::string arg;
    bool next = false;
    while (std::getline(in, arg, '\0')) {
        if (next)
            return arg == chosen;
        next = arg == "--sitting";
    }
    return false;
}

}  // namespace

extern "C" int pthread_cond_signal(pthread_cond_t* cond)
{
    using Real = int (*)(pthread_cond_t*);
    static const auto next = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_cond_signal"));
    static const long kept = keep();
    static const bool losing = in_chosen_sitting();
    static std::atomic<long> calls{0};
    if (losing && ++calls > kept)
        return 0;
    return next(cond);
}
