// The benchmark report says only what its data decide: rendered from data
// altered in one respect (a verdict flipped, a pass twice as long, a stall
// with or without its stacks, ...), every sentence that stated what the
// alteration touched is changed or gone. The data is the smoke runs' own,
// so that it has the shape the benchmarks write, given rounds enough for a
// verdict and figures chosen per case.
#include "report_plot.h"
#include "report_render.h"
#include "template.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using bench::Data;
using nlohmann::json;

constexpr int rounds = 24;

json load(const std::string& name)
{
    std::ifstream in(std::string(SMOKE_DIR) + "/" + name);
    return json::parse(in);
}

// Every per-round series of every contender stretched to `rounds` rounds,
// every ratio set to 1: a run in which every peer is the same as the
// baseline, until a case says otherwise.
json with_rounds(json benchmark)
{
    for (json& g : benchmark["groups"]) {
        g["rounds"] = rounds;
        for (json& c : g["contenders"]) {
            for (auto& [key, series] : c.items()) {
                if (!series.is_array() || series.empty() || key.rfind("futex_", 0) == 0)
                    continue;
                json longer = json::array();
                for (int r = 0; r < rounds; r++)
                    longer.push_back(series[static_cast<std::size_t>(r) % series.size()]);
                series = longer;
            }
            c["ratios"] = std::vector<double>(rounds, 1.0);
        }
    }
    return benchmark;
}

json& group(json& benchmark, const std::string& name)
{
    for (json& g : benchmark["groups"]) {
        if (g["name"] == name)
            return g;
    }
    throw std::runtime_error("no group " + name);
}

json& contender(json& benchmark, const std::string& g, const std::string& name)
{
    for (json& c : group(benchmark, g)["contenders"]) {
        if (c["name"] == name)
            return c;
    }
    throw std::runtime_error("no contender " + name);
}

// A peer's ratios in every round, spread a little around `median`.
void set_ratios(json& benchmark, const std::string& g, const std::string& name, double median)
{
    std::vector<double> r;
    r.reserve(rounds);
    for (int i = 0; i < rounds; i++)
        r.push_back(median * (1 + 0.001 * (static_cast<double>(i) - rounds / 2.0)));
    contender(benchmark, g, name)["ratios"] = r;
}

const std::string boost = "boost::sync_bounded_queue";
const std::string large_pair = "1/1, capacity 1024";

// The two runs of the base case: every peer the same as the baseline but
// Boost, faster at 1/1, capacity 1024 on cores 10 and 11; the semaphores
// the same as the futex; the 1/1 rows pinned to a pair, the others free.
Data base_data()
{
    Data d;
    d.dir1 = d.dir2 = SMOKE_DIR;
    d.md_dir = SMOKE_DIR;
    d.svg = std::string(SMOKE_DIR) + "/ratios.svg";
    d.q1 = with_rounds(load("queues.json"));
    for (json& g : d.q1["groups"]) {
        const bool pair = g["producers"] == 1 && g["consumers"] == 1;
        g["pinned"] = pair;
        g["cores"] = pair ? json{11, 10} : json{8, 9, 10, 11};
    }
    set_ratios(d.q1, large_pair, boost, 1.3);
    // Boost spares futex calls and CPU at the large capacity, whatever the
    // smoke run measured, so that the estimate of their share has figures.
    for (json& g : d.q1["groups"]) {
        for (json& c : g["contenders"]) {
            const bool spares = c["name"] == boost && g["capacity"] == 1024;
            c["futex_calls_per_unit"] = {spares ? 0.2 : 0.3};
            c["futex_wakes_per_unit"] = {spares ? 0.1 : 0.2};
            c["pass_seconds"] = g["contenders"][0]["pass_seconds"];
            c["cores"] = std::vector<double>(rounds, spares ? 1.0 : 2.0);
        }
    }
    d.q2 = d.q1;
    d.h1 = with_rounds(load("handoff.json"));
    d.h2 = d.h1;
    d.w1 = load("waiting.json");
    d.w2 = d.w1;
    d.have_longer = true;
    d.longer = d.q1;
    d.longer["plan"]["target_seconds"] = 0.3;
    return d;
}

