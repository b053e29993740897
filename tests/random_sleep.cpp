// Preloaded into a program under test: every nanosleep lasts a random time
// between none and its own length. Many runs then try orders of arrival that
// the program's fixed pauses never show, which is what lets a test see a
// missing wait.
#include <dlfcn.h>
#include <time.h>

#include <cstdint>
#include <random>

extern "C" int nanosleep(const timespec* requested_time, timespec* remaining)
{
    using Real = int (*)(const timespec*, timespec*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "nanosleep"));
    thread_local std::mt19937_64 random{std::random_device{}()};

    const std::int64_t ns = requested_time->tv_sec * 1'000'000'000LL + requested_time->tv_nsec;
    const std::int64_t shortened = std::uniform_int_distribution<std::int64_t>(0, ns)(random);
    const timespec t{static_cast<time_t>(shortened / 1'000'000'000LL),
                     static_cast<long>(shortened % 1'000'000'000LL)};
    return real(&t, remaining);
}
