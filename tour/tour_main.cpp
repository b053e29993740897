// tour: runs the five programs one scenario after another and shows their
// narration as it arrives. See --help.
#include "arguments.h"
#include "live.h"
#include "mistakes.h"
#include "outputs.h"
#include "programs.h"
#include "queues.h"
#include "scenarios.h"
#include "stage.h"
#include "svg.h"
#include "system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// The folder the tour itself lies in.
std::string own_folder()
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    std::string dir(self, static_cast<std::size_t>(n));
    dir.resize(dir.rfind('/'));
    return dir;
}

extern "C" void on_signal(int signal)
{
    tour::interrupted = signal;
}

// SIGINT, SIGTERM and SIGHUP end the scenario that runs, and its programs
// with it; the tour then dies of the same signal.
void catch_signals()
{
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);
}

[[noreturn]] void die_of(int signal)
{
    std::fflush(stdout);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::_Exit(128 + signal);
}

// Whatever the tour printed must have reached its standard output.
int written(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::perror("tour: could not write its output");
        return status == 0 ? 1 : status;
    }
    return status;
}

// The scenarios --only names, in the tour's order, or the whole tour; the
// status 2 for a name that is none of them.
std::optional<int> choose(const tour::Arguments& a, std::vector<const tour::Scenario*>& chosen)
{
    std::vector<const tour::Scenario*> named;
    for (const std::string& name : a.only) {
        named.push_back(tour::find_scenario(name));
        if (named.back() == nullptr) {
            std::fprintf(stderr, "tour: no scenario is called '%s'; ", name.c_str());
            tour::list_scenarios(stderr);
            return 2;
        }
    }
    for (const tour::Scenario& s : tour::scenarios()) {
        if (a.only.empty() ? !s.on_request : std::ranges::find(named, &s) != named.end())
            chosen.push_back(&s);
    }
    return std::nullopt;
}

// Every output is checked before the first scenario runs: a wrong path must
// not cost a whole tour. 1, said why, if one cannot be written.
std::optional<int> check_outputs(const tour::Arguments& a,
                                 const std::vector<const tour::Scenario*>& chosen)
{
    std::vector<std::string> pictures;
    std::vector<std::string> traces;
    std::vector<std::string> recordings;
    for (const tour::Scenario* s : chosen) {
        if (s->on_request)
            continue;  // draws nothing and runs nothing to trace
        pictures.push_back(std::string(s->name) + ".svg");
        traces.push_back(std::string(s->name) + ".json");
        recordings.push_back(std::string(s->name) + ".data");
    }
    std::optional<std::string> why;
    if (!a.trace_dir.empty())
        why = tour::prepare_trace_folder(a.trace_dir, traces, recordings);
    if (!why && !a.svg_dir.empty())
        why = runner::check_folder(a.svg_dir, pictures);
    if (why) {
        std::fprintf(stderr, "tour: %s\n", why->c_str());
        return 1;
    }
    return std::nullopt;
}

// The programs, beside the tour once installed, else where the build put
// them; 1, said which are missing, if one is found nowhere.
std::optional<int> find(tour::Programs& programs)
{
    const tour::Lookup lookup = tour::find_programs(own_folder(), tour::built_programs());
    for (const std::string& m : lookup.missing)
        std::fprintf(stderr, "tour: missing program %s\n", m.c_str());
    if (!lookup.missing.empty())
        return 1;
    programs = lookup.programs;
    return std::nullopt;
}

// Checks the arguments whole and fills the setting the scenarios run with:
// the status to end with, said why, if the tour cannot run as asked.
std::optional<int> check(const tour::Arguments& a, std::vector<const tour::Scenario*>& chosen,
                         tour::Setting& setting)
{
    if (const auto status = choose(a, chosen))
        return status;
    if (!a.trace_dir.empty()) {
        if (const auto why = tour::cannot_trace("--trace DIR")) {
            std::fprintf(stderr, "tour: %s\n", why->c_str());
            return 2;
        }
    }
    const auto pace = runner::faster(a.faster);
    if (!pace) {
        std::fprintf(stderr, "tour: --faster needs libfaketime, which this build did not find "
                             "(Debian: apt-get install libfaketime, then build again)\n");
        return 2;
    }
    if (const auto status = find(setting.programs))
        return status;
    if (const auto status = check_outputs(a, chosen))
        return status;
    if (!a.trace_dir.empty()) {
        if (const auto note = tour::trace_note())
            std::printf("note: %s\n", note->c_str());
    }
    setting.pace = *pace;
    setting.trace_dir = a.trace_dir;
    setting.colour = isatty(STDOUT_FILENO) == 1;
    return std::nullopt;
}

