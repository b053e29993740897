// Preloaded by the guard (trace_guard.cpp) into every program it records: a
// handler for the signal the guard sends each thread of a recorded program
// as it ends the run, at a deadline or on Ctrl-C, that does nothing but be
// a call of its own. uftrace writes a call's entry only with the thread's
// next record, so the handler's call is what makes the wait a thread is
// blocked in (a pthread_mutex_lock of a deadlock, a sem_wait that no post
// will end) appear in the recording, with its arguments. Built with the
// instrumentation, so that uftrace records the handler; installed only in a
// program uftrace records (its own library is preloaded there), not in the
// recorders that the preload reaches too, and not over a handler of the
// program's own (a mistake's program has one: mistakes/pending_calls.cpp).
// With SA_RESTART most waits go back to waiting after the handler; a
// sem_timedwait returns EINTR, and the reader takes every call the handler
// ran inside as still going at the end (read.cpp).
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// Its name is the reader's: read.cpp looks for it.
void trace_pending_call(int /*signal*/) {}

__attribute__((constructor)) void install()
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): before main, on the one thread
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "libmcount") == nullptr)
        return;
    // Ignored it may be: perf, which starts uftrace, ignores it, and the
    // programs inherit that.
    struct sigaction old = {};
    if (sigaction(SIGUSR2, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
        (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN))
        return;
    struct sigaction action = {};
    action.sa_handler = trace_pending_call;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
}

}  // namespace
