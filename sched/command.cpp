// tour --explore and tour --step: which code, within which bounds, in
// which configuration; the search and what it found.
#include "command.h"

#include "explore.h"
#include "lines.h"
#include "narration.h"

#include <model_stories.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace sched {

namespace {

void usage(std::FILE* to)
{
    std::fprintf(
        to,
        "usage: tour --explore TECHNIQUE [--mistake NAME] [--preemptions K] [--spurious S]\n"
        "                     [--no-reduction] [--seconds N] [NAME=VALUE...]\n"
        "       tour --step TECHNIQUE [--mistake NAME [--replay]] [--spurious S]\n"
        "                     [NAME=VALUE...]\n"
        "\n"
        "Runs the technique's own code (conveyor's monitor, baton, tandem, or the\n"
        "barrier's server and clients) one thread at a time and explores every order\n"
        "of its synchronisation calls with at most K preemptions (2 by default; 3 for\n"
        "baton and tandem) and S spurious wake-ups (1 by default), checking the\n"
        "technique's guarantees after every step. With --mistake, the code with that\n"
        "classic mistake made in it, at the smallest bounds its entry in\n"
        "mistakes/mistakes.cmake gives, ending on its first counterexample beside\n"
        "the model's story. With --step, you choose every step; --replay offers the\n"
        "counterexample's steps one by one. --no-reduction follows every schedule\n"
        "to its end, even from a state met before; --seconds N ends the search\n"
        "unfinished after about N seconds (0, the default: no limit).\n"
        "\n"
        "TECHNIQUE is conveyor, baton, tandem or barrier. The configuration:\n%s",
        configuration_help().c_str());
}

// Takes the whole of value as a decimal number or refuses it: "12x" stops strtol at the x, and a
// number too large for a long comes back as LONG_MAX, which is above high. The empty string needs
// its own test, since there end already points at the terminator. On refusal into keeps its old
// value.
bool read_number(const std::string& option, const std::string& value, int high, int& into)
{
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || n < 0 || n > high) {
        std::fprintf(stderr, "tour: %s takes a number from 0 to %d, not '%s'\n", option.c_str(),
                     high, value.c_str());
        return false;
    }
    into = static_cast<int>(n);
    return true;
}

// With no mistake, finds the technique's entry whose mistake is empty, its right code. With one,
// the technique is left out of the match on purpose: chosen can then tell a mistake nobody knows
// from one made in another technique, and a mistake alone is enough to pick the subject.
const Subject* find_subject(std::string_view technique, std::string_view mistake)
{
    for (const Subject& s : subjects()) {
        if ((mistake.empty() ? s.technique == technique : true) && s.mistake == mistake)
            return &s;
    }
    return nullptr;
}

void list_mistakes(std::FILE* to)
{
    std::fprintf(to, "the mistakes the scheduler reaches:");
    for (const Subject& s : subjects()) {
        if (!s.mistake.empty())
            std::fprintf(to, " %s", std::string(s.mistake).c_str());
    }
    std::fprintf(to, "\n");
}

// The subject of --explore or --step: the technique's right code, or the
// mistake's; nothing, said why, if there is none such.
const Subject* chosen(const std::string& technique, const std::string& mistake)
{
    if (technique.empty() && mistake.empty()) {
        std::fprintf(stderr, "tour: which technique? conveyor, baton, tandem or barrier\n");
        return nullptr;
    }
    const Subject* s = find_subject(technique, mistake);
    if (s == nullptr && !mistake.empty()) {
        std::fprintf(stderr, "tour: no mistake is called '%s'; ", mistake.c_str());
        list_mistakes(stderr);
        return nullptr;
    }
    if (s == nullptr) {
        std::fprintf(stderr,
                     "tour: no technique is called '%s': conveyor, baton, tandem or barrier\n",
                     technique.c_str());
        return nullptr;
    }
    // Only a technique that was typed can disagree; with --mistake alone the entry supplies it.
    if (!technique.empty() && s->technique != technique) {
        std::fprintf(stderr, "tour: the mistake %s is made in %s, not %s\n", mistake.c_str(),
                     std::string(s->technique).c_str(), technique.c_str());
        return nullptr;
    }
    return s;
}

