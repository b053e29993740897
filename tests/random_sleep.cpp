// Preloaded into a program under test: every way of sleeping lasts a random
// time between none and its own length. Many runs then try orders of arrival
// that the program's fixed pauses never show, which is what lets a test see a
// missing wait. It covers each call a program may sleep with, so that one
// sleeping some other way does not escape it: nanosleep (which
// std::this_thread::sleep_for uses), clock_nanosleep, sleep, usleep and the
// timeout of poll. With RANDOM_SLEEP_LOG naming a file, it tells there of
// every sleep it shortened, a line each: the call, the time asked for and the
// time granted, in nanoseconds. A test then sees that the pauses really were
// shortened, and by which call, whatever the load on the machine.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

constexpr std::int64_t ns_per_s = 1'000'000'000;

// A random time between none and ns, told to the log as granted to call.
std::int64_t shortened(const char* call, std::int64_t ns)
{
    thread_local std::mt19937_64 random{std::random_device{}()};
    const std::int64_t granted =
        ns <= 0 ? 0 : std::uniform_int_distribution<std::int64_t>(0, ns)(random);
    static const char* const log = std::getenv("RANDOM_SLEEP_LOG");
    if (log != nullptr) {
        char line[96];
        const int n = std::snprintf(line, sizeof line, "%s %lld %lld\n", call,
                                    static_cast<long long>(ns), static_cast<long long>(granted));
        // One write a line, appended: runs side by side share the file.
        const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!write(fd, line, static_cast<std::size_t>(n));
            close(fd);
        }
    }
    return granted;
}

timespec to_timespec(std::int64_t ns)
{
    return {static_cast<time_t>(ns / ns_per_s), static_cast<long>(ns % ns_per_s)};
}

std::int64_t to_ns(const timespec& t)
{
    return t.tv_sec * ns_per_s + t.tv_nsec;
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The next nanosleep: libc's, or that of another preload (libfaketime's,
// which scales it once more).
int real_nanosleep(const timespec* t, timespec* remaining)
{
    using F = int (*)(const timespec*, timespec*);
    static const F real = next<F>("nanosleep");
    return real(t, remaining);
}

}  // namespace

extern "C" int nanosleep(const timespec* requested_time, timespec* remaining)
{
    const timespec t = to_timespec(shortened("nanosleep", to_ns(*requested_time)));
    return real_nanosleep(&t, remaining);
}

extern "C" int clock_nanosleep(clockid_t clock_id, int flags, const timespec* req, timespec* rem)
{
    using F = int (*)(clockid_t, int, const timespec*, timespec*);
    static const F real = next<F>("clock_nanosleep");
    std::int64_t ns = to_ns(*req);
    if ((flags & TIMER_ABSTIME) != 0) {
        timespec now{};
        clock_gettime(clock_id, &now);
        ns -= to_ns(now);
    }
    const timespec t = to_timespec(shortened("clock_nanosleep", ns));
    return real(clock_id, 0, &t, rem);
}

extern "C" unsigned int sleep(unsigned int seconds)
{
    const timespec t = to_timespec(shortened("sleep", seconds * ns_per_s));
    real_nanosleep(&t, nullptr);
    return 0;
}

extern "C" int usleep(useconds_t useconds)
{
    const timespec t = to_timespec(shortened("usleep", static_cast<std::int64_t>(useconds) * 1000));
    return real_nanosleep(&t, nullptr);
}

extern "C" int poll(pollfd* fds, nfds_t nfds, int timeout)
{
    using F = int (*)(pollfd*, nfds_t, int);
    static const F real = next<F>("poll");
    if (timeout > 0)
        timeout = static_cast<int>(shortened("poll", timeout * 1'000'000LL) / 1'000'000);
    return real(fds, nfds, timeout);
}
