// trace_program [--thread ROUTINE=NAME]... [--deadline S] DIR PROGRAM [ARGS...]:
// records a program built with -finstrument-functions, as the traced tour
// records its own: its lines as they arrive, then the run again as
// recorded with the end of every wait, and DIR/NAME.json (Perfetto),
// DIR/NAME.svg (the picture) and the recordings in DIR/NAME.data, NAME
// being the program's file name. Threads are named by their start routine,
// the main thread by NAME, unless a --thread gives the routine ("main" for
// the main thread) a name of its own, as the tour names conveyor's main
// thread the console; objects by the program's own names for them where
// its debug information has them (-g), else by their addresses. The
// program reads an empty standard input. At the deadline (300 s unless
// given), or on Ctrl-C, the program is ended and what it did until then
// written as for a program that ended, its threads still in the calls they
// were blocked in. See usage() for how it ends.
#include "record.h"
#include "recorders.h"
#include "recording.h"

#include "events.h"
#include "stage.h"
#include "svg.h"
#include "system.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The status of a run ended at its deadline, as timeout(1) ends one.
constexpr int deadline_status = 124;

// Whatever it printed must have reached its standard output.
int written(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::perror("trace_program: could not write its output");
        return status == 0 ? 1 : status;
    }
    return status;
}

void usage(std::FILE* to)
{
    std::fprintf(
        to, "usage: trace_program [--thread ROUTINE=NAME]... [--deadline S] DIR PROGRAM [ARGS...]\n"
            "       trace_program --help\n");
    if (to == stderr)
        return;
    std::printf(
        "\n"
        "Records PROGRAM with uftrace (and the kernel's wake-ups with perf, where it may) and\n"
        "prints its lines, then the run again with the end of every wait; writes DIR/NAME.json\n"
        "(for Perfetto), DIR/NAME.svg and the recordings in DIR/NAME.data, NAME being the\n"
        "program's file name. Build the program for it with\n"
        "\n"
        "  %s SOURCE.cpp -o PROGRAM\n"
        "\n"
        "  --thread ROUTINE=NAME  name the threads of a start routine NAME 1, NAME 2 (main: the\n"
        "                         main thread NAME)\n"
        "  --deadline S           end the program after S seconds (300 unless given), as Ctrl-C\n"
        "                         does: the trace still written, every wait still blocked shown\n"
        "\n"
        "Ends with the program's exit status (128 + the signal that killed it), 124 when it was\n"
        "ended at the deadline, 128 + the signal when it was interrupted (130 for Ctrl-C), or\n"
        "1 if it cannot record it, read the recording, or read every wait the kernel saw the\n"
        "program block in (each such blocking is printed as one).\n",
        std::string(trace::compile_command).c_str());
}

struct Arguments {
    trace::ThreadNames threads;
    std::chrono::duration<double> deadline = 300s;
    std::string dir;
    std::vector<std::string> command;
};

// The arguments, or the status to end with at once.
std::optional<int> parse(int argc, char** argv, Arguments& a)
{
    int i = 1;
    for (; i < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            usage(stdout);
            return 0;
        }
        if (!option.starts_with("--"))
            break;
        if (i + 1 >= argc)
            break;
        const std::string_view value = argv[i + 1];
        if (option == "--thread") {
            const std::size_t eq = value.find('=');
            if (eq == 0 || eq == std::string_view::npos || eq + 1 == value.size())
                break;
            a.threads[std::string(value.substr(0, eq))] = std::string(value.substr(eq + 1));
        } else if (option == "--deadline") {
            char* end = nullptr;
            const double s = std::strtod(argv[i + 1], &end);
            if (end == argv[i + 1] || *end != 0 || !(s > 0))
                break;
            a.deadline = std::chrono::duration<double>(s);
        } else {
            break;
        }
    }
    if (argc - i < 2 || std::string_view(argv[i]).starts_with("--")) {
        usage(stderr);
        return 2;
    }
    a.dir = argv[i];
    a.command.assign(argv + i + 1, argv + argc);
    return std::nullopt;
}

// Why the program cannot be recorded, or nothing: said before anything is
// written.
std::optional<std::string> unrecordable(const std::string& program)
{
    for (auto why : {trace::missing(), trace::clock_faked()}) {
        if (why)
            return why;
    }
    const std::optional<std::string> path =
        program.find('/') == std::string::npos ? runner::on_path(program)
        : access(program.c_str(), F_OK) == 0   ? std::optional<std::string>(program)
                                               : std::nullopt;
    if (!path)
        return program + ": not found";
    if (const auto why = trace::not_traceable(*path))
        return program + ": " + *why;
    return std::nullopt;
}

