// tour: runs the five programs one scenario after another and shows their
// narration as it arrives. See --help.
#include "mistakes.h"
#include "private_ipc.h"
#include "programs.h"
#include "queues.h"
#include "scenarios.h"
#include "stage.h"
#include "svg.h"
#include "system.h"
#include "trace.h"
#ifdef TOUR_EXPLORE
#include "explore.h"
#endif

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

// Above this factor the tour's checks of conveyor fail on a correct
// program: at 1000 a start came before the stop had caught any item in 4 of
// 12 runs; from 1 to 700 every run passed. The bound leaves a margin of
// seven below the fastest clean factor measured, for a slower or busier
// machine.
constexpr double fastest = 100;

void usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: tour [--only NAME]... [--svg DIR] [--faster N | --trace DIR] [--help]\n"
                 "       tour --queues [--remove [--even-if-open] | --wait]\n"
                 "       tour --mistake [NAME [--faster N | --trace DIR]]\n"
                 "       tour --explore | --step TECHNIQUE [--mistake NAME [--replay]] "
                 "[--preemptions K] [--spurious S] [NAME=VALUE...]\n"
                 "\n"
                 "Runs baton, tandem, the server and client barrier and conveyor, one after\n"
                 "another, and shows every line they print with the time it was written and who\n"
                 "printed it. Takes about 20 s. Ends with status 1 if a program ended badly,\n"
                 "missed a deadline or printed lines in an order its technique forbids.\n"
                 "\n"
                 "  --only NAME  run only this scenario; given again, that one too (they run in\n"
                 "               the tour's order):");
    for (const tour::Scenario& s : tour::scenarios())
        std::fprintf(to, " %s", s.name);
    std::fprintf(to,
                 "\n"
                 "  --svg DIR    also write DIR/NAME.svg, a timeline of each scenario\n"
                 "  --faster N   run the programs' clocks N times faster, N from 1 to %g (needs\n"
                 "               libfaketime); the order of events stays, their seconds shrink.\n"
                 "               Beyond that the tour's checks can fail on correct programs\n"
                 "  --trace DIR  run every program under uftrace (in the traced build:\n"
                 "               cmake --workflow --preset trace, then build/trace/tour/tour),\n"
                 "               and write into DIR, for each scenario, NAME.json (open it in\n"
                 "               Perfetto) and, with --svg, its picture with every wait\n"
                 "  --help       show this text\n"
                 "\n"
                 "  --mistake    list the classic mistakes built into programs of their own;\n"
                 "               with a NAME, run the right program and then that one, until\n"
                 "               the tour names the guarantee it breaks (at most 30 s), and\n"
                 "               show the model's story of it; with --trace DIR, in the traced\n"
                 "               build, the mistake's runs recorded as --trace records the\n"
                 "               tour's, every wait that never ended named as still waiting\n"
                 "\n"
                 "  --queues     show /server.mq and /client.mq as they are in your own IPC\n"
                 "               namespace: owner, mode, size and messages held; ends with\n"
                 "               status 0 when both are there and open to you, 1 otherwise\n"
                 "  --remove     with --queues: then remove them, unless a process still has\n"
                 "               one open (it says which); ends with status 0 when neither is\n"
                 "               left\n"
                 "  --even-if-open  with --remove: remove them all the same, stranding whoever\n"
                 "               uses them\n"
                 "  --wait       with --queues: wait until both are there and open to you, at\n"
                 "               most %d s; ends with status 1 at once when one is there but\n"
                 "               cannot be opened, saying why on standard error\n",
                 fastest, tour::queue_wait_seconds);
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

// tour --queues [--remove [--even-if-open] | --wait]; nothing, if the
// arguments are not one of these.
std::optional<tour::QueuesRequest> queues_request(std::vector<std::string> args)
{
    std::erase(args, "--queues");
    tour::QueuesRequest request;
    if (args.empty())
        return request;
    if (args == std::vector<std::string>{"--wait"}) {
        request.action = tour::QueuesRequest::wait;
        return request;
    }
    std::ranges::sort(args);
    if (args == std::vector<std::string>{"--remove"} ||
        args == std::vector<std::string>{"--even-if-open", "--remove"}) {
        request.action = tour::QueuesRequest::remove;
        request.even_if_open = args.size() == 2;
        return request;
    }
    return std::nullopt;
}