// Runs the chosen scenarios one after another, each picture written as its
// scenario ends, and sums them up.
int run_all(const tour::Arguments& a, const std::vector<const tour::Scenario*>& chosen,
            const tour::Setting& setting)
{
    int problems = 0;
    std::string skipped;
    for (const tour::Scenario* s : chosen) {
        tour::Record r;
        try {
            r = tour::run(*s, setting);
        } catch (const tour::Interrupted&) {
            // The stage has ended every program of the scenario.
            die_of(tour::interrupted);
        } catch (const std::exception& e) {
            // Out of descriptors, processes or threads: the stage has ended
            // and reaped every program it started.
            std::fflush(stdout);
            std::fprintf(stderr, "tour: %s\n", e.what());
            return 1;
        }
        if (tour::interrupted != 0)
            die_of(tour::interrupted);
        problems += static_cast<int>(r.problems.size());
        if (r.skipped && !s->on_request)
            skipped += (skipped.empty() ? "" : ", ") + r.name;
        if (!a.svg_dir.empty() && !r.skipped) {
            const std::string path = a.svg_dir + "/" + r.name + ".svg";
            if (const auto why =
                    runner::replace_file(path, tour::svg(r, a.large ? tour::large : 1))) {
                std::fflush(stdout);
                std::fprintf(stderr, "tour: %s\n", why->c_str());
                return 1;
            }
            std::printf("  picture: %s\n", path.c_str());
        }
    }
    const std::string not_run = skipped.empty() ? "" : " Skipped: " + skipped + " (see above).";
    std::printf("\n%s%s\n",
                problems != 0     ? "Some scenario went wrong: see PROBLEM above."
                : skipped.empty() ? "Every scenario did what it says."
                                  : "Every scenario that ran did what it says.",
                not_run.c_str());
    return written(problems == 0 ? 0 : 1);
}

// tour --queues ...: the machine's queues, in the caller's own namespace.
int queues_main(const tour::Arguments& a)
{
    tour::QueuesRequest request;
    request.action = a.wait     ? tour::QueuesRequest::wait
                     : a.remove ? tour::QueuesRequest::remove
                                : request.action;
    request.even_if_open = a.even_if_open;
    return tour::queues_command(request, stdout, stderr);
}

// tour --mistake [NAME ...]: the list, or one mistake's program beside the
// right one.
int mistake_main(const tour::Arguments& a)
{
    catch_signals();
    try {
        return written(tour::mistake_command(
            a, tour::find_programs(own_folder(), tour::built_programs()), stdout));
    } catch (const tour::Interrupted&) {
        die_of(tour::interrupted);
    }
}

// tour --live conveyor: the program for a class, the keys as typed.
int live_main(const tour::Arguments& a)
{
    catch_signals();
    tour::Programs programs;
    if (const auto status = find(programs))
        return *status;
    if (const auto why = tour::enter_own_namespace())
        std::printf("note: no IPC namespace of its own (%s)\n", why->c_str());
    try {
        return written(tour::live_command(a, programs, stdout));
    } catch (const tour::Interrupted&) {
        die_of(tour::interrupted);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "tour: %s\n", e.what());
        return 1;
    }
}

// The whole tour, or the scenarios --only names.
int tour_main(const tour::Arguments& a)
{
    std::vector<const tour::Scenario*> chosen;
    tour::Setting setting;
    if (const auto status = check(a, chosen, setting))
        return *status;
    // Before any thread starts: the whole tour, and every program it starts,
    // then has message queues of its own, and the user's are never touched.
    if (const auto why = tour::enter_own_namespace()) {
        setting.queues = tour::Queues::shared;
        std::printf("note: no IPC namespace of its own (%s); the barrier takes the machine's "
                    "queues only if neither exists yet, and removes them at its end\n",
                    why->c_str());
    }
    catch_signals();
    return run_all(a, chosen, setting);
}

// tour --explore and tour --step: the controlled scheduler, a program of its
// own beside the tour or where the build put it, run in the tour's place. It
// links the programs' sources with their calls redirected to it, which the
// tour itself must not be, and it needs libdw, which the tour does not.
int explore_main(char** argv)
{
    std::string path = own_folder() + "/sched";
    if (access(path.c_str(), X_OK) != 0)
        path = SCHED_PATH;
    if (path.empty() || access(path.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "tour: --explore and --step run the scheduler, which is not built: "
                             "cmake --build --preset default builds it, with libdw-dev "
                             "installed, in every build but the sanitizers'\n");
        return 2;
    }
    argv[0] = path.data();
    std::fflush(stdout);
    execv(path.c_str(), argv);
    std::fprintf(stderr, "tour: could not run %s: %s\n", path.c_str(),
                 runner::error_text().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The scheduler reads its own arguments (sched/command.cpp).
    if (std::ranges::find(args, "--explore") != args.end() ||
        std::ranges::find(args, "--step") != args.end())
        return explore_main(argv);
    tour::Arguments a;
    if (const auto status = tour::parse(args, a))
        return *status == 0 ? written(0) : *status;
    // --queues is looked at before anything could move the tour into a
    // private namespace.
    switch (a.mode) {
    case tour::Arguments::queues_look:
        return queues_main(a);
    case tour::Arguments::mistake_run:
        return mistake_main(a);
    case tour::Arguments::live_run:
        return live_main(a);
    case tour::Arguments::whole:
        break;
    }
    return tour_main(a);
}