// The sentences of a page, each after the heading it stands under ("1/1,
// capacity 5 | Run 1: ..."), so that the same words under two headings are
// two sentences: its lines, each cut after a full stop that a blank and a
// capital, a backquote or an asterisk follow.
std::set<std::string> sentences(const std::string& page)
{
    std::set<std::string> out;
    std::string heading;
    std::size_t from = 0;
    for (std::size_t i = 0; i < page.size(); i++) {
        const bool line_end = page[i] == '\n';
        const bool stop = page[i] == '.' && i + 2 < page.size() && page[i + 1] == ' ' &&
                          (std::isupper(static_cast<unsigned char>(page[i + 2])) != 0 ||
                           page[i + 2] == '`' || page[i + 2] == '*');
        if (!line_end && !stop)
            continue;
        std::string s = page.substr(from, i + (stop ? 1 : 0) - from);
        s.erase(0, s.find_first_not_of(' '));
        from = i + 1;
        if (s.rfind('#', 0) == 0) {
            heading = s.substr(s.find(' ') + 1);
            continue;
        }
        if (!s.empty())
            out.insert(std::string(heading).append(" | ").append(s));
    }
    return out;
}

struct Case {
    const char* what;
    std::function<void(Data&)> alter;
    // Substrings of the base report's sentences that state what the case
    // alters: each such sentence must be changed or gone.
    std::vector<std::string> stated;
};

const Case cases[] = {
    {"Boost's verdict flipped at 1/1, capacity 1024",
     [](Data& d) {
         set_ratios(d.q1, large_pair, boost, 0.7);
         set_ratios(d.q2, large_pair, boost, 0.7);
     },
     {"It leads in both runs", "missed at 1/1, capacity 1024", "1.30 ["}},
    {"the baseline's passes twice as long in run 1",
     [](Data& d) {
         for (json& g : d.q1["groups"]) {
             for (json& p : g["contenders"][0]["pass_seconds"])
                 p = p.get<double>() * 2;
         }
     },
     {"1/1, capacity 5 | Run 1: 24 rounds", "8/8, capacity 1024 | Run 1: 24 rounds"}},
    {"a row's rounds taking three times as long",
     [](Data& d) { group(d.q2, large_pair)["seconds"] = 600.0; },
     {"1/1, capacity 1024 | Run 1: 24 rounds",
      "the rounds of the queues and the hand-off alone took"}},
    {"the semaphores slower than the futex on one core",
     [](Data& d) {
         for (json* h : {&d.h1, &d.h2}) {
             for (json& g : (*h)["groups"]) {
                 if (g["name"].get<std::string>().rfind("one core", 0) == 0)
                     set_ratios(*h, g["name"], "semaphores", 1.5);
             }
         }
     },
     {"The semaphore hand-off within 1.2 times `futex, sleeps at once`** on one core"}},
    {"the counted variant faster at 8/8, capacity 5, with fewer switches and signals",
     [](Data& d) {
         for (json* q : {&d.q1, &d.q2})
             set_ratios(*q, "8/8, capacity 5", "CircularArray, counted waiters", 1.5);
     },
     {"Counting waiters, at 8/8, capacity 5"}},
    {"a futex call priced twice as high in run 1",
     [](Data& d) {
         d.q1["futex_call_ns"]["wake_nobody"] =
             d.q1["futex_call_ns"]["wake_nobody"].get<double>() * 2;
         d.q1["futex_call_ns"]["wait_changed"] =
             d.q1["futex_call_ns"]["wait_changed"].get<double>() * 2;
     },
     {"A futex call that does not sleep cost", "run 1 alone"}},
    {"the pipe larger than asked",
     [](Data& d) {
         for (json* q : {&d.q1, &d.q2}) {
             for (json& g : (*q)["groups"]) {
                 for (json& c : g["contenders"]) {
                     if (c.contains("capacity_read_back"))
                         c["capacity_read_back"] = std::vector<int>(rounds, 16384);
                 }
             }
         }
     },
     {"The capacity the kernel reported"}},
    {"the 1/1 rows pinned to another pair",
     [](Data& d) {
         for (json* q : {&d.q1, &d.q2, &d.longer}) {
             for (json& g : (*q)["groups"]) {
                 if (g["pinned"].get<bool>())
                     g["cores"] = {9, 8};
             }
         }
     },
     {"These verdicts hold for this pair, cores 10 and 11",
      "1/1, capacity 5 | | queue | run 1 | run 2 | verdict, cores 10 and 11",
      "at 1/1, capacity 1024 on cores 10 and 11"}},
    {"the spinning control using half the CPU",
     [](Data& d) {
         for (json* w : {&d.w1, &d.w2}) {
             for (json& v : (*w)["waits"][0]["blocked_cpu_us"])
                 v = v.get<double>() / 2;
         }
     },
     {"The spinning control"}},
    {"the longer passes given more rounds",
     [](Data& d) {
         json& g = group(d.longer, large_pair);
         g["rounds"] = 60;
         for (json& c : g["contenders"])
             c["ratios"] = std::vector<double>(60, 1.0);
     },
     {"- 1/1, capacity 1024: 24 rounds"}},
};

