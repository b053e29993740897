#include "mistakes.h"

#include "judge.h"
#include "outputs.h"
#include "pages.h"
#include "queues.h"
#include "scenarios.h"
#include "stage.h"
#include "svg.h"
#include "system.h"

#include <mistake_list.h>
#include <model_stories.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace tour {

namespace {

// How long the tour goes on provoking a mistake, try after try.
constexpr auto provoking = std::chrono::seconds(30);

std::string str(std::string_view s)
{
    return std::string(s);
}

void list(std::FILE* to)
{
    std::fputs(mistakes::listed().c_str(), to);
}

void print_model_story(std::FILE* out, std::string_view model)
{
    for (const models::Story& story : models::stories) {
        if (story.name != model)
            continue;
        std::fprintf(out, "\nThe model's story of the same mistake (docs/models/%s.txt):\n\n",
                     str(model).c_str());
        print_story(out, story);
        return;
    }
    std::fprintf(out, "\nNo story of model.%s is kept in docs/models/ yet.\n", str(model).c_str());
}

// Whether the right programs and the mistake's are all there; says what is
// missing if not.
bool all_built(const mistakes::Mistake& m, const Lookup& right, const mistakes::Judge& judge)
{
    for (const std::string& missing : right.missing)
        std::fprintf(stderr, "tour: missing program %s\n", missing.c_str());
    if (!right.missing.empty())
        return false;
    // The default build leaves the mistakes' programs out.
    for (const std::string_view built : {m.path, judge.preload}) {
        if (!built.empty() && access(str(built).c_str(), R_OK) != 0) {
            std::fprintf(stderr,
                         "tour: %s is not built; the mistakes' programs are built by: cmake "
                         "--build --preset mistakes\n",
                         str(built).c_str());
            return false;
        }
    }
    return true;
}

struct Tries {
    int tries = 0;
    bool shown = false;
    double took = 0;  // seconds, all the tries together
    Record last;      // of the last try
};

// Runs the program with the mistake until a problem of its kind is found,
// for as long as the tour goes on provoking it; once for one it cannot
// show, and no more once a try could not run at all.
Tries provoke(const mistakes::Mistake& m, const Scenario& scenario, const Setting& wrong)
{
    const auto begun = std::chrono::steady_clock::now();
    Tries t;
    do {
        t.tries++;
        if (t.tries > 1)
            std::fprintf(wrong.out, "\nNot shown yet: try %d.\n", t.tries);
        t.last = run(scenario, wrong);
        t.shown = mistakes::shown(m, t.last.problems);
    } while (!t.shown && m.shows && !t.last.skipped &&
             std::chrono::steady_clock::now() - begun < provoking);
    t.took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    return t;
}

// The problem of the mistake's kind that its last try found.
std::string shown_as(const mistakes::Mistake& m, const Record& r)
{
    for (const narration::Fault& f : r.problems) {
        if (m.shows && f.kind == *m.shows)
            return f.text;
    }
    return "";
}

void print_verdict(std::FILE* out, const mistakes::Mistake& m, bool right_passed, const Tries& t)
{
    std::fprintf(out, "\n");
    if (!right_passed)
        std::fprintf(out, "The right program did not pass: see PROBLEM above.\n");
    if (!m.shows) {
        std::fprintf(out, "The tour cannot show this one: %s.\n", str(m.cannot).c_str());
    } else if (t.shown) {
        std::fprintf(out, "Shown on try %d, after %.1f s: \"%s\".\n", t.tries, t.took,
                     shown_as(m, t.last).c_str());
    } else {
        std::fprintf(out, "Not shown in %d tries, %.1f s: no PROBLEM of the kind %s.\n", t.tries,
                     t.took, str(narration::name(*m.shows)).c_str());
    }
}

// Whether the mistake can be traced into the folder, which is then held
// for this tour alone; the status to end with, said why, if not.
std::optional<int> traceable(const Arguments& a, const mistakes::Mistake& m,
                             const mistakes::Judge& judge, const Scenario& scenario)
{
    if (!judge.preload.empty()) {
        std::fprintf(stderr,
                     "tour: --trace records the programs as they are, and %s is provoked "
                     "by a preload: trace a mistake that shows without one\n",
                     str(m.name).c_str());
        return 2;
    }
    if (const auto why = cannot_trace("--mistake NAME --trace DIR")) {
        std::fprintf(stderr, "tour: %s\n", why->c_str());
        return 2;
    }
    const std::string name = scenario.name;
    if (const auto why =
            prepare_trace_folder(a.trace_dir, {name + ".json", name + ".svg"}, {name + ".data"})) {
        std::fprintf(stderr, "tour: %s\n", why->c_str());
        return 1;
    }
    return std::nullopt;
}

// The setting of the right program's run, with the mistake's judge; false
// once it has said why the runs cannot be made here.
bool prepare(Setting& setting, const Scenario& scenario, std::FILE* out)
{
    const auto why = enter_own_namespace();
    if (!why)
        return true;
    setting.queues = Queues::shared;
    std::fprintf(out, "note: no IPC namespace of its own (%s)\n", why->c_str());
    // Try after try, every one would be skipped for queues that are not the
    // tour's to take.
    if (std::string_view(scenario.name) == "barrier") {
        if (const auto used = queues_in_use()) {
            std::fprintf(stderr,
                         "tour: %s in the way: without an IPC namespace of its own the "
                         "barrier's programs would share them; see tour --queues, and remove "
                         "them with tour --queues --remove\n",
                         used->c_str());
            return false;
        }
    }
    return true;
}

// The heading of the mistake's runs: what it changes, in the real source,
// and what the tour watches for.
Setting::Heading heading_of(const mistakes::Mistake& m, const std::string& source_dir)
{
    Setting::Heading h;
    h.title = str(m.program) + " with the mistake " + str(m.name);
    std::string breaks = str(m.breaks);
    if (!breaks.empty())
        breaks[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(breaks[0])));
    h.about = breaks + ".";
    if (m.shows)
        h.about += " The tour watches for this: " + str(narration::meaning(*m.shows)) + ".";
    std::ifstream in(source_dir + "/" + str(m.source));
    std::ostringstream right;
    right << in.rdbuf();
    const std::string changed = teach::with_changes(right.str(), m);
    h.about += " The change, in " + str(m.source) + ":";
    if (!in || changed.empty()) {
        // An installed tour, without the sources: the change's own texts.
        for (const mistakes::Change& c : m.changes) {
            for (const auto& [mark, text] : {std::pair{'-', c.from}, std::pair{'+', c.to}}) {
                std::istringstream lines{str(text)};
                for (std::string l; std::getline(lines, l);)
                    h.shown.push_back(mark + l);
            }
        }
        return h;
    }
    h.shown = teach::diff(right.str(), changed, str(m.source), m.name, 1);
    // The two header lines say no more than the sentence before.
    h.shown.erase(h.shown.begin(), h.shown.begin() + 2);
    return h;
}

