#include "check_run.h"

#include "record.h"

#include "process_runner.h"
#include "system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace check_run {

namespace {

using namespace std::chrono_literals;

volatile std::sig_atomic_t stopped = 0;  // the signal that ends the run

extern "C" void on_signal(int signal)
{
    stopped = signal;
}

// What trace_check started with end_with_caller ends with it.
[[noreturn]] void die_of(int signal)
{
    std::fflush(stdout);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::_Exit(128 + signal);
}

// Writes the lines of err from shown on to standard error, but perf's
// noise.
void pass_on(const runner::LineSink& err, std::size_t& shown)
{
    const std::vector<runner::Line> lines = err.lines();
    for (; shown < lines.size(); shown++) {
        if (!trace::perf_noise(lines[shown].text))
            std::fprintf(stderr, "%s\n", lines[shown].text.c_str());
    }
}

// Why the program cannot be run, as one line, or nothing: perf itself
// would only say so by its exit status.
std::optional<std::string> unrunnable(const std::string& program)
{
    const std::optional<std::string> path = program.find('/') != std::string::npos
                                                ? std::optional<std::string>(program)
                                                : runner::on_path(program);
    struct stat st {};
    if (!path || stat(path->c_str(), &st) != 0)
        return "could not run the command: " + program + ": No such file or directory";
    if (S_ISDIR(st.st_mode) || access(path->c_str(), X_OK) != 0)
        return "could not run the command: " + program + ": Permission denied";
    return std::nullopt;
}

}  // namespace

void catch_signals()
{
    // Not restarted: a read of perf's script returns at the signal.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);
}

std::optional<int> record(const std::string& data, const std::vector<std::string>& options,
                          const std::vector<std::string>& command)
{
    if (const auto why = unrunnable(command.front())) {
        std::fprintf(stderr, "trace_check: %s\n", why->c_str());
        return std::nullopt;
    }
    std::vector<std::string> argv = {runner::on_path("perf").value_or("perf"), "record", "-q", "-o",
                                     data};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.emplace_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    runner::Options run = runner::no_input();
    run.output = runner::Output::descriptor;
    run.out_fd = STDOUT_FILENO;
    // Asked to stop, perf ends the command and writes out its record; then
    // their group is killed. A trace_program or a tour in it ends the
    // recorders of its own as it goes.
    run.own_group = true;
    run.stop_grace = 10s;
    run.end_with_caller = true;
    runner::Process p(argv, run);
    std::size_t shown = 0;
    while (p.running() && stopped == 0) {
        pass_on(p.err(), shown);
        std::this_thread::sleep_for(20ms);
    }
    if (stopped != 0) {
        p.kill();
        pass_on(p.err(), shown);
        die_of(stopped);
    }
    p.err().wait_closed(runner::after(5s));
    pass_on(p.err(), shown);
    const runner::Status status = p.wait(runner::after(0s));
    return status.kind == runner::Status::exited ? status.value : 128 + status.value;
}

bool script(const std::string& data, const std::function<void(const std::string&)>& each)
{
    // Through a pipe, read as it comes: a long run's script is far larger
    // than its record.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("trace_check: pipe2");
        return false;
    }
    runner::Options options = runner::no_input();
    options.output = runner::Output::descriptor;
    options.out_fd = fds[1];
    options.end_with_caller = true;
    runner::Process p({runner::on_path("perf").value_or("perf"), "script", "--ns",
                       "--show-switch-events", "--show-task-events", "-F",
                       "pid,tid,time,event,trace", "-i", data},
                      options);
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    if (in == nullptr) {
        std::perror("trace_check: fdopen");
        close(fds[0]);
        return false;
    }
    std::string line;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
        line += buffer;
        if (line.back() != '\n')
            continue;
        each(line);
        line.clear();
    }
    std::fclose(in);
    if (stopped != 0)
        die_of(stopped);
    const runner::Status status = p.wait(runner::after(1min));
    if (status == runner::exited(0))
        return true;
    p.err().wait_closed(runner::after(5s));
    std::fprintf(stderr, "trace_check: perf script could not read %s (%s)\n", data.c_str(),
                 runner::describe(status).c_str());
    std::size_t shown = 0;
    pass_on(p.err(), shown);
    return false;
}

}  // namespace check_run
