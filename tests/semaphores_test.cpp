// baton and tandem end to end: the lines, their order and their timing in one
// run each, and the guarantee of each over many runs at once whose pauses a
// preloaded shim shortens at random, so that either thread may arrive first.
#include "narration.h"
#include "support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using narration::a_after;
using narration::a_before;
using narration::b_after;
using narration::b_before;
using narration::Signal;
using runner::after;
using runner::Clock;
using runner::exited;
using runner::Line;
using runner::Process;
using support::pace;
using support::paced;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// When a line may arrive, in the programs' seconds from the start.
struct Window {
    std::string_view text;
    Seconds earliest;
    Seconds latest;
};

struct Demo {
    const char* name;
    const char* path;
    Signal signal;
    std::vector<Window> windows;
};

void PrintTo(const Demo& d, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << d.name;
}

// The four lines, whole, or what is wrong with them.
std::vector<std::string> whole(const std::vector<Line>& lines)
{
    std::vector<std::string> texts;
    for (const Line& l : lines) {
        EXPECT_TRUE(l.complete) << "unterminated line '" << l.text << "'";
        texts.push_back(l.text);
    }
    return texts;
}

std::size_t position(const std::vector<Line>& lines, std::string_view text)
{
    std::size_t i = 0;
    while (i < lines.size() && lines[i].text != text)
        i++;
    return i;
}

class OneRun : public testing::TestWithParam<Demo> {};

TEST_P(OneRun, PrintsItsFourLinesInOrderAndOnTime)
{
    const Demo& d = GetParam();
    const auto begun = Clock::now();
    Process p({d.path}, paced());
    EXPECT_EQ(p.wait(after(10s)), exited(0));
    ASSERT_TRUE(p.out().wait_closed(after(5s)));
    const auto lines = p.out().lines();
    ASSERT_EQ(narration::semaphore_order(d.signal, whole(lines)), std::nullopt);
    // The windows also fix the order that the pauses make, beyond what the
    // technique guarantees.
    for (const Window& w : d.windows) {
        const auto t = lines[position(lines, w.text)].at - begun;
        EXPECT_GE(t, pace(w.earliest)) << "'" << w.text << "'";
        EXPECT_LE(t, pace(w.latest) + support::late) << "'" << w.text << "'";
    }
    EXPECT_TRUE(p.err().lines().empty());
}

// Each window opens a little before the pause that leads to its line ends:
// the earliest times are what the waits prove.
INSTANTIATE_TEST_SUITE_P(Demos, OneRun,
                         testing::Values(Demo{"Baton",
                                              BATON_PATH,
                                              Signal::one_way,
                                              {{a_before, 0s, 0.5s},
                                               {b_before, 0.95s, 1.5s},
                                               {a_after, 0.95s, 1.5s},
                                               {b_after, 0.95s, 1.5s}}},
                                         Demo{"Tandem",
                                              TANDEM_PATH,
                                              Signal::rendezvous,
                                              {{b_before, 0s, 0.5s},
                                               {a_before, 0.95s, 1.5s},
                                               {a_after, 1.95s, 2.5s},
                                               {b_after, 1.95s, 2.5s}}}),
                         [](const testing::TestParamInfo<Demo>& i) { return i.param.name; });

struct Guarantee {
    const char* name;
    const char* path;
    Signal signal;
    // From the first line to the last, unshortened: the pause every run
    // would take without the shim. The shim's power is in shortening it: B
    // then arrives at any moment, A's arrival too in tandem, and each order
    // of arrival gets its runs.
    Seconds span;
};

void PrintTo(const Guarantee& g, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << g.name;
}

class ManyRuns : public testing::TestWithParam<Guarantee> {};

TEST_P(ManyRuns, NoRunBreaksTheGuarantee)
{
    constexpr int runs = 50;
    const Guarantee& g = GetParam();
    runner::Options options = support::no_input();
    options.env = pace.env(RANDOM_SLEEP_PATH);
    std::vector<std::unique_ptr<Process>> all;
    all.reserve(runs);
    for (int i = 0; i < runs; i++)
        all.push_back(std::make_unique<Process>(std::vector<std::string>{g.path}, options));

    std::map<std::string, int> orders;  // each observed order of the four lines, counted
    int broken = 0;
    int short_runs = 0;  // runs whose pauses took under half their length
    std::string first_break;
    for (int i = 0; i < runs; i++) {
        Process& p = *all[i];
        ASSERT_EQ(p.wait(after(30s)), exited(0)) << "run " << i;
        ASSERT_TRUE(p.out().wait_closed(after(5s)));
        const auto lines = p.out().lines();
        ASSERT_EQ(lines.size(), 4U) << "run " << i;
        static const std::map<std::string_view, std::string> label = {
            {a_before, "A<"}, {a_after, "A>"}, {b_before, "B<"}, {b_after, "B>"}};
        std::string order;
        for (const Line& l : lines)
            order += label.at(l.text) + " ";
        orders[order]++;
        if (const auto problem = narration::semaphore_order(g.signal, whole(lines))) {
            if (broken++ == 0)
                first_break = "run " + std::to_string(i) + ": " + *problem;
        }
        short_runs += lines.back().at - lines.front().at < pace(g.span / 2) ? 1 : 0;
    }
    std::string seen;
    for (const auto& [order, n] : orders)
        seen += "  " + order + "x" + std::to_string(n) + "\n";
    EXPECT_EQ(broken, 0) << first_break << "\norders seen (A< is A's before-line, A> its "
                         << "after-line):\n"
                         << seen;
    // Half the runs, on average, take under half their pause: a shim that
    // shortened nothing, or a program sleeping some way it misses, leaves
    // none.
    EXPECT_GE(short_runs, runs / 5) << "the pauses were not shortened:\n" << seen;
}

INSTANTIATE_TEST_SUITE_P(Demos, ManyRuns,
                         testing::Values(Guarantee{"Baton", BATON_PATH, Signal::one_way, 1s},
                                         Guarantee{"Tandem", TANDEM_PATH, Signal::rendezvous, 2s}),
                         [](const testing::TestParamInfo<Guarantee>& i) { return i.param.name; });

// The shim shortens every way a program may sleep. sleeper sleeps sixteen
// seconds of its own time, one at a time, the given way; at sixteen times the
// pace that is a second unshortened, and half of it on average shortened.
class RandomSleep : public testing::TestWithParam<const char*> {};

TEST_P(RandomSleep, ShortensThisWayOfSleeping)
{
    const auto fast = runner::faster(16);
    if (!fast)
        GTEST_SKIP() << "needs libfaketime, to make a second of sleeping short";
    runner::Options options = support::no_input();
    options.env = fast->env(RANDOM_SLEEP_PATH);
    const auto begun = Clock::now();
    Process p({SLEEPER_PATH, GetParam()}, options);
    EXPECT_EQ(p.wait(after(10s)), exited(0));
    EXPECT_LT(Clock::now() - begun, 800ms) << GetParam() << " was not shortened";
}

INSTANTIATE_TEST_SUITE_P(Ways, RandomSleep,
                         testing::Values("sleep_for", "nanosleep", "clock_nanosleep",
                                         "clock_nanosleep_abs", "sleep", "usleep", "poll"));

}  // namespace