// Makes the folder if it is not there, and makes sure that the tour can
// write into it, and that none of the names it will write is taken by a
// folder; why not, or nothing.
std::optional<std::string> check_folder(const std::string& dir,
                                        const std::vector<std::string>& files,
                                        const std::vector<std::string>& folders)
{
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        return "could not make " + dir + ": " + runner::error_text();
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0)
        return "could not look at " + dir + ": " + runner::error_text();
    if (!S_ISDIR(st.st_mode))
        return dir + " is not a folder";
    // Permissions do not stop root; trying does.
    std::string probe = dir + "/.tour-probe-XXXXXX";
    const int fd = mkstemp(probe.data());
    if (fd < 0)
        return "cannot write into " + dir + ": " + runner::error_text();
    close(fd);
    unlink(probe.c_str());
    for (const std::string& f : files) {
        std::string path = dir;
        path += '/';
        path += f;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return "cannot write " + path + ": it is a folder";
    }
    for (const std::string& f : folders) {
        std::string path = dir;
        path += '/';
        path += f;
        if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return "cannot make " + path + ": it is there, and not a folder";
    }
    return std::nullopt;
}

// Writes the picture under a fresh name and then renames it into place: a
// symbolic link planted at path is replaced, never followed, and a reader
// never sees half a picture.
std::optional<std::string> write_picture(const std::string& path, const std::string& content,
                                         mode_t mask)
{
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return "could not write " + path + ": " + runner::error_text();
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    const int error = done < content.size() ? errno : 0;
    // mkstemp makes it 0600; a picture is for anyone the umask allows.
    if (error != 0 || fchmod(fd, 0666 & ~mask) != 0 || close(fd) != 0 ||
        rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = runner::error_text(error != 0 ? error : errno);
        unlink(temporary.c_str());
        return "could not write " + path + ": " + why;
    }
    return std::nullopt;
}

// Why the tour cannot have an IPC namespace of its own, or nothing once it
// has entered one. TOUR_NO_IPC_NAMESPACE makes it do without, as on a system
// that grants none: the tests run that fallback inside a namespace of their
// own.
std::optional<std::string> private_ipc()
{
    if (std::getenv("TOUR_NO_IPC_NAMESPACE") != nullptr)
        return "TOUR_NO_IPC_NAMESPACE is set";
    return runner::enter_private_ipc();
}

// What the tour was asked to do, once parsed and checked whole.
struct Arguments {
    std::vector<std::string> only;  // --only, in the order given
    std::string svg_dir;
    std::string trace_dir;
    double faster = 1;
    std::vector<const tour::Scenario*> chosen;  // in the tour's order
};

// Reads the arguments into a; the status to end with at once (after --help,
// or a wrong argument), or nothing.
std::optional<int> parse(const std::vector<std::string>& args, Arguments& a)
{
    for (std::size_t i = 0; i < args.size(); i++) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return written(0);
        }
        if ((arg == "--only" || arg == "--svg" || arg == "--faster" || arg == "--trace") &&
            (i + 1 == args.size() || args[i + 1].empty())) {
            std::fprintf(stderr, "tour: %s needs a value%s\n", arg.c_str(),
                         i + 1 == args.size() ? "" : ", not an empty one");
            if (arg == "--only")
                list_names(stderr);
            return 2;
        }
        if (arg == "--only") {
            a.only.push_back(args[++i]);
            continue;
        }
        if (arg == "--svg" || arg == "--trace") {
            std::string& dir = arg == "--svg" ? a.svg_dir : a.trace_dir;
            if (!dir.empty()) {
                std::fprintf(stderr, "tour: %s given twice\n", arg.c_str());
                return 2;
            }
            dir = args[++i];
            continue;
        }
        if (arg == "--faster") {
            const std::string& value = args[++i];
            char* end = nullptr;
            a.faster = std::strtod(value.c_str(), &end);
            if (*end != '\0' || !(a.faster >= 1 && a.faster <= fastest)) {
                std::fprintf(stderr, "tour: --faster takes a number from 1 to %g, not '%s'\n",
                             fastest, value.c_str());
                return 2;
            }
            continue;
        }
        std::fprintf(stderr, "tour: unexpected argument '%s'\n\n", arg.c_str());
        usage(stderr);
        return 2;
    }
    return std::nullopt;
}

// The scenarios --only names, in the tour's order, or the whole tour; the
// status 2 for a name that is none of them.
std::optional<int> choose(Arguments& a)
{
    std::vector<const tour::Scenario*> named;
    for (const std::string& name : a.only) {
        named.push_back(tour::find_scenario(name));
        if (named.back() == nullptr) {
            std::fprintf(stderr, "tour: no scenario is called '%s'; ", name.c_str());
            list_names(stderr);
            return 2;
        }
    }
    for (const tour::Scenario& s : tour::scenarios()) {
        if (a.only.empty() ? !s.on_request : std::ranges::find(named, &s) != named.end())
            a.chosen.push_back(&s);
    }
    return std::nullopt;
}