// A mistake's EXPLORE: its smallest bounds and its configuration, as words
// NAME=VALUE; the fault it shows is its SHOWS.
void apply_entry(Request& r)
{
    // explore_main later compares this with the guarantee that the counterexample really broke.
    r.guarantee = r.subject->shows;
    std::istringstream words{std::string(r.subject->explore)};
    std::string w;
    while (words >> w) {
        // A word without '=' becomes a key with an empty value, as substr(0, npos) takes all of
        // it.
        const std::size_t eq = w.find('=');
        const std::string key = w.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : w.substr(eq + 1);
        // What the command line gave wins over the entry. If the entry reads "preemptions=1
        // capacity=2" and the user typed capacity=3, the bound becomes 1 and the capacity stays 3.
        // This is why the arguments must all be read before the entry is applied.
        if (key == "preemptions") {
            if (!r.bounds_given[0])
                r.bounds.preemptions = std::atoi(value.c_str());
        } else if (key == "spurious") {
            if (!r.bounds_given[1])
                r.bounds.spurious = std::atoi(value.c_str());
        } else if (r.setting.count(key) == 0) {
            r.setting[key] = value;
        }
    }
}

}  // namespace

// Reads all arguments first and settles the subject, default bounds and mistake entry afterwards,
// so options may come in any order. An empty result means that the help was printed or that the
// reason for refusal is already on stderr; explore_command tells the two apart.
std::optional<Request> parse_request(const std::vector<std::string>& args)
{
    Request r;
    std::string technique;
    std::string mistake;
    for (std::size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        const bool valued =
            a == "--mistake" || a == "--preemptions" || a == "--spurious" || a == "--seconds";
        // Checked once here so that each args[++i] below stays within the list.
        if (valued && i + 1 == args.size()) {
            std::fprintf(stderr, "tour: %s needs a value\n", a.c_str());
            return std::nullopt;
        }
        if (a == "--explore") {
            // Exploring is what happens without --step, so the word itself changes nothing.
            continue;
        }
        if (a == "--step") {
            r.step = true;
        } else if (a == "--replay") {
            r.replay = true;
        } else if (a == "--no-reduction") {
            r.reduce = false;
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return std::nullopt;
        } else if (a == "--mistake") {
            mistake = args[++i];
        } else if (a == "--preemptions") {
            if (!read_number(a, args[++i], 15, r.bounds.preemptions))
                return std::nullopt;
            // Index 0 marks the preemptions as typed and index 1 the spurious wake-ups;
            // apply_entry leaves a marked bound alone.
            r.bounds_given[0] = true;
        } else if (a == "--spurious") {
            if (!read_number(a, args[++i], 3, r.bounds.spurious))
                return std::nullopt;
            r.bounds_given[1] = true;
        } else if (a == "--seconds") {
            int n = 0;
            if (!read_number(a, args[++i], 100000, n))
                return std::nullopt;
            r.seconds = n;
        } else if (a.find('=') != std::string::npos && a[0] != '-') {
            // Split at the first '=', so a=b=c sets a to "b=c". A name given twice keeps its last
            // value.
            r.setting[a.substr(0, a.find('='))] = a.substr(a.find('=') + 1);
        } else if (a[0] != '-' && technique.empty()) {
            // Only the first bare word is the technique; a second one falls through to the error
            // below.
            technique = a;
        } else {
            std::fprintf(stderr, "tour: unexpected argument '%s'\n\n", a.c_str());
            usage(stderr);
            return std::nullopt;
        }
    }
    r.subject = chosen(technique, mistake);
    if (r.subject == nullptr)
        return std::nullopt;
    if (r.replay && mistake.empty()) {
        std::fprintf(stderr, "tour: --replay replays a mistake's counterexample: give --mistake\n");
        return std::nullopt;
    }
    // Must come before apply_entry: an entry that names its preemptions then replaces this 3, and
    // one that does not keeps it.
    if (!r.bounds_given[0] && (r.subject->technique == "baton" || r.subject->technique == "tandem"))
        r.bounds.preemptions = 3;
    if (!mistake.empty())
        apply_entry(r);
    return r;
}

