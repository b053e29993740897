// baton and tandem end to end: the lines, their order and their timing in one
// run each, and the guarantee of each over many runs at once whose pauses a
// preloaded shim shortens at random, so that either thread may arrive first.
#include "narration.h"
#include "support.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

// When a line may arrive, in the programs' seconds. The earliest time counts
// from the program's start, before which no pause can have begun: a bound
// that holds however loaded the machine. The latest counts from the first
// line, which the thread that does not sleep first prints at once, so that
// it leaves out how long the program took to start.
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
        const auto at = lines[position(lines, w.text)].at;
        EXPECT_GE(at - begun, pace(w.earliest)) << "'" << w.text << "'";
        EXPECT_LE(at - lines.front().at, pace(w.latest) + support::late) << "'" << w.text << "'";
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

// What the random-sleep shim granted, read from its log: one entry a sleep.
struct Slept {
    std::string call;
    std::int64_t asked;  // nanoseconds
    std::int64_t granted;
};

// A log file of the shim's of its own for the test that runs, gone with it.
class SleepLog {
public:
    SleepLog()
    {
        // A parameterised test's name holds a slash.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        path_ = std::filesystem::temp_directory_path() /
                ("random-sleep-" + std::to_string(getpid()) + "-" + name);
        std::filesystem::remove(path_);
    }
    ~SleepLog() { std::filesystem::remove(path_); }
    SleepLog(const SleepLog&) = delete;
    SleepLog& operator=(const SleepLog&) = delete;
    SleepLog(SleepLog&&) = delete;
    SleepLog& operator=(SleepLog&&) = delete;

    // The shim preloaded, at the given pace, told to log here.
    std::vector<std::string> env(const runner::Pace& at) const
    {
        std::vector<std::string> env = at.env(RANDOM_SLEEP_PATH);
        env.push_back("RANDOM_SLEEP_LOG=" + path_.string());
        return env;
    }

    std::vector<Slept> entries() const
    {
        std::vector<Slept> all;
        std::ifstream f(path_);
        for (Slept s; f >> s.call >> s.asked >> s.granted;)
            all.push_back(s);
        return all;
    }

private:
    std::filesystem::path path_;
};

// Shortened as the shim promises: every sleep granted no more than it asked,
// and all of them together well under what they asked (half, on average).
void expect_shortened(const std::vector<Slept>& slept)
{
    std::int64_t asked = 0;
    std::int64_t granted = 0;
    for (const Slept& s : slept) {
        EXPECT_LE(s.granted, s.asked) << s.call;
        asked += s.asked;
        granted += s.granted;
    }
    EXPECT_LT(static_cast<double>(granted), 0.8 * static_cast<double>(asked))
        << "the pauses were not shortened";
}

struct Guarantee {
    const char* name;
    const char* path;
    Signal signal;
    // The pauses of one run: one of B's in baton, one each of A's and B's in
    // tandem. The shim's power is in shortening them: B then arrives at any
    // moment, A too in tandem, and each order of arrival gets its runs.
    std::size_t sleeps;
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
    const SleepLog log;
    runner::Options options = support::no_input();
    options.env = log.env(pace);
    std::vector<std::unique_ptr<Process>> all;
    all.reserve(runs);
    for (int i = 0; i < runs; i++)
        all.push_back(std::make_unique<Process>(std::vector<std::string>{g.path}, options));

    std::map<std::string, int> orders;  // each observed order of the four lines, counted
    int broken = 0;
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
                first_break = "run " + std::to_string(i) + ": " + problem->text;
        }
    }
    std::string seen;
    for (const auto& [order, n] : orders)
        seen += "  " + order + "x" + std::to_string(n) + "\n";
    EXPECT_EQ(broken, 0) << first_break << "\norders seen (A< is A's before-line, A> its "
                         << "after-line):\n"
                         << seen;
    // Every pause of every run went through the shim, and came out shorter:
    // a program sleeping some way the shim misses, or a shim that shortens
    // nothing, would leave the runs to the fixed schedule.
    const std::vector<Slept> slept = log.entries();
    EXPECT_EQ(slept.size(), runs * g.sleeps) << "pauses that escaped the shim";
    expect_shortened(slept);
}

INSTANTIATE_TEST_SUITE_P(Demos, ManyRuns,
                         testing::Values(Guarantee{"Baton", BATON_PATH, Signal::one_way, 1},
                                         Guarantee{"Tandem", TANDEM_PATH, Signal::rendezvous, 2}),
                         [](const testing::TestParamInfo<Guarantee>& i) { return i.param.name; });

// The shim shortens every way a program may sleep: sleeper sleeps sixteen
// times, the given way, and the shim must have caught each sleep by the call
// it was made with. libfaketime, sixteen times faster, only keeps it short.
struct Way {
    const char* name;  // as sleeper takes it
    const char* call;  // the call the shim sees
};

void PrintTo(const Way& w, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << w.name;
}

class RandomSleep : public testing::TestWithParam<Way> {};

TEST_P(RandomSleep, ShortensThisWayOfSleeping)
{
    const Way& w = GetParam();
    const auto fast = runner::faster(16);
    if (!fast)
        GTEST_SKIP() << "needs libfaketime, to make sixteen seconds of sleeping short";
    const SleepLog log;
    runner::Options options = support::no_input();
    options.env = log.env(*fast);
    Process p({SLEEPER_PATH, w.name}, options);
    EXPECT_EQ(p.wait(after(30s)), exited(0));
    const std::vector<Slept> slept = log.entries();
    ASSERT_EQ(slept.size(), 16U) << w.name << " escaped the shim";
    for (const Slept& s : slept)
        EXPECT_EQ(s.call, w.call);
    expect_shortened(slept);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RandomSleep,
    testing::Values(Way{"sleep_for", "nanosleep"}, Way{"nanosleep", "nanosleep"},
                    Way{"clock_nanosleep", "clock_nanosleep"},
                    Way{"clock_nanosleep_abs", "clock_nanosleep"}, Way{"sleep", "sleep"},
                    Way{"usleep", "usleep"}, Way{"poll", "poll"}),
    [](const testing::TestParamInfo<Way>& i) { return std::string(i.param.name); });

}  // namespace
