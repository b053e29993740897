// conveyor end to end, at the tests' pace, through the process runner. The
// checks read the narration as a record of the monitor's work: a producer's
// k-th "PROD" line comes after its (k-1)-th insert returned, and a consumer's
// extract comes after its "CONS" line, so counting lines bounds how many
// items have gone in and out at each point of the stream. The programs' times
// below are in their own seconds: a worker pauses two after each item.
#include "narration.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using narration::cons;
using narration::counts;
using narration::fermo;
using narration::held_at_least;
using narration::prod;
using narration::producers;
using narration::start_cmd;
using narration::start_done;
using runner::after;
using runner::Clock;
using runner::exited;
using runner::Input;
using runner::Line;
using runner::Process;
using runner::texts;
using support::pace;
using support::within;
using namespace std::chrono_literals;
using namespace std::string_literals;

std::optional<std::size_t> find(const std::vector<Line>& lines, std::string_view text,
                                std::size_t from = 0)
{
    for (std::size_t i = from; i < lines.size(); i++) {
        if (lines[i].text == text)
            return i;
    }
    return std::nullopt;
}

// Every line is one of the program's own, whole, and the prompt comes first
// and only once: nothing was torn, merged or flushed twice. And the
// monitor's bound held at every point.
void expect_whole_lines_within_capacity(const std::vector<Line>& lines)
{
    for (const Line& l : lines)
        EXPECT_TRUE(l.complete) << "unterminated line: '" << l.text << "'";
    EXPECT_EQ(narration::whole_lines(texts(lines)), std::nullopt);
    EXPECT_EQ(narration::capacity_bound(texts(lines)), std::nullopt);
}

// Waits until nothing has been printed for the given time of the program's:
// longer than a worker's pause, it means every worker waits.
bool wait_quiet(Process& p, std::chrono::duration<double> quiet, Clock::time_point deadline)
{
    return runner::poll_until(
        [&] {
            const auto lines = p.out().lines();
            return !lines.empty() && Clock::now() - lines.back().at > pace(quiet);
        },
        deadline);
}

Process start_conveyor()
{
    return Process({CONVEYOR_PATH}, support::paced(runner::Options{}));
}

// Runs conveyor until the buffer is full enough for a stop to leave items
// to drain.
void wait_until_held(Process& p)
{
    ASSERT_TRUE(p.out().wait_until(
        [](const std::vector<Line>& l) { return narration::full_enough_to_stop(texts(l)); },
        within(40s)))
        << "the buffer never filled";
}

void quit(Process& p)
{
    ASSERT_TRUE(p.running()) << "conveyor ended on its own";
    p.write("q");
    EXPECT_EQ(p.wait(after(5s)), exited(255));
}

TEST(Conveyor, PromptThenSixWorkersThenSteadyStateWithinCapacity)
{
    Process p = start_conveyor();
    ASSERT_TRUE(p.out().wait_lines(7, after(3s))) << "the six workers did not start at once";
    auto lines = p.out().lines();
    EXPECT_EQ(lines[0].text, narration::prompt);
    const narration::Counts first = counts(texts(lines), 7);
    EXPECT_EQ(first.prod, 4);
    EXPECT_EQ(first.cons, 2);
    // At once: well within a worker's pause, had they been started one a pause.
    EXPECT_LT(lines[6].at - lines[0].at, pace(2s) + support::late)
        << "the six workers did not start at once";

    // Bytes that are no command, the capitals of the commands among them,
    // change nothing.
    ASSERT_TRUE(p.write("x\nS B Q\t0 ?\r\x01\x7f\xff\0\n"s));
    const std::size_t after_junk = p.out().lines().size();

    ASSERT_TRUE(p.out().wait_until(
        [](const std::vector<Line>& l) { return counts(texts(l), l.size()).cons >= 12; },
        within(25s)));
    lines = p.out().lines();
    expect_whole_lines_within_capacity(lines);
    EXPECT_FALSE(find(lines, fermo) || find(lines, start_cmd) || find(lines, start_done));
    EXPECT_GE(counts(texts(lines), lines.size()).prod - counts(texts(lines), after_junk).prod, 4)
        << "the producers stopped after bytes that are no command";
    // Production runs at twice the pace of consumption: the producers must
    // have run into the full buffer.
    int most_held = 0;
    for (std::size_t i = 1; i <= lines.size(); i++)
        most_held = std::max(most_held, held_at_least(texts(lines), i));
    EXPECT_GE(most_held, 3);
    quit(p);
}

