/*
 * Counts futex system calls through two kernel perf events on one tracepoint, and reads CPU time
 * and context switches from the system's own accounts. The constructor finds the tracepoint's id
 * and opens both counters switched off; start() and stop() bracket what is counted, and calls()
 * and wakes() read the totals. Both descriptors are open or both are -1, and at -1 every method
 * still works, with readings of -1.
 */
#include "counters.h"

#include "fail.h"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

namespace bench {

namespace {

std::string read_tracepoint_id()
{
    for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
        std::ifstream in(std::string(root) + "/events/syscalls/sys_enter_futex/id");
        std::string id;
        if (std::getline(in, id) && !id.empty())
            return id;
    }
    return "";
}

int open_counter(unsigned long long id, const char* filter)
{
    // Pid 0 with cpu -1 follows the calling thread on whichever core it runs; inherit extends that
    // to threads created later, not to those already running.
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = PERF_TYPE_TRACEPOINT;
    a.config = id;
    a.disabled = 1;
    a.inherit = 1;
    const long fd = syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0)
        return -1;
    if (filter != nullptr && ioctl(static_cast<int>(fd), PERF_EVENT_IOC_SET_FILTER, filter) != 0) {
        ::close(static_cast<int>(fd));
        return -1;
    }
    return static_cast<int>(fd);
}

long value(int fd)
{
    if (fd < 0)
        return -1;
    // With no read_format set, a read yields one 64-bit count.
    std::uint64_t n = 0;
    if (::read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n))
        fail("read of a perf counter", errno);
    return static_cast<long>(n);
}

}  // namespace

FutexCounter::FutexCounter()
{
    const std::string id = read_tracepoint_id();
    if (id.empty())
        return;
    all_ = open_counter(std::stoull(id), nullptr);
    // The private forms add 128 to the operation: 1 becomes 129, 5 becomes 133, 10 becomes 138.
    wakes_ = open_counter(std::stoull(id), "op == 1 || op == 129 || op == 5 || op == 133 || "
                                           "op == 10 || op == 138");
    // One counter without the other is dropped, so a total never appears without its wakes.
    if (all_ < 0 || wakes_ < 0)
        close_both();
}

FutexCounter::~FutexCounter()
{
    close_both();
}

void FutexCounter::start() const
{
    control(PERF_EVENT_IOC_ENABLE);
}

void FutexCounter::stop() const
{
    control(PERF_EVENT_IOC_DISABLE);
}

long FutexCounter::calls() const
{
    return value(all_);
}

long FutexCounter::wakes() const
{
    return value(wakes_);
}

void FutexCounter::control(unsigned long request) const
{
    for (const int fd : {all_, wakes_}) {
        if (fd >= 0 && ioctl(fd, request, 0) != 0)
            fail("perf event ioctl", errno);
    }
}

void FutexCounter::close_both()
{
    // Resetting to -1 keeps the destructor from closing a descriptor twice after the constructor
    // gave up.
    for (int* fd : {&all_, &wakes_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

Switches thread_switches()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    // Seconds and microseconds are joined into microseconds: 2 s and 500 us give 2000500.
    return {u.ru_nvcsw, u.ru_nivcsw, u.ru_utime.tv_sec * 1000000L + u.ru_utime.tv_usec,
            u.ru_stime.tv_sec * 1000000L + u.ru_stime.tv_usec};
}

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace bench
