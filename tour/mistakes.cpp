#include "mistakes.h"

#include "private_ipc.h"
#include "scenarios.h"
#include "svg.h"
#include "system.h"
#include "trace.h"

#include <mistake_list.h>
#include <model_stories.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

namespace tour {

namespace {

// How long the tour goes on provoking a mistake, try after try.
constexpr auto provoking = std::chrono::seconds(30);

void list(std::FILE* to)
{
    std::fprintf(to, "The mistakes, each built into a program of its own (tour --mistake NAME):\n");
    for (const mistakes::Mistake& m : mistakes::list) {
        std::fprintf(to, "  %-24s %-8s %s\n", std::string(m.name).c_str(),
                     std::string(m.program).c_str(), std::string(m.breaks).c_str());
    }
}

const mistakes::Mistake* find(std::string_view name)
{
    for (const mistakes::Mistake& m : mistakes::list) {
        if (m.name == name)
            return &m;
    }
    return nullptr;
}

// The scenario that runs the program, and the programs with the mistaken
// one in its place.
const Scenario& scenario_of(const mistakes::Mistake& m)
{
    const std::string_view p = m.program;
    return *find_scenario(p == "server" || p == "client" ? "barrier" : p);
}

Programs with_mistake(Programs programs, const mistakes::Mistake& m)
{
    const std::string path(m.path);
    const std::string_view p = m.program;
    if (p == "conveyor") {
        programs.conveyor = path;
    } else if (p == "baton") {
        programs.baton = path;
    } else if (p == "tandem") {
        programs.tandem = path;
    } else if (p == "server") {
        programs.server = path;
    } else {
        programs.client = path;
    }
    return programs;
}

void print_story(std::FILE* out, std::string_view model)
{
    for (const models::Story& story : models::stories) {
        if (story.name != model)
            continue;
        std::fprintf(out, "\nThe model's story of the same mistake (docs/models/%s.txt):\n\n",
                     std::string(model).c_str());
        std::size_t from = 0;
        while (from < story.text.size()) {
            const std::size_t nl = std::min(story.text.find('\n', from), story.text.size());
            const std::string_view line = story.text.substr(from, nl - from);
            std::fprintf(out, "%s%s\n", line.empty() ? "" : "  ", std::string(line).c_str());
            from = nl + 1;
        }
        return;
    }
    std::fprintf(out, "\nNo story of model.%s is kept in docs/models/ yet.\n",
                 std::string(model).c_str());
}

bool names(const Record& r, std::string_view shows)
{
    return std::any_of(r.problems.begin(), r.problems.end(),
                       [&](const std::string& p) { return p.find(shows) != std::string::npos; });
}

struct MistakeArgs {
    std::string name;  // empty: list the mistakes
    double faster = 1;
    std::string trace_dir;  // empty: the programs run untraced
};

// The mistake's name and --faster N, or nothing once it has said why not.
std::optional<MistakeArgs> parse_mistake(const std::vector<std::string>& args)
{
    MistakeArgs a;
    for (std::size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--mistake")
            continue;
        if (args[i] == "--faster" && i + 1 < args.size()) {
            char* end = nullptr;
            a.faster = std::strtod(args[++i].c_str(), &end);
            if (*end == '\0' && a.faster >= 1 && a.faster <= 100)
                continue;
            std::fprintf(stderr, "tour: --faster takes a number from 1 to 100, not '%s'\n",
                         args[i].c_str());
            return std::nullopt;
        }
        if (args[i] == "--trace" && i + 1 < args.size() && !args[i + 1].empty() &&
            a.trace_dir.empty()) {
            a.trace_dir = args[++i];
            continue;
        }
        if (a.name.empty() && !args[i].starts_with("-")) {
            a.name = args[i];
            continue;
        }
        std::fprintf(stderr, "tour: --mistake takes a name, --faster N and --trace DIR, not '%s'\n",
                     args[i].c_str());
        return std::nullopt;
    }
    return a;
}

// Whether the right programs and the mistake's are all there; says what is
// missing if not.
bool all_built(const mistakes::Mistake& m, const Lookup& right)
{
    if (!right.missing.empty()) {
        for (const std::string& missing : right.missing)
            std::fprintf(stderr, "tour: missing program %s\n", missing.c_str());
        return false;
    }
    // The default build leaves the mistakes' programs out.
    for (const std::string_view built : {m.path, mistakes::random_sleep, mistakes::post_pause,
                                         mistakes::wake_pause, mistakes::spurious_wake}) {
        if (access(std::string(built).c_str(), R_OK) != 0) {
            std::fprintf(stderr,
                         "tour: %s is not built; the mistakes' programs are built by: cmake "
                         "--build --preset mistakes\n",
                         std::string(built).c_str());
            return false;
        }
    }
    return true;
}

// How the program with the mistake is provoked, as its heading says it.
const char* provoked_as(mistakes::Provoke provoke)
{
    return provoke == mistakes::Provoke::random_sleep
               ? ", every pause of it a random part of its length"
           : provoke == mistakes::Provoke::post_pause
               ? ", every sem_post of it followed by a pause of 2 ms"
           : provoke == mistakes::Provoke::wake_pause
               ? ", every return of its pthread_cond_wait 100 ms late"
           : provoke == mistakes::Provoke::spurious_wake
               ? ", every other pthread_cond_wait of a thread returning at once, unsignalled"
               : "";
}

// The preload that provokes the mistake, or none.
std::string_view preload_of(mistakes::Provoke provoke)
{
    if (provoke == mistakes::Provoke::random_sleep)
        return mistakes::random_sleep;
    if (provoke == mistakes::Provoke::post_pause)
        return mistakes::post_pause;
    if (provoke == mistakes::Provoke::wake_pause)
        return mistakes::wake_pause;
    if (provoke == mistakes::Provoke::spurious_wake)
        return mistakes::spurious_wake;
    return "";
}

struct Tries {
    int tries = 0;
    bool shown = false;
    double took = 0;  // seconds, all the tries together
    Record last;      // of the last try
};

// Runs the program with the mistake until a PROBLEM names what it shows,
// for as long as the tour goes on provoking it; once for one it cannot show.
Tries provoke(const Scenario& scenario, const Setting& wrong, std::string_view shows, bool cannot)
{
    const auto begun = std::chrono::steady_clock::now();
    Tries t;
    do {
        t.tries++;
        if (t.tries > 1)
            std::fprintf(wrong.out, "\nNot shown yet: try %d.\n", t.tries);
        t.last = run(scenario, wrong);
        t.shown = names(t.last, shows);
    } while (!t.shown && !cannot && std::chrono::steady_clock::now() - begun < provoking);
    t.took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    return t;
}

void print_verdict(std::FILE* out, bool right_passed, bool cannot, const Tries& t,
                   std::string_view shows)
{
    std::fprintf(out, "\n");
    if (!right_passed)
        std::fprintf(out, "The right program did not pass: see PROBLEM above.\n");
    if (cannot) {
        std::fprintf(out, "The tour cannot show this one: %s.\n",
                     std::string(shows.substr(8)).c_str());
    } else if (t.shown) {
        std::fprintf(out, "Shown on try %d, after %.1f s: \"%s\".\n", t.tries, t.took,
                     std::string(shows).c_str());
    } else {
        std::fprintf(out, "Not shown in %d tries, %.1f s: no PROBLEM said \"%s\".\n", t.tries,
                     t.took, std::string(shows).c_str());
    }
}

// The picture of the mistake's last traced run, every wait a bar, the ones
// that never ended drawn to the end as still waiting; false once it has
// said why it could not be written.
bool draw(const Record& r, const std::string& trace_dir, std::FILE* out)
{
    const std::string path = trace_dir + "/" + r.name + ".svg";
    std::ofstream file(path, std::ios::trunc);
    file << svg(r);
    file.close();
    if (!file) {
        std::fprintf(stderr, "tour: could not write %s\n", path.c_str());
        return false;
    }
    std::fprintf(out, "  picture: %s\n", path.c_str());
    return true;
}

// Whether the mistake can be traced into trace_dir, which is then held for
// this tour alone; says why not if it cannot.
bool traceable(const MistakeArgs& a, const mistakes::Mistake& m)
{
    if (a.faster != 1) {
        std::fprintf(stderr, "tour: --trace runs in real time: a faster clock would fake the "
                             "trace's clock too\n");
        return false;
    }
    if (!preload_of(m.provoke).empty()) {
        std::fprintf(stderr,
                     "tour: --trace records the programs as they are, and %s is provoked "
                     "by a preload: trace a mistake that shows without one\n",
                     std::string(m.name).c_str());
        return false;
    }
#ifndef TOUR_TRACED
    std::fprintf(stderr, "tour: --trace needs the traced build, whose programs uftrace can "
                         "follow: cmake --workflow --preset trace, then "
                         "build/trace/tour/tour --mistake NAME --trace DIR\n");
    return false;
#else
    std::optional<std::string> why = trace::missing();
    if (!why && mkdir(a.trace_dir.c_str(), 0777) != 0 && errno != EEXIST)
        why = "could not make " + a.trace_dir + ": " + runner::error_text();
    if (!why)
        why = trace::hold_folder(a.trace_dir);
    if (why) {
        std::fprintf(stderr, "tour: %s\n", why->c_str());
        return false;
    }
    return true;
#endif
}

// Runs the right program, then the one with the mistake, each provoked the
// same way; true if the right one passed.
bool show(const mistakes::Mistake& m, const Lookup& right, const runner::Pace& pace,
          const std::string& trace_dir, std::FILE* out)
{
    Setting setting;
    setting.programs = right.programs;
    setting.pace = pace;
    setting.out = out;
    setting.start_running = m.provoke == mistakes::Provoke::start_running;
    if (const auto why = runner::enter_private_ipc()) {
        setting.queues = Queues::shared;
        std::fprintf(out, "note: no IPC namespace of its own (%s)\n", why->c_str());
    }
    const Scenario& scenario = scenario_of(m);
    const std::string_view shows = m.shows;
    const bool cannot = shows.starts_with("cannot: ");

    std::fprintf(out, "Mistake %s, in %s: %s.\n", std::string(m.name).c_str(),
                 std::string(m.program).c_str(), std::string(m.breaks).c_str());
    if (m.program == "conveyor") {
        std::fprintf(out, "Its conveyor also carries a watch, which tells on standard error "
                          "when the buffer\nholds more items than slots, none, or hands "
                          "out another than the oldest, or when\na producer or a consumer "
                          "still waits 0.5 s of the program's time after its reason\nto "
                          "wait has gone.\n");
    }

    // The right program is provoked as the mistake is: it must pass all the
    // same.
    setting.preload = preload_of(m.provoke);
    std::fprintf(out, "\nFirst the right program%s:\n",
                 setting.preload.empty() ? "" : ", provoked the same way");
    const Record good = run(scenario, setting);
    const bool right_passed = good.problems.empty();

    Setting wrong = setting;
    wrong.programs = with_mistake(setting.programs, m);
    // Only the mistake's runs are recorded: the right one's would go to the
    // same files.
    wrong.trace_dir = trace_dir;
    std::fprintf(out, "\nThen the program with the mistake (%s)%s%s:\n",
                 std::string(m.path).c_str(), provoked_as(m.provoke),
                 trace_dir.empty() ? "" : ", recorded by uftrace");
    const Tries t = provoke(scenario, wrong, shows, cannot);
    const bool drawn = trace_dir.empty() || draw(t.last, trace_dir, out);
    print_verdict(out, right_passed, cannot, t, shows);
    print_story(out, m.model);
    return right_passed && (t.shown || cannot) && drawn;
}

}  // namespace

int mistake_command(const std::vector<std::string>& args, const Lookup& right, std::FILE* out)
{
    const std::optional<MistakeArgs> a = parse_mistake(args);
    if (!a)
        return 2;
    if (a->name.empty()) {
        list(out);
        return 0;
    }
    const mistakes::Mistake* m = find(a->name);
    if (m == nullptr) {
        std::fprintf(stderr, "tour: no mistake is called '%s'\n", a->name.c_str());
        list(stderr);
        return 2;
    }
    if (!all_built(*m, right))
        return 1;
    if (!a->trace_dir.empty() && !traceable(*a, *m))
        return 2;
    const auto pace = runner::faster(a->faster);
    if (!pace) {
        std::fprintf(stderr, "tour: --faster needs libfaketime, which this build did not find\n");
        return 2;
    }
    return show(*m, right, *pace, a->trace_dir, out) ? 0 : 1;
}

}  // namespace tour