extern "C" void on_signal(int signal)
{
    tour::interrupted = signal;
}

// How the recorded run ended.
struct Ran {
    runner::Status status{};
    bool deadline = false;  // ended at the deadline
    int signal = 0;         // ended on this signal to trace_program
    std::size_t unread = 0;
};

// Runs the program under the recorders until it ends, its deadline passes
// or trace_program is interrupted, and reads the recording into record.
Ran record_run(const Arguments& a, const std::string& name, tour::Record& record)
{
    Ran ran;
    trace::Recorders recorders(a.dir, name, stdout, a.threads);
    runner::Clock::time_point begun;
    {
        tour::Stage stage(stdout, record, runner::Pace{}, recorders);
        begun = stage.begun();
        runner::Options options;
        options.input = runner::Input::null;
        runner::Process& p = stage.start(name, a.command, options, [&](const std::string&) {
            return tour::Event{0, name, name, ""};
        });
        const auto deadline =
            begun + std::chrono::duration_cast<runner::Clock::duration>(a.deadline);
        try {
            ran.deadline = !stage.until([&] { return !p.running(); }, deadline);
        } catch (const tour::Interrupted&) {
            ran.signal = tour::interrupted;
        }
        // Ended, the recorder first writes out what it has: every thread
        // still in a call it was blocked in. Its end is then the
        // deadline's, no end of the recorders' own to judge.
        const bool ended = ran.deadline || ran.signal != 0;
        if (ended)
            p.kill();
        p.out().wait_closed(runner::after(5s));
        stage.pump(true);
        if (!ended)
            ran.status = stage.status(p);
    }
    recorders.finish(record, begun);
    ran.unread = recorders.unread();
    return ran;
}

}  // namespace

int main(int argc, char** argv)
{
    Arguments a;
    if (const auto status = parse(argc, argv, a))
        return *status;
    if (const auto why = unrecordable(a.command.front())) {
        std::fprintf(stderr, "trace_program: %s\n", why->c_str());
        return 1;
    }
    std::error_code error;
    std::filesystem::create_directories(a.dir, error);
    if (error) {
        std::fprintf(stderr, "trace_program: could not make %s: %s\n", a.dir.c_str(),
                     error.message().c_str());
        return 1;
    }
    if (const auto why = trace::hold_folder(a.dir)) {
        std::fprintf(stderr, "trace_program: %s\n", why->c_str());
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);
    const std::string name = std::filesystem::path(a.command.front()).filename().string();
    tour::Record record;
    record.name = name;
    record.title = name + ", traced";
    record.lanes = {name};
    Ran ran;
    try {
        ran = record_run(a, name, record);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trace_program: %s\n", e.what());
        return 1;
    }
    for (const narration::Fault& problem : record.problems)
        std::fprintf(stderr, "trace_program: %s\n", problem.text.c_str());
    const std::string picture = a.dir + "/" + name + ".svg";
    if (const auto why = runner::replace_file(picture, tour::svg(record))) {
        std::fflush(stdout);
        std::fprintf(stderr, "trace_program: %s\n", why->c_str());
        return 1;
    }
    std::printf("  picture: %s\n", picture.c_str());
    std::fflush(stdout);
    if (ran.deadline) {
        std::fprintf(stderr, "trace_program: %s was still running at the deadline (%g s): ended\n",
                     name.c_str(), a.deadline.count());
    } else if (ran.signal != 0) {
        std::fprintf(stderr, "trace_program: %s was ended by SIG%s\n", name.c_str(),
                     sigabbrev_np(ran.signal));
    }
    if (ran.unread != 0) {
        std::fprintf(stderr,
                     "trace_program: the program blocked %zu time%s in calls the trace does not "
                     "read\n",
                     ran.unread, ran.unread == 1 ? "" : "s");
    }
    if (ran.deadline)
        return written(deadline_status);
    if (ran.signal != 0)
        return written(128 + ran.signal);
    if (!record.problems.empty() || ran.unread != 0)
        return written(1);
    if (ran.status.kind == runner::Status::exited)
        return written(ran.status.value);
    if (ran.status.kind == runner::Status::signalled)
        return written(128 + ran.status.value);
    return written(1);
}
