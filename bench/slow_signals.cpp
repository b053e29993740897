// Preloaded into a benchmark to make its passes slow but never stalled:
// every pthread_cond_signal first keeps its thread busy for SPIN_MS
// (default 100) milliseconds of its own CPU time, then signals as usual.
// No wake-up is lost, so every pass ends, only late, and its threads use
// CPU all the while: the watchdog must call such a pass slow, not stalled.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <cstdlib>

namespace {

double thread_cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double spin_ms()
{
    const char* ms = std::getenv("SPIN_MS");
    return ms == nullptr ? 100 : std::strtod(ms, nullptr);
}

}  // namespace

extern "C" int pthread_cond_signal(pthread_cond_t* cond)
{
    using Real = int (*)(pthread_cond_t*);
    static const auto next = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_cond_signal"));
    static const double spin = spin_ms();
    const double until = thread_cpu_ms() + spin;
    while (thread_cpu_ms() < until) {
    }
    return next(cond);
}
