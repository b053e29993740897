// conveyor end to end, in real seconds, through the process runner. The
// checks read the narration as a record of the monitor's work: a producer's
// k-th "PROD" line comes after its (k-1)-th insert returned, and a consumer's
// extract comes after its "CONS" line, so counting lines bounds how many
// items have gone in and out at each point of the stream.
#include "process_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using runner::after;
using runner::Clock;
using runner::exited;
using runner::Input;
using runner::Line;
using runner::Process;
using namespace std::string_literals;

const std::string prompt = "Press 's' for fermo, 'b' for start, 'q' to exit";
const std::string prod = "PROD: inserting!";
const std::string cons = "CONS: extracting!";
const std::string fermo = "fermo command! ";
const std::string start_cmd = "Start command! ";
const std::string start_done = "Start command completed! ";

constexpr int producers = 4;
constexpr int capacity = 5;

struct Counts {
    int prod = 0;
    int cons = 0;
};

// The producer and consumer lines among the first `end` lines.
Counts counts(const std::vector<Line>& lines, std::size_t end)
{
    Counts c;
    for (std::size_t i = 0; i < end && i < lines.size(); i++) {
        c.prod += lines[i].text == prod ? 1 : 0;
        c.cons += lines[i].text == cons ? 1 : 0;
    }
    return c;
}

// A lower bound on the items held after the first `end` lines: at least
// prod - 4 inserts have returned, at most cons extracts have begun.
int held_at_least(const std::vector<Line>& lines, std::size_t end)
{
    const Counts c = counts(lines, end);
    return c.prod - producers - c.cons;
}

std::optional<std::size_t> find(const std::vector<Line>& lines, const std::string& text,
                                std::size_t from = 0)
{
    for (std::size_t i = from; i < lines.size(); i++) {
        if (lines[i].text == text)
            return i;
    }
    return std::nullopt;
}

// Every line is one of the program's own, whole, and the prompt comes first
// and only once: nothing was torn, merged or flushed twice.
void expect_whole_lines(const std::vector<Line>& lines)
{
    static const std::set<std::string> known = {prompt, prod, cons, fermo, start_cmd, start_done};
    ASSERT_FALSE(lines.empty()) << "no output at all";
    EXPECT_EQ(lines.front().text, prompt);
    EXPECT_EQ(runner::count(lines, prompt), 1U);
    for (const Line& l : lines) {
        EXPECT_TRUE(l.complete) << "unterminated line: '" << l.text << "'";
        EXPECT_TRUE(known.count(l.text) == 1) << "torn or unknown line: '" << l.text << "'";
    }
}

// The monitor's bound, at every point of the stream: an insert returns only
// into a free slot, so (prod - 4) <= inserts <= 5 + extracts <= 5 + cons.
void expect_within_capacity(const std::vector<Line>& lines)
{
    Counts c;
    for (std::size_t i = 0; i < lines.size(); i++) {
        c.prod += lines[i].text == prod ? 1 : 0;
        c.cons += lines[i].text == cons ? 1 : 0;
        ASSERT_LE(c.prod, producers + capacity + c.cons)
            << "line " << i << ": more items went in than the buffer holds";
    }
}

// Runs conveyor until the stream shows at least three items held, so that a
// stop leaves items to drain.
void wait_until_held(Process& p)
{
    ASSERT_TRUE(p.out().wait_until(
        [](const std::vector<Line>& l) { return held_at_least(l, l.size()) >= 3; }, after(20)))
        << "the buffer never filled";
}

// Lets the program run on for a while; the condition never holds.
void run_until(Process& p, Clock::time_point until)
{
    p.out().wait_until([](const std::vector<Line>&) { return false; }, until);
}

void quit(Process& p)
{
    ASSERT_TRUE(p.running()) << "conveyor ended on its own";
    p.write("q");
    EXPECT_EQ(p.wait(after(5)), exited(255));
}

