/*
 * Turns the command line into an Arguments, or into the status to end with. parse settles the mode
 * from the whole list first, then walks the list once: belongs holds each flag against the mode,
 * value reads what follows the flags that need a value, and check_together judges the combination
 * once the last flag is in. Throughout, an empty optional means go on, and 2 means refused with
 * the reason already on standard error. The scenarios' names come from scenarios(), so the help
 * text follows that list.
 */
#include "arguments.h"

#include "queues.h"
#include "scenarios.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace tour {

// Goes to standard output for --help, where it is the answer asked for, and to standard error from
// refuse, where it follows the reason.
void usage(std::FILE* to)
{
    // The text is printed in two parts because the scenarios' names go on the end of the --only
    // paragraph, between them.
    std::fprintf(to,
                 "usage: tour [--only NAME]... [--svg DIR [--large]] [--faster N | --trace DIR]\n"
                 "            [--help]\n"
                 "       tour --queues [--remove [--even-if-open] | --wait]\n"
                 "       tour --mistake [NAME [--svg FILE [--large]] [--faster N | --trace DIR]]\n"
                 "       tour --live conveyor [--faster N] [--svg DIR [--large]]\n"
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
    for (const Scenario& s : scenarios())
        std::fprintf(to, " %s", s.name);
    // The two values at the end fill the placeholders in the order they stand in the text: fastest
    // the %g under --faster, queue_wait_seconds the %d under --wait. A placeholder added between
    // them needs its value added between them too.
    std::fprintf(to,
                 "\n"
                 "  --svg DIR    also write DIR/NAME.svg, a timeline of each scenario, a lane\n"
                 "               for each thread\n"
                 "  --large      with --svg: type large enough to read when projected\n"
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
                 "               show the model's story of it; with --svg FILE, draw both runs\n"
                 "               in FILE, the right one above; with --trace DIR, in the traced\n"
                 "               build, the mistake's runs recorded as --trace records the\n"
                 "               tour's, every wait that never ended named as still waiting\n"
                 "\n"
                 "  --live conveyor  run conveyor for a class: every line with its time and\n"
                 "               who printed it, your keys passed to it as you type them (one\n"
                 "               key at a time on a terminal, no Enter needed), and at its end\n"
                 "               the monitor's guarantees checked on what it printed; with\n"
                 "               --svg DIR, its picture DIR/conveyor-live.svg\n"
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
                 fastest, queue_wait_seconds);
}

void list_scenarios(std::FILE* to)
{
    std::fprintf(to, "the scenarios are:");
    for (const Scenario& s : scenarios())
        std::fprintf(to, " %s", s.name);
    std::fprintf(to, "\n");
}

namespace {

// --mistake is left out because its name is optional, so parse reads it itself. A flag added here
// needs a branch of its own in value(), whose last branch takes whatever is left for --trace.
bool takes_value(std::string_view arg)
{
    return arg == "--only" || arg == "--svg" || arg == "--faster" || arg == "--trace" ||
           arg == "--live";
}

// The flags that go with each mode, beside the mode's own.
bool belongs(Arguments::Mode mode, std::string_view arg)
{
    // --queues and --mistake are missing from their own modes because parse has passed them by
    // before it asks. --live is listed, since it goes the common way through takes_value and
    // value().
    switch (mode) {
    case Arguments::whole:
        return arg == "--only" || arg == "--svg" || arg == "--large" || arg == "--faster" ||
               arg == "--trace";
    case Arguments::mistake_run:
        return arg == "--faster" || arg == "--trace" || arg == "--svg" || arg == "--large";
    case Arguments::queues_look:
        return arg == "--remove" || arg == "--even-if-open" || arg == "--wait";
    case Arguments::live_run:
        return arg == "--live" || arg == "--faster" || arg == "--svg" || arg == "--large";
    }
    return false;
}

// Refuses a flag that does not go with the mode: 2, said why.
int refuse(Arguments::Mode mode, const std::string& arg)
{
    // These two modes get one line that names what they take; the other two also get the whole
    // usage text below.
    if (mode == Arguments::mistake_run) {
        std::fprintf(stderr,
                     "tour: --mistake takes a name, --svg FILE, --large, --faster N and --trace "
                     "DIR, not '%s'\n",
                     arg.c_str());
        return 2;
    }
    if (mode == Arguments::live_run) {
        std::fprintf(stderr, "tour: --live takes a name, --faster N and --svg DIR, not '%s'\n",
                     arg.c_str());
        return 2;
    }
    // The message does not name the argument, which lets check_together pass an empty one.
    if (mode == Arguments::queues_look) {
        std::fprintf(stderr, "tour: --queues takes --remove (and --even-if-open) or --wait, and "
                             "nothing else\n\n");
    } else {
        std::fprintf(stderr, "tour: unexpected argument '%s'\n\n", arg.c_str());
    }
    usage(stderr);
    return 2;
}

// Why the flags given do not go together, or nothing.
std::optional<int> check_together(const Arguments& a)
{
    // --wait waits for the queues to be there and --remove takes them away, so they exclude each
    // other; --even-if-open only says how to remove, so alone it means nothing.
    if (a.mode == Arguments::queues_look && ((a.wait && a.remove) || (a.even_if_open && !a.remove)))
        return refuse(a.mode, "");
    if (a.large && a.svg_dir.empty()) {
        std::fprintf(stderr, "tour: --large sizes the pictures' type: it goes with --svg\n");
        return 2;
    }
    // Comparing with exactly 1 is sound here: 1 is both the default and what strtod gives for "1",
    // so --faster 1 still goes with --trace.
    if (a.faster != 1 && !a.trace_dir.empty()) {
        std::fprintf(stderr, "tour: --trace runs in real time: a faster clock would fake the "
                             "trace's clock too\n");
        return 2;
    }
    return std::nullopt;
}

// Reads the value of the flag at args[i]; the status to end with if it has
// none, or an empty one.
std::optional<int> value(const std::vector<std::string>& args, std::size_t i, Arguments& a)
{
    const std::string& arg = args[i];
    // The size is tested first, so args[i + 1] is read only when it exists. Refusing an empty
    // value here lets an empty string elsewhere in Arguments mean that the flag was not given.
    if (i + 1 == args.size() || args[i + 1].empty()) {
        std::fprintf(stderr, "tour: %s needs a value%s\n", arg.c_str(),
                     i + 1 == args.size() ? "" : ", not an empty one");
        if (arg == "--only")
            list_scenarios(stderr);
        return 2;
    }
    const std::string& v = args[i + 1];
    if (arg == "--only") {
        a.only.push_back(v);
    } else if (arg == "--faster") {
        char* end = nullptr;
        // The value is stored before it is checked, so after a status of 2 the field can hold a
        // refused number.
        a.faster = std::strtod(v.c_str(), &end);
        // end must have reached the end of the text: "5x" stops at the x and is refused, while
        // "1e2" is read whole as 100 and passes. The range is written as a negation so that "nan",
        // for which both comparisons are false, is refused too.
        if (*end != '\0' || !(a.faster >= 1 && a.faster <= fastest)) {
            std::fprintf(stderr, "tour: --faster takes a number from 1 to %g, not '%s'\n", fastest,
                         v.c_str());
            return 2;
        }
    } else if (arg == "--live") {
        a.live = v;
    } else {
        std::string& dir = arg == "--svg" ? a.svg_dir : a.trace_dir;
        // A folder already filled in is the mark of a first --svg or --trace. --only, by contrast,
        // may be repeated and collects its names.
        if (!dir.empty()) {
            std::fprintf(stderr, "tour: %s given twice\n", arg.c_str());
            return 2;
        }
        dir = v;
    }
    return std::nullopt;
}

}  // namespace

// Expects a with its default values: the mode stays whole because no flag changes it, and a filled
// folder would count as a flag already given.
std::optional<int> parse(const std::vector<std::string>& args, Arguments& a)
{
    // The mode is settled before any flag is judged, so the order does not matter: in "--remove
    // --queues", --remove is already held against queues_look. With two modes given, the first
    // found here wins and the other's flag is then refused as not belonging.
    if (std::ranges::find(args, "--queues") != args.end()) {
        a.mode = Arguments::queues_look;
    } else if (std::ranges::find(args, "--mistake") != args.end()) {
        a.mode = Arguments::mistake_run;
    } else if (std::ranges::find(args, "--live") != args.end()) {
        a.mode = Arguments::live_run;
    }
    for (std::size_t i = 0; i < args.size(); i++) {
        const std::string& arg = args[i];
        // Help is given when its turn comes: a wrong argument before it still ends with 2.
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--queues" && a.mode == Arguments::queues_look)
            continue;
        if (arg == "--mistake" && a.mode == Arguments::mistake_run) {
            // A next argument that starts with "-" is a flag and not the name: "--mistake --faster
            // 2" leaves mistake empty, which asks for the list. An empty argument does get in
            // here, and is refused below because it would otherwise pass for that request.
            if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
                a.mistake = args[++i];
                if (a.mistake.empty()) {
                    std::fprintf(stderr, "tour: --mistake needs a name, not an empty one\n");
                    return 2;
                }
            }
            continue;
        }
        // This must come before the flags are told apart: of those without a value it lets through
        // only --large, --remove, --wait and --even-if-open, so the chain at the end of the loop
        // can take whatever is left for the last of them.
        if (!belongs(a.mode, arg))
            return refuse(a.mode, arg);
        if (takes_value(arg)) {
            if (const auto status = value(args, i, a))
                return status;
            // Steps over the value, so that it is not read as a flag on the next round.
            i++;
            continue;
        }
        (arg == "--remove"  ? a.remove
         : arg == "--wait"  ? a.wait
         : arg == "--large" ? a.large
                            : a.even_if_open) = true;
    }
    // Only now are all the flags known, in whatever order they came.
    return check_together(a);
}

}  // namespace tour