// The picture of both runs, the right one above the one with the mistake,
// under the mistake's name and its change, as the heading shows it.
Sheet both_runs(const mistakes::Mistake& m, const Record& right, const Record& wrong)
{
    Sheet sheet{"Mistake " + str(m.name) + " in " + str(m.program) + ": " + str(m.breaks),
                {"The change, in " + str(m.source) + ":"},
                {&right, &wrong}};
    sheet.code = heading_of(m, SOURCE_DIR).shown;
    return sheet;
}

// Writes the picture of both runs to path, the right run's titled as such;
// false once it has said why it could not.
bool draw_both(const Arguments& a, const mistakes::Mistake& m, Record right, Record wrong,
               std::FILE* out)
{
    right.title = "The right " + str(m.program) + ":";
    wrong.title = "With the mistake (" + str(m.name) + "):";
    const auto why =
        runner::replace_file(a.svg_dir, svg(both_runs(m, right, wrong), a.large ? large : 1));
    if (why) {
        std::fprintf(stderr, "tour: %s\n", why->c_str());
        return false;
    }
    std::fprintf(out, "  picture of both runs: %s\n", a.svg_dir.c_str());
    return true;
}

// Runs the right program, then the one with the mistake, each provoked the
// same way: 0 once the right one passed and the mistake's showed its kind
// of fault, 1 if not.
int show(const mistakes::Mistake& m, const Scenario& scenario, const Setting& setting,
         const Arguments& a)
{
    const std::string& trace_dir = a.trace_dir;
    std::FILE* out = setting.out;
    const mistakes::Judge& judge = *setting.judge;
    std::fprintf(out, "Mistake %s, in %s: %s.\n", str(m.name).c_str(), str(m.program).c_str(),
                 str(m.breaks).c_str());
    if (m.program == "conveyor") {
        std::fprintf(out, "Its conveyor also carries a watch, which tells on standard error "
                          "when the buffer\nholds more items than slots, none, or hands "
                          "out another than the oldest, when a\nproducer inserts into it "
                          "while it is stopped, or when a producer, a consumer or a\nstart "
                          "still waits 0.5 s of the program's time after its reason to wait "
                          "has\ngone.\n");
    }
    std::fprintf(out, "\nFirst the right program%s:\n",
                 judge.preload.empty() ? "" : ", provoked the same way");
    const Record good = run(scenario, setting);
    if (good.skipped) {
        std::fprintf(out, "\nThe right program did not run, so neither does the mistake's.\n");
        return 1;
    }
    Setting wrong = setting;
    wrong.programs[str(m.program)] = str(m.path);
    wrong.heading = heading_of(m, SOURCE_DIR);
    // Only the mistake's runs are recorded: the right one's would go to the
    // same files.
    wrong.trace_dir = trace_dir;
    std::fprintf(out, "\nThen the program with the mistake (%s)%s%s:\n", str(m.path).c_str(),
                 str(judge.provoked_as).c_str(), trace_dir.empty() ? "" : ", recorded by uftrace");
    const Tries t = provoke(m, scenario, wrong);
    bool drawn = true;
    if (!trace_dir.empty()) {
        const std::string path = trace_dir + "/" + t.last.name + ".svg";
        const auto why = runner::replace_file(path, svg(t.last, a.large ? large : 1));
        if (why) {
            std::fprintf(stderr, "tour: %s\n", why->c_str());
        } else {
            std::fprintf(out, "  picture: %s\n", path.c_str());
        }
        drawn = !why;
    }
    if (!a.svg_dir.empty() && !t.last.skipped)
        drawn = draw_both(a, m, good, t.last, out) && drawn;
    print_verdict(out, m, good.problems.empty(), t);
    print_model_story(out, m.model);
    return good.problems.empty() && (t.shown || !m.shows) && drawn ? 0 : 1;
}

}  // namespace

