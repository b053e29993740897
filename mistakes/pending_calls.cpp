// Built into every program with a mistake in the traced build, and into no
// right program: a handler for SIGUSR2 that does nothing but be a call of
// its own. The guard of the recording (trace/trace_guard.cpp) sends the
// signal to every thread before it stops the recorder. uftrace writes a
// call's entry only with the thread's next record, so the handler's call
// is what makes the wait a thread is blocked in, a sem_wait that no post
// will end, a pthread_cond_wait that no signal will, appear in the
// recording with its arguments: which semaphore, which condition variable.
// With SA_RESTART, sem_wait and pthread_cond_wait go back to waiting after
// the handler: five signals each, under uftrace and without, and neither
// returned before its post or broadcast.
#include <csignal>

namespace {

void record_here(int /*signal*/) {}

// Before main, so that every thread the program starts has it.
[[maybe_unused]] const bool caught = [] {
    struct sigaction action = {};
    action.sa_handler = record_here;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGUSR2, &action, nullptr) == 0;
}();

}  // namespace