TEST(Conveyor, PromptThenSixWorkersThenSteadyStateWithinCapacity)
{
    Process p({CONVEYOR_PATH});
    ASSERT_TRUE(p.out().wait_lines(7, after(3))) << "the six workers did not start at once";
    auto lines = p.out().lines();
    EXPECT_EQ(lines[0].text, prompt);
    const Counts first = counts(lines, 7);
    EXPECT_EQ(first.prod, 4);
    EXPECT_EQ(first.cons, 2);
    EXPECT_LT(runner::seconds(lines[0].at, lines[6].at), 1.0);

    // Bytes that are no command, the capitals of the commands among them,
    // change nothing.
    ASSERT_TRUE(p.write("x\nS B Q\t0 ?\r\x01\x7f\xff\0\n"s));
    const std::size_t after_junk = p.out().lines().size();

    ASSERT_TRUE(p.out().wait_until(
        [](const std::vector<Line>& l) { return counts(l, l.size()).cons >= 12; }, after(25)));
    lines = p.out().lines();
    expect_whole_lines(lines);
    expect_within_capacity(lines);
    EXPECT_FALSE(find(lines, fermo) || find(lines, start_cmd) || find(lines, start_done));
    EXPECT_GE(counts(lines, lines.size()).prod - counts(lines, after_junk).prod, 4)
        << "the producers stopped after bytes that are no command";
    // Production runs at twice the pace of consumption: the producers must
    // have run into the full buffer.
    int most_held = 0;
    for (std::size_t i = 1; i <= lines.size(); i++)
        most_held = std::max(most_held, held_at_least(lines, i));
    EXPECT_GE(most_held, 3);
    quit(p);
}

TEST(Conveyor, StopHoldsProducersAndConsumersDrainThenFallSilent)
{
    Process p({CONVEYOR_PATH});
    wait_until_held(p);
    p.write("s\n");
    ASSERT_TRUE(p.out().wait_line(fermo, after(3)));
    const auto lines_at_stop = p.out().lines();
    const Clock::time_point stopped = lines_at_stop[*find(lines_at_stop, fermo)].at;

    run_until(p, stopped + std::chrono::seconds(14));
    const auto lines = p.out().lines();
    expect_whole_lines(lines);
    expect_within_capacity(lines);
    int late_prod = 0;
    for (const Line& l : lines) {
        // Each producer sleeping at the stop prints one more line, within two
        // seconds; one that printed in the instant before the stop took hold
        // prints its one more line two seconds later.
        if (l.text == prod && runner::seconds(stopped, l.at) > 1.0)
            late_prod++;
        // Five held items at most, two consumers extracting every two seconds:
        // all is quiet well before ten seconds.
        EXPECT_LT(runner::seconds(stopped, l.at), 10.0)
            << "'" << l.text << "' while the buffer should be stopped and drained";
    }
    EXPECT_LE(late_prod, producers) << "a producer went on past the stop";
    quit(p);
}

struct StopStart {
    const char* name;
    bool together;  // "sb" on one line, or "b" sent once "s" has been shown
};

class StopThenStart : public testing::TestWithParam<StopStart> {};

TEST_P(StopThenStart, StartCompletesOnlyAfterTheDrainAndProducersResume)
{
    Process p({CONVEYOR_PATH});
    wait_until_held(p);
    Clock::time_point b_sent;
    if (GetParam().together) {
        b_sent = Clock::now();
        p.write("sb\n");
    } else {
        p.write("s\n");
        ASSERT_TRUE(p.out().wait_line(fermo, after(3)));
        b_sent = Clock::now();
        p.write("b\n");
    }
    ASSERT_TRUE(p.out().wait_line(start_done, after(20))) << "start never completed";
    const Clock::time_point done_seen = Clock::now();
    run_until(p, done_seen + std::chrono::seconds(5));
    const auto lines = p.out().lines();
    expect_whole_lines(lines);
    expect_within_capacity(lines);

    const std::size_t f = *find(lines, fermo);
    const auto s = find(lines, start_cmd, f);
    ASSERT_TRUE(s) << "no 'Start command! ' after 'fermo command! '";
    const std::size_t d = *find(lines, start_done, *s);
    EXPECT_LT(runner::seconds(b_sent, lines[*s].at), 1.0) << "'Start command! ' was not at once";

    // At the stop at least prod(f) - 4 items had gone in, and start returns
    // only when all of them have come out again, each after its own CONS line.
    EXPECT_GE(counts(lines, d).cons, counts(lines, f).prod - producers)
        << "start completed before the consumers had drained the buffer";
    EXPECT_GE(held_at_least(lines, f), 1) << "nothing was held at the stop: the case is void";

    // Woken at the start, every producer inserts, sleeps two seconds and
    // prints again.
    int resumed = 0;
    for (std::size_t i = d; i < lines.size(); i++)
        resumed += lines[i].text == prod && runner::seconds(lines[d].at, lines[i].at) < 4.5 ? 1 : 0;
    EXPECT_GE(resumed, producers) << "not every producer resumed after the start";
    quit(p);
}