// Prints the first story of that name, its non-empty lines indented by two spaces; if no story has
// the name, it prints nothing.
void print_story(std::FILE* out, std::string_view model)
{
    for (const models::Story& story : models::stories) {
        if (story.name != model)
            continue;
        std::fprintf(out, "\nThe model's story of the same mistake (docs/models/%s.txt):\n\n",
                     std::string(model).c_str());
        std::istringstream lines{std::string(story.text)};
        std::string line;
        while (std::getline(lines, line))
            std::fprintf(out, "%s%s\n", line.empty() ? "" : "  ", line.c_str());
        return;
    }
}

// Runs the same rising search as explore_main does for a mistake, but adds no report and returns
// only the counterexample, or nothing if the search ended without one. The bounds it was found at
// go to found_at, apart from the request's own, which are the upper limit.
std::optional<Counterexample> find_counterexample(Machine& m, const Workload& w, const Request& r,
                                                  Bounds& found_at)
{
    Search s;
    s.bounds = r.bounds;
    s.reduce = r.reduce;
    Explored e = explore_smallest(m, w, s, found_at);
    return e.found;
}

namespace {

std::string plural(std::uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string bounds_text(const Bounds& b)
{
    return "at most " +
           plural(static_cast<std::uint64_t>(b.preemptions), "preemption", "preemptions") +
           " and " +
           plural(static_cast<std::uint64_t>(b.spurious), "spurious wake-up", "spurious wake-ups") +
           " a schedule";
}

void print_lines(std::FILE* out, const Machine& m)
{
    if (m.lines().empty())
        return;
    std::fprintf(out, "\nThe lines printed, in the order written:\n");
    for (const Line& l : m.lines()) {
        // A line carries its thread's index in the machine's list, so the name is looked up in the
        // same machine that ran it.
        const Thread& who = *m.threads()[static_cast<std::size_t>(l.thread)];
        std::fprintf(out, "  %-11s %s%s\n", who.name.c_str(), l.to_stderr ? "(stderr) " : "",
                     l.text.c_str());
    }
}

// Shows the counterexample step by step, from a replay of it.
void show(std::FILE* out, Machine& m, const Workload& w, const Bounds& b, const Counterexample& c)
{
    // The replay has to come first: the steps, the violation and the printed lines below are all
    // read from m, which must hold this run and not whatever the search ran last. b is the bounds
    // the counterexample was found at.
    replay(m, w, b, c.choices);
    std::fprintf(out, "\n");
    print_steps(out, m);
    // The replay's own violation is preferred; the one recorded by the search stands in if the
    // replay reports none.
    const Violation& v = m.violation() ? *m.violation() : c.violation;
    std::fprintf(out, "FAILS (%s): %s\n", v.guarantee.c_str(), v.text.c_str());
    // A guarantee that the narration does not know by name gets no line of explanation.
    if (const auto k = narration::broken_named(v.guarantee)) {
        std::fprintf(out, "  %s: %s\n", v.guarantee.c_str(),
                     std::string(narration::meaning(*k)).c_str());
    }
    print_lines(out, m);
}

// Returns 0 when the outcome is the expected one: for right code, a finished search with no
// violation; for a mistake, a counterexample that breaks the guarantee its entry names. All other
// outcomes return 1, so finding a violation is success for a mistake and failure for right code.
int explore_main(const Request& r, const Workload& w, const std::string& configuration,
                 std::FILE* out)
{
    Machine m;
    const Subject& s = *r.subject;
    const bool mistake = !s.mistake.empty();
    if (mistake) {
        std::fprintf(out, "The mistake %s, made in %s: %s.\n", std::string(s.mistake).c_str(),
                     std::string(s.source).c_str(), std::string(s.breaks).c_str());
    }
    std::fprintf(out, "Exploring %s, %s%s%s.\n", w.title.c_str(),
                 mistake ? "raising the bounds from 0 up to " : "with ",
                 bounds_text(r.bounds).c_str(), r.reduce ? "" : ", without the reduction");
    if (!configuration.empty())
        std::fprintf(out, "Configuration: %s\n", configuration.c_str());
    if (s.technique == "barrier") {
        std::fprintf(out, "The message queues are modelled here, with the kernel's rules "
                          "(sched/queue_model.h): no real queue is opened.\n");
    }
    std::fprintf(out, "Checked after every step: %s.\n", guarantees(s.technique).c_str());
    // The search may run for long, so the heading is pushed out before it starts.
    std::fflush(out);

    Search search;
    search.bounds = r.bounds;
    search.reduce = r.reduce;
    search.seconds = r.seconds;
    // explore does not report bounds, so for right code this starting value is what the report and
    // the replay use; explore_smallest sets it to the bounds it reached.
    Bounds at = r.bounds;
    const Explored e = mistake ? explore_smallest(m, w, search, at) : explore(m, w, search);
    // With 120 schedules, 30 ended and 45 states this reads "120 schedules (30 run to their end,
    // the others cut short at a state already explored, 45 states met)". The states are left out
    // without the reduction.
    const std::string counts =
        plural(e.schedules, "schedule", "schedules") + " (" + std::to_string(e.ended) +
        " run to their end, the others cut short at a state already explored" +
        (r.reduce ? ", " + plural(e.states, "state", "states") + " met" : "") + ")";
    // Asked before finished, because one counterexample settles the result however much of the
    // search was left.
    if (e.found) {
        std::fprintf(out, "\nSchedule %llu breaks a guarantee, found after %.2f s, with %s (%s):\n",
                     static_cast<unsigned long long>(e.found->schedule), e.found->seconds,
                     bounds_text(at).c_str(), counts.c_str());
        show(out, m, w, at, *e.found);
        if (mistake)
            print_story(out, s.model);
        // An empty expected guarantee matches any violation; it is filled from the entry only for
        // a mistake.
        const bool named = r.guarantee.empty() || r.guarantee == e.found->violation.guarantee;
        if (mistake && !named) {
            std::fprintf(out, "\nThe list says this mistake breaks %s, not %s.\n",
                         r.guarantee.c_str(), e.found->violation.guarantee.c_str());
        }
        return mistake && named ? 0 : 1;
    }
    // Running out of time proves nothing about the schedules not tried, so this is not a success
    // even for right code.
    if (!e.finished) {
        std::fprintf(out, "\nUnfinished after %.1f s: %s, none breaking a guarantee.\n", e.seconds,
                     counts.c_str());
        return 1;
    }
    std::fprintf(out, "\nEvery schedule within these bounds kept every guarantee: %s, in %.2f s.\n",
                 counts.c_str(), e.seconds);
    if (mistake) {
        std::fprintf(out, "No counterexample of the mistake %s within these bounds.\n",
                     std::string(s.mistake).c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int explore_command(const std::vector<std::string>& args, std::FILE* out)
{
    // parse_request returns nothing both after printing the help and after an error, so the help
    // is looked for separately: it exits with 0, a bad request with 2. The 1 is left to searches
    // that ended in an unexpected way.
    const bool help = std::find(args.begin(), args.end(), "--help") != args.end() ||
                      std::find(args.begin(), args.end(), "-h") != args.end();
    const std::optional<Request> r = parse_request(args);
    if (!r)
        return help ? 0 : 2;
    // made must stay in scope to the end, since both commands below take its workload by
    // reference.
    Made made = make_workload(*r->subject, r->setting);
    if (!made.workload) {
        std::fprintf(stderr, "tour: %s\n", made.error.c_str());
        return 2;
    }
    if (r->step)
        return step_command(*r, *made.workload, stdin, out);
    return explore_main(*r, *made.workload, made.configuration, out);
}

}  // namespace sched
