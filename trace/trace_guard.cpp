// trace_guard [--preload LIBRARY] COMMAND [ARGS...]: runs a recorder
// (perf, uftrace), with LIBRARY preloaded into it and what it starts, and
// leaves nothing of it behind when its caller dies. The recorder's own
// children (uftrace under perf, the recorded program under uftrace) do not
// end with their parent; here they become the guard's when their parent
// goes, and when the caller goes (or sends SIGTERM), the recorded program's
// threads are asked to record the calls they are blocked in, the recorder
// to stop and write out what it has, and then whatever still runs below the
// guard is killed, however deep, and reaped, and the buffers the killed
// recording left in /dev/shm (of the data directory after uftrace's -d)
// removed.
//
// Otherwise it stands in for the command: the same standard streams, the
// same exit status, the same death by a signal.
#include "system.h"
#include "trace_buffers.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Kills every process below the guard: each one killed hands its own
// children to the guard before it can be reaped, so once a wait finds no
// child left, none is left anywhere below.
void end_all()
{
    for (;;) {
        for (const pid_t p : runner::children_of(getpid()))
            kill(p, SIGKILL);
        if (waitpid(-1, nullptr, 0) < 0 && errno == ECHILD)
            return;
    }
}

// The signal that a recorded program catches to record a call on each of
// its threads (the library the guard preloads has every recorded program
// catch it: trace_pending.cpp; the mistakes' programs of the traced build
// catch it themselves: mistakes/pending_calls.cpp).
constexpr int pending_signal = SIGUSR2;

// The processes below pid, however deep.
std::vector<pid_t> below(pid_t pid)
{
    std::vector<pid_t> found = runner::children_of(pid);
    for (std::size_t i = 0; i < found.size(); i++) {
        for (const pid_t c : runner::children_of(found[i]))
            found.push_back(c);
    }
    return found;
}

// The value of a field of a /proc status file ("SigCgt:", "State:"), or "".
std::string field(const std::string& status_path, std::string_view name)
{
    std::ifstream status(status_path);
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with(name))
            continue;
        const std::size_t value = line.find_first_not_of(" \t", name.size());
        return value == std::string::npos ? "" : line.substr(value);
    }
    return "";
}

// Whether a signal mask of /proc ("SigCgt:", "SigPnd:") holds the signal.
bool holds(const std::string& mask, int signal)
{
    if (mask.empty())
        return false;
    return ((std::stoull(mask, nullptr, 16) >> (signal - 1)) & 1U) != 0;
}

// The thread ids of a process.
std::vector<pid_t> threads_of(pid_t pid)
{
    std::vector<pid_t> found;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& e : std::filesystem::directory_iterator(tasks, error))
        found.push_back(std::stoi(e.path().filename().string()));
    return found;
}

// uftrace writes a call's entry only with the thread's next record: a
// thread blocked in a wait that never returns would leave no record of it.
// Every thread of a recorded program that catches pending_signal gets it,
// and its handler's call is that next record; then the guard waits, at most
// a second, until each has taken it and is back in its wait (no longer
// running, the signal no longer pending). A process that does not catch it
// (uftrace, perf, a right program) is left alone.
void record_pending_calls()
{
    std::vector<std::string> asked;  // the threads' /proc/PID/task/TID/status
    for (const pid_t p : below(getpid())) {
        if (!holds(field("/proc/" + std::to_string(p) + "/status", "SigCgt:"), pending_signal))
            continue;
        for (const pid_t t : threads_of(p)) {
            if (tgkill(p, t, pending_signal) == 0) {
                asked.push_back("/proc/" + std::to_string(p) + "/task/" + std::to_string(t) +
                                "/status");
            }
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (const std::string& status : asked) {
        for (;;) {
            const std::string state = field(status, "State:");
            if (state.empty() ||
                (!holds(field(status, "SigPnd:"), pending_signal) && !state.starts_with("R")))
                break;
            if (std::chrono::steady_clock::now() >= deadline)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// Asks the recorder to stop: uftrace, on SIGTERM, ends the program it
// records and writes out what it has, so that a run ended at its deadline
// still reads back, its blocked waits still waiting. Waits for that at most
// two seconds.
void stop_recorder(pid_t command)
{
    kill(command, SIGTERM);
    for (int i = 0; i < 200; i++) {
        const pid_t p = waitpid(command, nullptr, WNOHANG);
        if (p == command || (p < 0 && errno == ECHILD))
            return;
        usleep(10000);
    }
}

// Ends as the command ended.
[[noreturn]] void end_as(int status)
{
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
        raise(WTERMSIG(status));
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the guard has one thread
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main(int argc, char** argv)
{
    int first = 1;
    if (argc > 2 && std::string_view(argv[1]) == "--preload") {
        // Before any preload of the caller's, as uftrace puts its own.
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the guard has one thread
        const char* before = std::getenv("LD_PRELOAD");
        const std::string preload =
            std::string(argv[2]) +
            (before != nullptr && *before != 0 ? ":" + std::string(before) : "");
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the guard has one thread
        setenv("LD_PRELOAD", preload.c_str(), 1);
        first = 3;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: trace_guard [--preload LIBRARY] COMMAND [ARGS...]\n");
        return 2;
    }
    // Taken one at a time below, never by a handler.
    sigset_t watched;
    sigemptyset(&watched);
    for (const int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&watched, s);
    if (pthread_sigmask(SIG_BLOCK, &watched, nullptr) != 0) {
        std::fprintf(stderr, "trace_guard: pthread_sigmask failed\n");
        return 1;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("trace_guard: prctl");
        return 1;
    }
    // The caller may have asked for SIGKILL at its death, which would leave
    // the guard no time to end the others: SIGTERM instead, from here on.
    // Should the caller have died before, that SIGKILL has come already.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        std::perror("trace_guard: prctl");
        return 1;
    }
    const pid_t command = fork();
    if (command < 0) {
        std::perror("trace_guard: fork");
        return 1;
    }
    if (command == 0) {
        pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
        execvp(argv[first], argv + first);
        std::fprintf(stderr, "trace_guard: %s: ", argv[first]);
        std::perror("");
        _exit(127);
    }
    int status = 0;
    bool ended = false;
    for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&watched, &info) < 0)
            continue;
        if (info.si_signo != SIGCHLD) {
            // The caller is gone, or ends the run: the recorded threads
            // record the calls they are in, the recorder writes out what it
            // has; whatever still runs is killed, and the buffers that
            // killed threads leave behind are removed.
            record_pending_calls();
            stop_recorder(command);
            end_all();
            for (int i = 1; i + 1 < argc; i++) {
                if (std::string_view(argv[i]) == "-d")
                    trace::remove_buffers(argv[i + 1]);
            }
            std::signal(info.si_signo, SIG_DFL);
            pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
            raise(info.si_signo);
            return 1;
        }
        for (;;) {
            int s = 0;
            const pid_t p = waitpid(-1, &s, WNOHANG);
            if (p == command) {
                status = s;
                ended = true;
            }
            if (p <= 0)
                break;
        }
        if (ended) {
            // What the command left running has no one to end it.
            end_all();
            end_as(status);
        }
    }
}