INSTANTIATE_TEST_SUITE_P(Commands, StopThenStart,
                         testing::Values(StopStart{"SeparateLines", false},
                                         StopStart{"OneLine", true}),
                         [](const testing::TestParamInfo<StopStart>& i) { return i.param.name; });

TEST(Conveyor, StartOnARunningBufferCompletesAtOnce)
{
    Process p({CONVEYOR_PATH});
    ASSERT_TRUE(p.out().wait_until(
        [](const std::vector<Line>& l) { return counts(l, l.size()).cons >= 4; }, after(10)));
    const Clock::time_point sent = Clock::now();
    p.write("b\n");
    ASSERT_TRUE(p.out().wait_line(start_done, after(5)));
    const auto lines = p.out().lines();
    expect_whole_lines(lines);
    const std::size_t s = *find(lines, start_cmd);
    const std::size_t d = *find(lines, start_done);
    EXPECT_LT(s, d);
    EXPECT_LT(runner::seconds(sent, lines[d].at), 1.0) << "start on a running buffer waited";
    quit(p);
}

// "q" ends the program with 255 wherever its threads are: sleeping, printing,
// waiting in a full insert, or, after an "s", waiting in a stopped insert and
// an empty extract.
TEST(Conveyor, QuitAtRandomMomentsEndsWith255AndLeavesWholeLines)
{
    constexpr int runs = 40;
    std::mt19937 random(20261222);
    std::uniform_real_distribution<double> moment(0.0, 4.5);
    struct Run {
        std::unique_ptr<Process> process;
        double stop_at;  // negative: no "s"
        double quit_at;
    };
    std::vector<Run> all;
    for (int i = 0; i < runs; i++) {
        const double q = moment(random);
        const double s = i % 2 == 0 ? -1.0 : q * moment(random) / 4.5;
        all.push_back({std::make_unique<Process>(std::vector<std::string>{CONVEYOR_PATH}), s, q});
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
        std::this_thread::sleep_until(begun + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(k.at)));
        all[k.run].process->write(k.key);
    }
    for (int i = 0; i < runs; i++) {
        Process& p = *all[i].process;
        EXPECT_EQ(p.wait(begun + std::chrono::seconds(10)), exited(255))
            << "run " << i << ", q at " << all[i].quit_at << " s";
        ASSERT_TRUE(p.out().wait_closed(after(5)));
        expect_whole_lines(p.out().lines());
        EXPECT_TRUE(p.err().lines().empty());
    }
}

struct Ending {
    const char* name;
    Input input;
    const char* typed;                  // written before standard input is closed
    std::vector<std::string> commands;  // the command lines expected, in order
};

class EndOfInput : public testing::TestWithParam<Ending> {};

TEST_P(EndOfInput, EndsWithStatusZeroAfterWhatWasTyped)
{
    const Ending& e = GetParam();
    runner::Options options;
    options.input = e.input;
    Process p({CONVEYOR_PATH}, options);
    if (e.input == Input::pipe) {
        ASSERT_TRUE(p.write(e.typed));
        p.close_stdin();
    }
    // "b" after "s" waits for the drain, five items at most.
    EXPECT_EQ(p.wait(after(e.commands.empty() ? 3 : 15)), exited(0));
    ASSERT_TRUE(p.out().wait_closed(after(5)));
    const auto lines = p.out().lines();
    expect_whole_lines(lines);
    std::vector<std::string> commands;
    for (const Line& l : lines) {
        if (l.text == fermo || l.text == start_cmd || l.text == start_done)
            commands.push_back(l.text);
    }
    EXPECT_EQ(commands, e.commands);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, EndOfInput,
    testing::Values(Ending{"Nothing", Input::pipe, "", {}}, Ending{"DevNull", Input::null, "", {}},
                    Ending{"ReadError", Input::unreadable, "", {}},
                    Ending{"NoCommand", Input::pipe, "x\nQ", {}},
                    Ending{"StopThenStart", Input::pipe, "sb", {fermo, start_cmd, start_done}}),
    [](const testing::TestParamInfo<Ending>& i) { return i.param.name; });

}  // namespace