TEST(Conveyor, StopHoldsProducersAndConsumersDrainThenFallSilent)
{
    Process p = start_conveyor();
    wait_until_held(p);
    p.write("s\n");
    ASSERT_TRUE(p.out().wait_line(fermo, after(3s)));
    const auto lines_at_stop = p.out().lines();
    const std::size_t f = *find(lines_at_stop, fermo);
    const Clock::time_point stopped = lines_at_stop[f].at;

    // While items are held a consumer prints every two seconds; three
    // seconds of quiet mean both wait on an empty buffer and every producer
    // is held. Five items at most, two consumers: quiet well within ten.
    ASSERT_TRUE(wait_quiet(p, 3s, within(14s))) << "the buffer never fell silent";
    const auto lines = p.out().lines();
    expect_whole_lines_within_capacity(lines);
    int late_prod = 0;
    for (const Line& l : lines) {
        // Each producer sleeping at the stop prints one more line, within two
        // seconds; one that printed in the instant before the stop took hold
        // prints its one more line two seconds later.
        if (l.text == prod && l.at - stopped > pace(1s))
            late_prod++;
        EXPECT_LT(l.at - stopped, pace(10s) + support::late)
            << "'" << l.text << "' while the buffer should be stopped and drained";
    }
    EXPECT_LE(late_prod, producers) << "a producer went on past the stop";
    // Every item held at the stop came out: the last lines are the
    // consumers' lines for the extracts that then found the buffer empty.
    EXPECT_GE(counts(texts(lines), lines.size()).cons - counts(texts(lines), f).cons,
              held_at_least(texts(lines), f))
        << "the consumers fell silent with items left";
    quit(p);
}

struct StopStart {
    const char* name;
    bool together;  // "sb" on one line, or "b" sent once "s" has been shown
};

void PrintTo(const StopStart& s, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << s.name;
}

class StopThenStart : public testing::TestWithParam<StopStart> {};

TEST_P(StopThenStart, StartCompletesOnlyAfterTheDrainAndProducersResume)
{
    Process p = start_conveyor();
    wait_until_held(p);
    Clock::time_point b_sent;
    if (GetParam().together) {
        b_sent = Clock::now();
        p.write("sb\n");
    } else {
        p.write("s\n");
        ASSERT_TRUE(p.out().wait_line(fermo, after(3s)));
        b_sent = Clock::now();
        p.write("b\n");
    }
    ASSERT_TRUE(p.out().wait_line(start_done, within(20s))) << "start never completed";
    const auto resumed = [](const std::vector<Line>& l) {
        return narration::prod_after(texts(l), *find(l, start_done));
    };
    EXPECT_TRUE(
        p.out().wait_until([&](const auto& l) { return resumed(l) >= producers; }, within(4.5s)))
        << "not every producer resumed after the start";
    const auto lines = p.out().lines();
    expect_whole_lines_within_capacity(lines);
    EXPECT_EQ(narration::drained_before_start(texts(lines)), std::nullopt);

    const std::size_t f = *find(lines, fermo);
    const auto s = find(lines, start_cmd, f);
    ASSERT_TRUE(s) << "no 'Start command! ' after 'fermo command! '";
    const std::size_t d = *find(lines, start_done, *s);
    EXPECT_LT(lines[*s].at - b_sent, pace(2s) + support::late)
        << "'Start command! ' was not at once";
    EXPECT_GE(held_at_least(texts(lines), f), 1)
        << "nothing was held at the stop: the case is void";
    for (std::size_t i = d, n = 0; i < lines.size() && n < producers; i++) {
        if (lines[i].text == prod) {
            EXPECT_LT(lines[i].at - lines[d].at, pace(2.5s) + support::late)
                << "a producer resumed late";
            n++;
        }
    }
    quit(p);
}

INSTANTIATE_TEST_SUITE_P(Commands, StopThenStart,
                         testing::Values(StopStart{"SeparateLines", false},
                                         StopStart{"OneLine", true}),
                         [](const testing::TestParamInfo<StopStart>& i) { return i.param.name; });

TEST(Conveyor, StartOnARunningBufferCompletesAtOnce)
{
    Process p = start_conveyor();
    ASSERT_TRUE(p.out().wait_until(
        [](const std::vector<Line>& l) { return counts(texts(l), l.size()).cons >= 4; },
        within(10s)));
    const Clock::time_point sent = Clock::now();
    p.write("b\n");
    ASSERT_TRUE(p.out().wait_line(start_done, after(5s)));
    const auto lines = p.out().lines();
    expect_whole_lines_within_capacity(lines);
    const std::size_t s = *find(lines, start_cmd);
    const std::size_t d = *find(lines, start_done);
    EXPECT_LT(s, d);
    EXPECT_LT(lines[d].at - sent, pace(2s) + support::late)
        << "start on a running buffer waited for a worker";
    quit(p);
}

