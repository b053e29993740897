// trace_program [--thread ROUTINE=NAME]... DIR PROGRAM [ARGS...]: records a
// program built with
// -finstrument-functions, as the traced tour records its own: its lines as
// they arrive, then the run again as recorded with the end of every wait,
// and DIR/NAME.json (Perfetto), DIR/NAME.svg (the picture) and the
// recordings in DIR/NAME.data, NAME being the program's file name. Threads
// are named by their start routine, the main thread by NAME, unless a
// --thread gives the routine ("main" for the main thread) a name of its
// own, as the tour names conveyor's main thread the console; objects
// by the program's own names for them where its debug information has
// them (-g), else by their addresses. The program reads an empty standard
// input. Ends with the program's exit status (128 + the signal that killed
// it), or 1 if it cannot record it or read the recording back.
#include "record.h"
#include "recorders.h"
#include "recording.h"

#include "events.h"
#include "stage.h"
#include "svg.h"
#include "system.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Whatever it printed must have reached its standard output.
int written(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::perror("trace_program: could not write its output");
        return status == 0 ? 1 : status;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace std::chrono_literals;
    trace::ThreadNames threads;
    int first = 1;
    for (; first + 1 < argc && std::string_view(argv[first]) == "--thread"; first += 2) {
        const std::string_view named = argv[first + 1];
        const std::size_t eq = named.find('=');
        if (eq == 0 || eq == std::string_view::npos || eq + 1 == named.size()) {
            first = argc;
            break;
        }
        threads[std::string(named.substr(0, eq))] = std::string(named.substr(eq + 1));
    }
    if (argc - first < 2) {
        std::fprintf(stderr,
                     "usage: trace_program [--thread ROUTINE=NAME]... DIR PROGRAM [ARGS...]\n");
        return 2;
    }
    const std::string dir = argv[first];
    const std::vector<std::string> command(argv + first + 1, argv + argc);
    for (const auto& why : {trace::missing(), trace::clock_faked()}) {
        if (why) {
            std::fprintf(stderr, "trace_program: %s\n", why->c_str());
            return 1;
        }
    }
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        std::fprintf(stderr, "trace_program: could not make %s: %s\n", dir.c_str(),
                     error.message().c_str());
        return 1;
    }
    if (const auto why = trace::hold_folder(dir)) {
        std::fprintf(stderr, "trace_program: %s\n", why->c_str());
        return 1;
    }
    const std::string name = std::filesystem::path(command.front()).filename().string();
    tour::Record record;
    record.name = name;
    record.title = name + ", traced";
    record.lanes = {name};
    runner::Status status{};
    try {
        trace::Recorders recorders(dir, name, stdout, threads);
        runner::Clock::time_point begun;
        {
            tour::Stage stage(stdout, record, runner::Pace{}, recorders);
            begun = stage.begun();
            runner::Options options;
            options.input = runner::Input::null;
            runner::Process& p = stage.start(name, command, options, [&](const std::string&) {
                return tour::Event{0, name, name, ""};
            });
            stage.until([&] { return !p.running(); }, runner::Clock::time_point::max());
            p.out().wait_closed(runner::after(5s));
            stage.pump(true);
            status = stage.status(p);
        }
        recorders.finish(record, begun);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trace_program: %s\n", e.what());
        return 1;
    }
    for (const narration::Fault& problem : record.problems)
        std::fprintf(stderr, "trace_program: %s\n", problem.text.c_str());
    const std::string picture = dir + "/" + name + ".svg";
    if (const auto why = runner::replace_file(picture, tour::svg(record))) {
        std::fflush(stdout);
        std::fprintf(stderr, "trace_program: %s\n", why->c_str());
        return 1;
    }
    std::printf("  picture: %s\n", picture.c_str());
    if (!record.problems.empty())
        return written(1);
    if (status.kind == runner::Status::exited)
        return written(status.value);
    if (status.kind == runner::Status::signalled)
        return written(128 + status.value);
    return written(1);
}
