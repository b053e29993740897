// tour: runs the five programs one scenario after another and shows their
// narration as it arrives. See --help.
#include "private_ipc.h"
#include "programs.h"
#include "queues.h"
#include "scenarios.h"
#include "stage.h"
#include "svg.h"
#include "trace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

void usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: tour [--only NAME] [--svg DIR] [--faster N | --trace DIR] [--help]\n"
                 "       tour --queues [--remove]\n"
                 "\n"
                 "Runs baton, tandem, the server and client barrier and conveyor, one after\n"
                 "another, and shows every line they print with the time it was written and who\n"
                 "printed it. Takes about half a minute. Ends with status 1 if a program ended\n"
                 "badly, missed a deadline or printed lines in an order its technique forbids.\n"
                 "\n"
                 "  --only NAME  run one scenario:");
    for (const tour::Scenario& s : tour::scenarios())
        std::fprintf(to, " %s", s.name);
    std::fprintf(to,
                 "\n"
                 "  --svg DIR    also write DIR/NAME.svg, a timeline of each scenario\n"
                 "  --faster N   run the programs' clocks N times faster (needs libfaketime);\n"
                 "               the order of events stays, their seconds shrink\n"
                 "  --trace DIR  run every program under uftrace (in the traced build:\n"
                 "               cmake --workflow --preset trace, then build/trace/tour/tour),\n"
                 "               and write into DIR, for each scenario, NAME.json (open it in\n"
                 "               Perfetto) and, with --svg, its picture with every wait\n"
                 "  --help       show this text\n"
                 "\n"
                 "  --queues     show /server.mq and /client.mq as they are in your own IPC\n"
                 "               namespace: owner, mode, size and messages held; ends with\n"
                 "               status 0 when both are there and open to you, 1 otherwise\n"
                 "  --remove     with --queues: then remove them; ends with status 0 when\n"
                 "               neither is left\n");
}

void list_names(std::FILE* to)
{
    std::fprintf(to, "the scenarios are:");
    for (const tour::Scenario& s : tour::scenarios())
        std::fprintf(to, " %s", s.name);
    std::fprintf(to, "\n");
}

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

}  // namespace

int main(int argc, char** argv)
{
    // The machine's queues, in the caller's own namespace: looked at before
    // anything could move the tour into a private one.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (std::ranges::find(args, "--queues") != args.end()) {
        const bool remove = std::ranges::find(args, "--remove") != args.end();
        if (args.size() == (remove ? 2U : 1U))
            return tour::queues_command(remove, stdout);
        std::fprintf(stderr, "tour: --queues takes --remove and nothing else\n\n");
        usage(stderr);
        return 2;
    }
    std::string only;
    std::string svg_dir;
    std::string trace_dir;
    double faster = 1;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return written(0);
        }
        if ((arg == "--only" || arg == "--svg" || arg == "--faster" || arg == "--trace") &&
            i + 1 == argc) {
            std::fprintf(stderr, "tour: %s needs a value\n", arg.c_str());
            if (arg == "--only")
                list_names(stderr);
            return 2;
        }
        if (arg == "--only" || arg == "--svg" || arg == "--trace") {
            (arg == "--only" ? only : arg == "--svg" ? svg_dir : trace_dir) = argv[++i];
            continue;
        }
        if (arg == "--faster") {
            char* end = nullptr;
            faster = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(faster >= 1)) {
                std::fprintf(stderr, "tour: --faster takes a number of 1 or more, not '%s'\n",
                             argv[i]);
                return 2;
            }
            continue;
        }
        std::fprintf(stderr, "tour: unexpected argument '%s'\n\n", arg.c_str());
        usage(stderr);
        return 2;
    }
    std::vector<const tour::Scenario*> chosen;
    for (const tour::Scenario& s : tour::scenarios()) {
        if (only.empty() ? !s.on_request : only == s.name)
            chosen.push_back(&s);
    }
    if (chosen.empty()) {
        std::fprintf(stderr, "tour: no scenario is called '%s'; ", only.c_str());
        list_names(stderr);
        return 2;
    }
    if (!trace_dir.empty()) {
        if (faster != 1) {
            std::fprintf(stderr, "tour: --trace runs in real time: a faster clock would fake the "
                                 "trace's clock too\n");
            return 2;
        }
#ifndef TOUR_TRACED
        std::fprintf(stderr, "tour: --trace needs the traced build, whose programs uftrace can "
                             "follow: cmake --workflow --preset trace, then "
                             "build/trace/tour/tour --trace DIR\n");
        return 2;
#endif
        if (const auto why = trace::missing()) {
            std::fprintf(stderr, "tour: %s\n", why->c_str());
            return 2;
        }
        if (mkdir(trace_dir.c_str(), 0777) != 0 && errno != EEXIST) {
            std::perror(("tour: could not make " + trace_dir).c_str());
            return 1;
        }
    }
    const auto pace = runner::faster(faster);
    if (!pace) {
        std::fprintf(stderr, "tour: --faster needs libfaketime, which this build did not find "
                             "(Debian: apt-get install libfaketime, then build again)\n");
        return 2;
    }

    const tour::Lookup lookup = tour::find_programs(
        own_folder(), {CONVEYOR_PATH, SERVER_PATH, CLIENT_PATH, BATON_PATH, TANDEM_PATH});
    if (!lookup.missing.empty()) {
        for (const std::string& m : lookup.missing)
            std::fprintf(stderr, "tour: missing program %s\n", m.c_str());
        return 1;
    }
    tour::Setting setting;
    setting.programs = lookup.programs;
    setting.pace = *pace;
    setting.trace_dir = trace_dir;
    setting.colour = isatty(STDOUT_FILENO) == 1;

    // Before any thread starts: the whole tour, and every program it starts,
    // then has message queues of its own, and the user's are never touched.
    if (const auto why = runner::enter_private_ipc()) {
        setting.queues = tour::Queues::shared;
        std::printf("note: no IPC namespace of its own (%s); the barrier runs on the machine's "
                    "queues only if neither exists yet\n",
                    why->c_str());
    }

    if (!svg_dir.empty() && mkdir(svg_dir.c_str(), 0777) != 0 && errno != EEXIST) {
        std::perror(("tour: could not make " + svg_dir).c_str());
        return 1;
    }

    catch_signals();
    int problems = 0;
    for (const tour::Scenario* s : chosen) {
        tour::Record r;
        try {
            r = tour::run(*s, setting);
        } catch (const tour::Interrupted&) {
            // The stage has ended every program of the scenario.
            die_of(tour::interrupted);
        }
        problems += static_cast<int>(r.problems.size());
        if (!svg_dir.empty() && !r.skipped) {
            const std::string path = svg_dir + "/" + r.name + ".svg";
            std::ofstream f(path);
            f << tour::svg(r);
            f.close();
            if (f.fail()) {
                std::perror(("tour: could not write " + path).c_str());
                return 1;
            }
            std::printf("  picture: %s\n", path.c_str());
        }
    }
    std::printf("\n%s\n", problems == 0 ? "Every scenario did what it says."
                                        : "Some scenario went wrong: see PROBLEM above.");
    return written(problems == 0 ? 0 : 1);
}