// "q" ends the program with 255 wherever its threads are: sleeping, printing,
// waiting in a full insert, or, after an "s", waiting in a stopped insert and
// an empty extract.
TEST(Conveyor, QuitAtRandomMomentsEndsWith255AndLeavesWholeLines)
{
    constexpr int runs = 40;
    std::mt19937 random(20261222);
    std::uniform_real_distribution<double> moment(0.0, 4.5);  // the programs' seconds
    struct Run {
        std::unique_ptr<Process> process;
        double stop_at;  // negative: no "s"
        double quit_at;
    };
    std::vector<Run> all;
    for (int i = 0; i < runs; i++) {
        const double q = moment(random);
        const double s = i % 2 == 0 ? -1.0 : q * moment(random) / 4.5;
        all.push_back({std::make_unique<Process>(std::vector<std::string>{CONVEYOR_PATH},
                                                 support::paced(runner::Options{})),
                       s, q});
    }
    const Clock::time_point begun = Clock::now();
    struct Key {
        double at;
        int run;
        const char* key;
    };
    std::vector<Key> keys;
    for (int i = 0; i < runs; i++) {
        if (all[i].stop_at >= 0)
            keys.push_back({all[i].stop_at, i, "s"});
        keys.push_back({all[i].quit_at, i, "q"});
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.at < b.at; });
    for (const Key& k : keys) {
        std::this_thread::sleep_until(begun + pace(std::chrono::duration<double>(k.at)));
        all[k.run].process->write(k.key);
    }
    for (int i = 0; i < runs; i++) {
        Process& p = *all[i].process;
        EXPECT_EQ(p.wait(after(10s)), exited(255))
            << "run " << i << ", q at " << all[i].quit_at << " s";
        ASSERT_TRUE(p.out().wait_closed(after(5s)));
        expect_whole_lines_within_capacity(p.out().lines());
        EXPECT_TRUE(p.err().lines().empty());
        // "q" ends by _Exit, past libfaketime's own clean-up.
        EXPECT_EQ(support::shared_clock_files(p.pid()), std::vector<std::string>{}) << "run " << i;
    }
}

struct Ending {
    const char* name;
    Input input;
    const char* typed;                       // written before standard input is closed
    std::vector<std::string_view> commands;  // the command lines expected, in order
};

void PrintTo(const Ending& e, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << e.name << " (typed '" << e.typed << "')";
}

class EndOfInput : public testing::TestWithParam<Ending> {};

TEST_P(EndOfInput, EndsWithStatusZeroAfterWhatWasTyped)
{
    const Ending& e = GetParam();
    runner::Options options;
    options.input = e.input;
    Process p({CONVEYOR_PATH}, support::paced(options));
    if (e.input == Input::pipe) {
        ASSERT_TRUE(p.write(e.typed));
        p.close_stdin();
    }
    // "b" after "s" waits for the drain, five items at most.
    EXPECT_EQ(p.wait(e.commands.empty() ? after(3s) : within(15s)), exited(0));
    ASSERT_TRUE(p.out().wait_closed(after(5s)));
    const auto lines = p.out().lines();
    expect_whole_lines_within_capacity(lines);
    std::vector<std::string> commands;
    for (const Line& l : lines) {
        if (l.text == fermo || l.text == start_cmd || l.text == start_done)
            commands.push_back(l.text);
    }
    EXPECT_EQ(commands, std::vector<std::string>(e.commands.begin(), e.commands.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, EndOfInput,
    testing::Values(Ending{"Nothing", Input::pipe, "", {}}, Ending{"DevNull", Input::null, "", {}},
                    Ending{"NoCommand", Input::pipe, "x\nQ", {}},
                    Ending{"StopThenStart", Input::pipe, "sb", {fermo, start_cmd, start_done}}),
    [](const testing::TestParamInfo<Ending>& i) { return i.param.name; });

struct ReadFailure {
    const char* name;
    Input input;
    const char* report;
};

void PrintTo(const ReadFailure& f, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << f.name;
}

class ReadError : public testing::TestWithParam<ReadFailure> {};

// A standard input that cannot be read is no end of input: the failure is
// reported and the run ends with 255.
TEST_P(ReadError, IsReportedAndEndsWith255)
{
    const ReadFailure& f = GetParam();
    runner::Options options;
    options.input = f.input;
    Process p({CONVEYOR_PATH}, support::paced(options));
    EXPECT_EQ(p.wait(after(3s)), exited(255));
    ASSERT_TRUE(p.err().wait_closed(after(5s)));
    EXPECT_EQ(texts(p.err().lines()), std::vector<std::string>{f.report});
}

INSTANTIATE_TEST_SUITE_P(Inputs, ReadError,
                         testing::Values(ReadFailure{"WriteOnly", Input::unreadable,
                                                     "Error in read: Bad file descriptor"},
                                         ReadFailure{"Directory", Input::directory,
                                                     "Error in read: Is a directory"}),
                         [](const testing::TestParamInfo<ReadFailure>& i) { return i.param.name; });

}  // namespace