int mistake_command(const Arguments& a, const Lookup& right, std::FILE* out)
{
    if (a.mistake.empty()) {
        list(out);
        return 0;
    }
    const mistakes::Mistake* m = mistakes::find(a.mistake);
    if (m == nullptr) {
        std::fprintf(stderr, "tour: no mistake is called '%s'\n", a.mistake.c_str());
        list(stderr);
        return 2;
    }
    const mistakes::Judge judge = mistakes::judge_of(*m);
    if (!all_built(*m, right, judge))
        return 1;
    const Scenario& scenario = *find_scenario(scenario_of(m->program));
    if (!a.trace_dir.empty()) {
        if (const auto status = traceable(a, *m, judge, scenario))
            return *status;
        if (const auto note = trace_note())
            std::fprintf(out, "note: %s\n", note->c_str());
    }
    if (!a.svg_dir.empty()) {
        // Checked before the runs: a wrong path must not cost them.
        const std::filesystem::path file(a.svg_dir);
        const std::string folder = file.has_parent_path() ? file.parent_path().string() : ".";
        if (const auto why = runner::check_folder(folder, {file.filename().string()})) {
            std::fprintf(stderr, "tour: %s\n", why->c_str());
            return 1;
        }
    }
    const auto pace = runner::faster(a.faster);
    if (!pace) {
        std::fprintf(stderr, "tour: --faster needs libfaketime, which this build did not find\n");
        return 2;
    }
    Setting setting;
    setting.programs = right.programs;
    setting.pace = *pace;
    setting.out = out;
    setting.judge = &judge;
    if (!prepare(setting, scenario, out))
        return 1;
    try {
        return show(*m, scenario, setting, a);
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        // Out of descriptors, processes or threads: the stage has ended and
        // reaped every program it started.
        std::fflush(out);
        std::fprintf(stderr, "tour: %s\n", e.what());
        return 1;
    }
}

}  // namespace tour