// Every sentence of the base report that states what a case alters is
// changed or gone once the data is altered.
TEST(Report, EverySentenceThatStatesAnAlteredFigureOrVerdictChanges)
{
    const std::string base_page = bench::render_report(base_data()).markdown;
    const std::set<std::string> base = sentences(base_page);
    for (const Case& c : cases) {
        Data d = base_data();
        c.alter(d);
        const std::set<std::string> altered = sentences(bench::render_report(d).markdown);
        for (const std::string& marker : c.stated) {
            int found = 0;
            for (const std::string& s : base) {
                if (s.find(marker) == std::string::npos)
                    continue;
                found++;
                EXPECT_EQ(altered.count(s), 0U) << c.what << ": unchanged: " << s;
            }
            EXPECT_GT(found, 0) << c.what << ": the base report has no sentence with " << marker;
        }
    }
}

// The report calls a pass hung only with every thread's stack: a stalled
// sitting whose stacks were taken is shown with them; one whose stacks gdb
// could not take, or an end from before the watchdog, is a sitting cut
// short, and a slow pass is slow.
TEST(Report, AHangIsClaimedOnlyWithItsStacks)
{
    const json gdb_ok = {{"status", 0},
                         {"output", "Thread 2 (LWP 7):\n#0  pthread_cond_wait ()\n"}};
    const json gdb_failed = {{"status", 1}, {"output", "ptrace: Operation not permitted.\n"}};
    struct Ended {
        json record;
        const char* heading;
        bool stacks_shown;
    };
    const Ended ends[] = {
        {{{"kind", "stall"},
          {"said", "stalled"},
          {"stacks", {{"threads", json::array({1, 2})}, {"gdb", gdb_ok}}}},
         "**A stall, run 1 of the queues, sitting 3**",
         true},
        {{{"kind", "stall"},
          {"said", "stalled"},
          {"stacks", {{"threads", json::array()}, {"gdb", gdb_failed}}}},
         "**A sitting cut short, run 1 of the queues, sitting 3**",
         false},
        {{{"kind", "slow"},
          {"said", "slow"},
          {"stacks", {{"threads", json::array()}, {"gdb", gdb_ok}}}},
         "**A slow pass, run 1 of the queues, sitting 3**",
         false},
        {{{"said", "no end after 120 s: deadlock"}},
         "**A sitting cut short, run 1 of the queues, sitting 3**",
         false},
    };
    for (const Ended& e : ends) {
        Data d = base_data();
        json record = e.record;
        record["sitting"] = 3;
        d.q1["sittings_ended"] = json::array({record});
        const std::string page = bench::render_report(d).markdown;
        EXPECT_NE(page.find(e.heading), std::string::npos) << e.record.dump();
        EXPECT_EQ(page.find("#0  pthread_cond_wait ()") != std::string::npos, e.stacks_shown)
            << e.record.dump();
        EXPECT_EQ(page.find("**A stall") != std::string::npos, e.stacks_shown) << e.record.dump();
    }
}

// The plot's caption names the level of the intervals it draws.
TEST(Report, ThePlotsCaptionNamesTheLevelItDraws)
{
    for (const double level : {0.95, 0.999}) {
        const bench::Summary s = bench::summarise(std::vector<double>(30, 1.2), level);
        const bench::Panel p{"ratios", {{"row", "peer", {s, s}, bench::Sense::higher_is_faster}}};
        const std::string svg = bench::plot({p});
        const std::string named =
            level == 0.95 ? "its 95 % rank interval" : "its 99.9 % rank interval";
        EXPECT_NE(svg.find(named), std::string::npos) << svg.substr(0, 400);
    }
}

// The template's rules: a section over a list, a flag and its inverse, a
// tag alone on its line taking the line, and a name the view lacks an
// error rather than an empty figure.
TEST(Report, TheTemplateFillsOnlyWhatTheViewHolds)
{
    const json view = {
        {"rows", {{{"name", "a"}}, {{"name", "b"}}}}, {"yes", true}, {"no", false}, {"empty", ""}};
    EXPECT_EQ(bench::render("{{#rows}}{{name}};{{/rows}}", view), "a;b;");
    EXPECT_EQ(bench::render("{{#yes}}Y{{/yes}}{{^no}}N{{/no}}{{#empty}}E{{/empty}}", view), "YN");
    EXPECT_EQ(bench::render("x\n{{#rows}}\n- {{name}}\n{{/rows}}\ny\n", view), "x\n- a\n- b\ny\n");
    EXPECT_THROW(bench::render("the figure {{missing}}.", view), std::runtime_error);
    EXPECT_THROW(bench::render("{{#rows}}open", view), std::runtime_error);
    EXPECT_THROW(bench::render("{{yes}}", view), std::runtime_error);
}

}  // namespace
