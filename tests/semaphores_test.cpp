// baton and tandem end to end: the lines, their order and their timing in one
// run each, and the guarantee of each over many runs at once whose pauses a
// preloaded shim shortens at random, so that either thread may arrive first.
#include "process_runner.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using runner::after;
using runner::exited;
using runner::Line;
using runner::Process;

const std::string a_before = "Thread A: before synchronization";
const std::string a_after = "Thread A: after synchronization";
const std::string b_before = "Thread B: before synchronization";
const std::string b_after = "Thread B: after synchronization";

runner::Options no_input()
{
    runner::Options options;
    options.input = runner::Input::null;
    return options;
}

// When a line may arrive, in seconds from the start.
struct Window {
    std::string text;
    double earliest;
    double latest;
};

struct Demo {
    const char* name;
    const char* path;
    std::vector<Window> windows;
    // Pairs (first, second): first must come before second.
    std::vector<std::pair<std::string, std::string>> order;
};

// The position of each line, or fails if the four lines are not there once
// each.
std::map<std::string, std::size_t> positions(const std::vector<Line>& lines)
{
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < lines.size(); i++) {
        EXPECT_TRUE(lines[i].complete) << "unterminated line '" << lines[i].text << "'";
        EXPECT_TRUE(at.emplace(lines[i].text, i).second) << "'" << lines[i].text << "' twice";
    }
    EXPECT_EQ(lines.size(), 4U);
    for (const std::string& t : {a_before, a_after, b_before, b_after})
        EXPECT_EQ(at.count(t), 1U) << "no '" << t << "'";
    return at;
}

class OneRun : public testing::TestWithParam<Demo> {};

TEST_P(OneRun, PrintsItsFourLinesInOrderAndOnTime)
{
    const Demo& d = GetParam();
    const auto begun = runner::Clock::now();
    Process p({d.path}, no_input());
    EXPECT_EQ(p.wait(after(10)), exited(0));
    ASSERT_TRUE(p.out().wait_closed(after(5)));
    const auto lines = p.out().lines();
    auto at = positions(lines);
    if (testing::Test::HasFailure())
        return;
    for (const auto& [first, second] : d.order)
        EXPECT_LT(at[first], at[second]) << "'" << second << "' came before '" << first << "'";
    for (const Window& w : d.windows) {
        const double t = runner::seconds(begun, lines[at[w.text]].at);
        EXPECT_GE(t, w.earliest) << "'" << w.text << "'";
        EXPECT_LE(t, w.latest) << "'" << w.text << "'";
    }
    EXPECT_TRUE(p.err().lines().empty());
}

// Generous margins: a loaded machine delays a line, it never hastens one.
INSTANTIATE_TEST_SUITE_P(
    Demos, OneRun,
    testing::Values(
        Demo{"Baton",
             BATON_PATH,
             {{a_before, 0.0, 0.7}, {b_before, 0.9, 2.5}, {a_after, 0.9, 2.5}, {b_after, 0.9, 2.5}},
             {{a_before, b_before}, {b_before, a_after}, {b_before, b_after}}},
        Demo{"Tandem",
             TANDEM_PATH,
             {{b_before, 0.0, 0.7}, {a_before, 0.9, 2.0}, {a_after, 1.9, 3.5}, {b_after, 1.9, 3.5}},
             {{b_before, a_before}, {a_before, a_after}, {a_before, b_after}}}),
    [](const testing::TestParamInfo<Demo>& i) { return i.param.name; });

struct Guarantee {
    const char* name;
    const char* path;
    // Lines that must all come before each of the `held` lines.
    std::vector<std::string> reached;
    std::vector<std::string> held;
    // Distinct orders of the four lines the shortened pauses must bring
    // out, or the runs proved nothing beyond the fixed schedule. In baton a
    // missing wait shows in every run; in tandem only when B is the later.
    std::size_t min_orders;
};

class ManyRuns : public testing::TestWithParam<Guarantee> {};

TEST_P(ManyRuns, NoRunBreaksTheGuarantee)
{
    constexpr int runs = 50;
    const Guarantee& g = GetParam();
    // The shim goes into the program only; a sanitizer runtime would
    // otherwise insist on coming first among the preloaded libraries.
    const std::vector<std::string> argv = {"/usr/bin/env", "LD_PRELOAD=" RANDOM_SLEEP_PATH,
                                           "ASAN_OPTIONS=verify_asan_link_order=0:halt_on_error=1",
                                           g.path};
    std::vector<std::unique_ptr<Process>> all;
    all.reserve(runs);
    for (int i = 0; i < runs; i++)
        all.push_back(std::make_unique<Process>(argv, no_input()));

    std::map<std::string, int> orders;  // each observed order of the four lines, counted
    int broken = 0;
    for (int i = 0; i < runs; i++) {
        Process& p = *all[i];
        ASSERT_EQ(p.wait(after(30)), exited(0)) << "run " << i;
        ASSERT_TRUE(p.out().wait_closed(after(5)));
        const auto lines = p.out().lines();
        auto at = positions(lines);
        if (testing::Test::HasFailure())
            return;
        static const std::map<std::string, std::string> label = {
            {a_before, "A<"}, {a_after, "A>"}, {b_before, "B<"}, {b_after, "B>"}};
        std::string order;
        for (const Line& l : lines)
            order += label.at(l.text) + " ";
        orders[order]++;
        for (const std::string& h : g.held) {
            for (const std::string& r : g.reached)
                broken += at[h] < at[r] ? 1 : 0;
        }
    }
    std::string seen;
    for (const auto& [order, n] : orders)
        seen += "  " + order + "x" + std::to_string(n) + "\n";
    EXPECT_EQ(broken, 0) << "orders seen (A< is A's before-line, A> its after-line):\n" << seen;
    EXPECT_GE(orders.size(), g.min_orders) << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Demos, ManyRuns,
    testing::Values(Guarantee{"Baton", BATON_PATH, {b_before}, {a_after}, 1},
                    Guarantee{"Tandem", TANDEM_PATH, {a_before, b_before}, {a_after, b_after}, 2}),
    [](const testing::TestParamInfo<Guarantee>& i) { return i.param.name; });

}  // namespace