// Whether this tour can trace at all: 2, said why, if not.
std::optional<int> check_trace(const Arguments& a)
{
    if (a.trace_dir.empty())
        return std::nullopt;
    if (a.faster != 1) {
        std::fprintf(stderr, "tour: --trace runs in real time: a faster clock would fake the "
                             "trace's clock too\n");
        return 2;
    }
#ifndef TOUR_TRACED
    std::fprintf(stderr, "tour: --trace needs the traced build, whose programs uftrace can "
                         "follow: cmake --workflow --preset trace, then "
                         "build/trace/tour/tour --trace DIR\n");
    return 2;
#else
    if (const auto why = trace::missing()) {
        std::fprintf(stderr, "tour: %s\n", why->c_str());
        return 2;
    }
    return std::nullopt;
#endif
}

// Every output is checked before the first scenario runs: a wrong path must
// not cost a whole tour. 1, said why, if one cannot be written.
std::optional<int> check_outputs(const Arguments& a)
{
    std::vector<std::string> pictures;
    std::vector<std::string> traces;
    std::vector<std::string> recordings;
    for (const tour::Scenario* s : a.chosen) {
        if (s->on_request)
            continue;  // draws nothing and runs nothing to trace
        pictures.push_back(std::string(s->name) + ".svg");
        traces.push_back(std::string(s->name) + ".json");
        recordings.push_back(std::string(s->name) + ".data");
    }
    std::optional<std::string> why;
    if (!a.trace_dir.empty())
        why = check_folder(a.trace_dir, traces, recordings);
    // Held until the tour ends: a second tour into the same folder is refused.
    if (!why && !a.trace_dir.empty())
        why = trace::hold_folder(a.trace_dir);
    if (!why && !a.svg_dir.empty())
        why = check_folder(a.svg_dir, pictures, {});
    if (why) {
        std::fprintf(stderr, "tour: %s\n", why->c_str());
        return 1;
    }
    return std::nullopt;
}

// Checks the arguments whole and fills the setting the scenarios run with:
// the status to end with, said why, if the tour cannot run as asked.
std::optional<int> check(Arguments& a, tour::Setting& setting)
{
    if (const auto status = choose(a))
        return status;
    if (const auto status = check_trace(a))
        return status;
    const auto pace = runner::faster(a.faster);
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
    if (const auto status = check_outputs(a))
        return status;
    setting.programs = lookup.programs;
    setting.pace = *pace;
    setting.trace_dir = a.trace_dir;
    setting.colour = isatty(STDOUT_FILENO) == 1;
    return std::nullopt;
}

// Runs the chosen scenarios one after another, each picture written as its
// scenario ends, and sums them up.
int run_all(const Arguments& a, const tour::Setting& setting)
{
    const mode_t mask = umask(0);
    umask(mask);
    int problems = 0;
    std::string skipped;
    for (const tour::Scenario* s : a.chosen) {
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
            if (const auto why = write_picture(path, tour::svg(r), mask)) {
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
int queues_main(const std::vector<std::string>& args)
{
    if (const auto request = queues_request(args))
        return tour::queues_command(*request, stdout, stderr);
    std::fprintf(stderr, "tour: --queues takes --remove (and --even-if-open) or --wait, and "
                         "nothing else\n\n");
    usage(stderr);
    return 2;
}

// tour --mistake [NAME ...]: the list, or one mistake's program beside the
// right one.
int mistake_main(const std::vector<std::string>& args)
{
    catch_signals();
    try {
        return written(tour::mistake_command(
            args,
            tour::find_programs(own_folder(),
                                {CONVEYOR_PATH, SERVER_PATH, CLIENT_PATH, BATON_PATH, TANDEM_PATH}),
            stdout));
    } catch (const tour::Interrupted&) {
        die_of(tour::interrupted);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Looked at before anything could move the tour into a private namespace.
    if (std::ranges::find(args, "--queues") != args.end())
        return queues_main(args);
    if (std::ranges::find(args, "--explore") != args.end() ||
        std::ranges::find(args, "--step") != args.end()) {
#ifdef TOUR_EXPLORE
        return written(sched::explore_command(args, stdout));
#else
        std::fprintf(stderr,
                     "tour: --explore and --step are not built into the sanitizer builds\n");
        return 2;
#endif
    }
    if (std::ranges::find(args, "--mistake") != args.end())
        return mistake_main(args);
    Arguments a;
    if (const auto status = parse(args, a))
        return *status;
    tour::Setting setting;
    if (const auto status = check(a, setting))
        return *status;

    // Before any thread starts: the whole tour, and every program it starts,
    // then has message queues of its own, and the user's are never touched.
    if (const auto why = private_ipc()) {
        setting.queues = tour::Queues::shared;
        std::printf("note: no IPC namespace of its own (%s); the barrier takes the machine's "
                    "queues only if neither exists yet, and removes them at its end\n",
                    why->c_str());
    }
    catch_signals();
    return run_all(a, setting);
}
