// The controlled scheduler on the programs' own code: the reduction keeps
// the search exhaustive, the right code keeps every guarantee within its
// bounds, every mistake it reaches is found at the smallest bounds its
// entry in mistakes/mistakes.cmake gives and not below, a counterexample
// names the program's source lines, and a learner can choose, undo and
// replay.
#include "command.h"
#include "explore.h"
#include "lines.h"
#include "process_runner.h"
#include "scheduler.h"
#include "support.h"
#include "workloads.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace sched;

const Subject& subject(std::string_view technique, std::string_view mistake = "")
{
    for (const Subject& s : subjects()) {
        if (s.technique == technique && s.mistake == mistake)
            return s;
    }
    ADD_FAILURE() << "no subject " << technique << " " << mistake;
    return subjects().front();
}

Setting words(const std::string& text)
{
    Setting s;
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        s[w.substr(0, w.find('='))] = w.substr(w.find('=') + 1);
    return s;
}

Workload workload(const Subject& s, const std::string& configuration)
{
    Made m = make_workload(s, words(configuration));
    EXPECT_TRUE(m.workload) << m.error;
    return std::move(*m.workload);
}

// The states in which no thread can move, as the search meets them: where
// each thread stands, the workload's state, and each process's lines.
std::set<std::string> ends(Workload w, Bounds b, bool reduce)
{
    std::set<std::string> seen;
    const auto at_end = w.at_end;
    w.at_end = [&seen, at_end, state = w.state, hash = w.hash](const Machine& m) {
        std::string s = state(m);
        if (hash) {
            // The workload's own records: the monitor's slots and the items
            // the checks hold, which the state shown leaves out.
            std::uint64_t h[2] = {0, 0};
            hash(m, h);
            s += " " + std::to_string(h[0]) + std::to_string(h[1]);
        }
        for (const auto& t : m.threads())
            s += "\n" + t->name + (t->state == State::ended ? " ended" : " at " + m.describe(*t));
        // Lines of different processes may come in either order: the
        // reduction takes such orders for one, as the checks do.
        for (std::size_t p = 0; p < m.threads().size(); p++) {
            for (const Line& l : m.lines()) {
                if (l.process == static_cast<int>(p))
                    s += "\n" + std::to_string(l.process) + ": " + l.text;
            }
        }
        seen.insert(s);
        return at_end(m);
    };
    Machine m;
    Search s;
    s.bounds = b;
    s.reduce = reduce;
    const Explored e = explore(m, w, s);
    EXPECT_TRUE(e.finished);
    EXPECT_FALSE(e.found) << e.found->violation.text;
    return seen;
}

// A schedule cut short at a state met before loses nothing: the reduced
// search ends in exactly the states the full one ends in.
TEST(Reduction, EndsInEveryStateTheFullSearchEndsIn)
{
    struct Case {
        const char* technique;
        const char* configuration;
        Bounds bounds;
        std::size_t ends;  // the distinct ends, to show the case has some to lose
    };
    const Case cases[] = {
        {"conveyor", "capacity=1 producers=2 items=1 consumers=1 keys=sb", {1, 1, 2000}, 2},
        {"conveyor", "capacity=2 producers=1 items=2 consumers=2 keys=bs", {1, 0, 2000}, 2},
        {"conveyor", "capacity=2 producers=2 items=1 consumers=1 keys=sb", {1, 1, 2000}, 2},
        {"baton", "", {3, 0, 2000}, 5},
        {"tandem", "", {3, 0, 2000}, 4},
        {"barrier", "", {0, 0, 2000}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.technique) + " " + c.configuration);
        const Workload w = workload(subject(c.technique), c.configuration);
        const auto full = ends(w, c.bounds, false);
        const auto reduced = ends(w, c.bounds, true);
        EXPECT_EQ(reduced, full);
        EXPECT_EQ(full.size(), c.ends);
    }
}

// The right code of each technique keeps every guarantee within bounds
// that every mistake of it needs (the goal configuration of the monitor
// is the benchmark's).
TEST(RightCode, KeepsEveryGuaranteeWithinItsBounds)
{
    struct Case {
        const char* technique;
        const char* configuration;
        Bounds bounds;
    };
    const Case cases[] = {
        {"conveyor", "capacity=2 producers=2 items=1 consumers=1 keys=sb", {2, 1, 2000}},
        {"conveyor", "capacity=1 producers=1 items=2 consumers=2 keys=bsb", {2, 1, 2000}},
        {"baton", "", {3, 1, 2000}},
        {"tandem", "", {3, 1, 2000}},
        {"barrier", "", {1, 0, 2000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.technique) + " " + c.configuration);
        Machine m;
        Search s;
        s.bounds = c.bounds;
        const Explored e = explore(m, workload(subject(c.technique), c.configuration), s);
        EXPECT_TRUE(e.finished);
        EXPECT_FALSE(e.found) << e.found->violation.text;
    }
}

// An earlier run's leftovers break the barrier, as the model's stories
// barrier.stale_arrival and barrier.stale_release tell.
TEST(RightCode, BarrierBreaksWithAMessageLeftInAQueue)
{
    for (const char* configuration : {"stale-arrivals=1", "stale-releases=1"}) {
        SCOPED_TRACE(configuration);
        Machine m;
        Search s;
        s.bounds = {0, 0, 2000};
        const Explored e = explore(m, workload(subject("barrier"), configuration), s);
        ASSERT_TRUE(e.found);
        EXPECT_EQ(e.found->violation.text,
                  "a client was past the barrier before the last one reached it");
    }
}

struct Entry {
    std::string guarantee;
    Bounds bounds;
    std::string configuration;
};

Entry entry(const Subject& s)
{
    Entry e;
    e.bounds = {0, 0, 2000};
    std::istringstream in{std::string(s.explore)};
    std::string w;
    while (in >> w) {
        const std::string key = w.substr(0, w.find('='));
        const std::string value = w.substr(w.find('=') + 1);
        if (key == "preemptions") {
            e.bounds.preemptions = std::stoi(value);
        } else if (key == "spurious") {
            e.bounds.spurious = std::stoi(value);
        } else {
            e.configuration += w + " ";
        }
    }
    return e;
}

std::optional<Counterexample> search(const Workload& w, Bounds b)
{
    Machine m;
    Search s;
    s.bounds = b;
    return explore(m, w, s).found;
}

// Every mistake the list gives an EXPLORE: found at those bounds, showing
// the kind of fault its SHOWS names, as the tour's runs show it, by a counterexample that runs
// again to the same end and whose steps are lines of the mistake's source; not found with one
// preemption or one spurious wake-up fewer; and the right code in the same configuration within the
// same bounds keeps every guarantee.
TEST(Mistakes, EachIsFoundAtTheSmallestBoundsItsEntryGives)
{
    int checked = 0;
    for (const Subject& s : subjects()) {
        if (s.mistake.empty())
            continue;
        checked++;
        SCOPED_TRACE(std::string(s.mistake));
        Entry e = entry(s);
        e.guarantee = s.shows;
        const Workload w = workload(s, e.configuration);
        const auto found = search(w, e.bounds);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->violation.guarantee, e.guarantee) << found->violation.text;
        for (const bool fewer_preemptions : {true, false}) {
            Bounds less = e.bounds;
            int& bound = fewer_preemptions ? less.preemptions : less.spurious;
            if (bound == 0)
                continue;
            bound--;
            const auto below = search(w, less);
            EXPECT_FALSE(below) << "found with " << less.preemptions << " preemption(s) and "
                                << less.spurious
                                << " spurious wake-up(s): " << below->violation.text;
        }
        EXPECT_FALSE(search(workload(subject(s.technique), e.configuration), e.bounds))
            << "the right code breaks a guarantee in the same configuration";

        Machine m;
        EXPECT_EQ(replay(m, w, e.bounds, found->choices), End::broken);
        EXPECT_EQ(m.violation()->text, found->violation.text);
        std::string mistaken = "mistakes/" + std::string(s.mistake) + "/";
        bool in_source = false;
        for (const Step& step : m.steps())
            in_source = in_source || where(step.site).find(mistaken) != std::string::npos;
        EXPECT_TRUE(in_source) << "no step at a line of the mistake's source";
    }
    EXPECT_GE(checked, 16);
}

int line_of(const std::string& file, const std::string& text)
{
    std::ifstream source(file);
    std::string line;
    int n = 0;
    while (std::getline(source, line)) {
        n++;
        if (line.find(text) != std::string::npos)
            return n;
    }
    return 0;
}

// The line of a call, as a counterexample shows it, is the program's own:
// baton's wait on sa, where baton.cpp makes it, and its first line, where
// baton.cpp says it (the puts inside say, in lib/program.h, passed over).
TEST(Lines, AStepShowsTheProgramsOwnLine)
{
    const int wait_line = line_of(SOURCE_DIR "/semaphores/baton.cpp", "sem_wait(&sa);");
    const int say_line =
        line_of(SOURCE_DIR "/semaphores/baton.cpp", "say(\"Thread A: before synchronization\")");
    ASSERT_GT(wait_line, 0);
    ASSERT_GT(say_line, 0);
    Machine m;
    const Workload w = workload(subject("baton"), "");
    // The schedule with no preemption: A runs first and waits.
    const Chooser first = [](Machine&, const std::vector<Choice>&) { return std::size_t{0}; };
    ASSERT_EQ(m.run(w, Bounds{0, 0, 2000}, first, true), End::done);
    int seen = 0;
    for (const Step& s : m.steps()) {
        if (s.kind == Kind::sem_wait) {
            EXPECT_EQ(where(s.site), "semaphores/baton.cpp:" + std::to_string(wait_line));
            seen++;
        }
        if (s.call == "prints \"Thread A: before synchronization\"") {
            EXPECT_EQ(where(s.site), "semaphores/baton.cpp:" + std::to_string(say_line));
            seen++;
        }
    }
    EXPECT_EQ(seen, 2);
}

// A mistake's counterexample runs the mistake's copy of the source; where
// the change keeps the count of lines, the copy's line numbers are the
// program's own: start_signal's signal is shown at the line where
// circular_array.cpp broadcasts.
TEST(Lines, AMistakesStepShowsTheLineItChanged)
{
    const int broadcast_line =
        line_of(SOURCE_DIR "/conveyor/circular_array.cpp", "pthread_cond_broadcast(&canInsert);");
    ASSERT_GT(broadcast_line, 0);
    const Subject& s = subject("conveyor", "start_signal");
    const Entry e = entry(s);
    const Workload w = workload(s, e.configuration);
    const auto found = search(w, e.bounds);
    ASSERT_TRUE(found);
    Machine m;
    ASSERT_EQ(replay(m, w, e.bounds, found->choices), End::broken);
    const std::string at = ":" + std::to_string(broadcast_line);
    int seen = 0;
    for (const Step& step : m.steps()) {
        const std::string shown = where(step.site);
        if (step.kind == Kind::signal &&
            shown.find("mistakes/start_signal/") != std::string::npos && shown.ends_with(at))
            seen++;
    }
    EXPECT_GE(seen, 1) << "no signal shown at circular_array.cpp" << at;
}

// n lines of one key each.
std::string lines(char key, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += std::string(1, key) + "\n";
    return s;
}

// The learner's loop, with a script for the learner.
std::string step(const std::vector<std::string>& args, const std::string& keys, int& status)
{
    const std::optional<Request> r = parse_request(args);
    EXPECT_TRUE(r);
    Made made = make_workload(*r->subject, r->setting);
    std::FILE* in = fmemopen(const_cast<char*>(keys.data()), keys.size(), "r");
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    status = step_command(*r, *made.workload, in, out);
    std::fclose(out);
    std::fclose(in);
    std::string s(text, size);
    std::free(text);
    return s;
}

// Baton stepped by hand: A goes first, prints and waits; B cannot be
// passed over for A, which can no longer move; an undo takes a step back
// and the same choice again goes the same way; the end says every
// guarantee held.
TEST(Step, TheLearnerChoosesUndoesAndFinishes)
{
    int status = -1;
    std::string keys = "1\n1\n1\nu\n";
    for (int i = 0; i < 30; i++)
        keys += "1\n";
    const std::string out = step({"--step", "baton"}, keys + "q\n", status);
    EXPECT_NE(out.find("Who may go next:"), std::string::npos);
    // Step 3 offered again after the undo at step 4.
    const std::size_t fourth = out.find("Step 4: choose");
    ASSERT_NE(fourth, std::string::npos);
    EXPECT_NE(out.find("Step 3: choose", fourth), std::string::npos);
    EXPECT_NE(out.find("sem_wait(sa)"), std::string::npos);
    EXPECT_NE(out.find("at semaphores/baton.cpp:"), std::string::npos);
    EXPECT_NE(out.find("Lines printed so far:\n  Thread A: before synchronization"),
              std::string::npos);
    EXPECT_NE(out.find("No thread can move any more, and every guarantee held."), std::string::npos)
        << out;
    EXPECT_EQ(status, 0);
}

// A mistake's counterexample replayed key by key ends on the guarantee it
// breaks, as --explore found it.
TEST(Step, ReplaysACounterexample)
{
    int status = -1;
    const std::string out =
        step({"--step", "--mistake", "baton_post_before_line", "--replay"}, lines('n', 40), status);
    EXPECT_NE(out.find("[the counterexample's next step: n]"), std::string::npos);
    EXPECT_NE(
        out.find("Your schedule breaks a guarantee: FAILS (semaphore_order): 'Thread A: after "
                 "synchronization' came before 'Thread B: before synchronization'"),
        std::string::npos)
        << out;
    EXPECT_EQ(status, 1);
}

// tandem with the waits first, stepped until nobody can move: the learner
// is told of the deadlock.
TEST(Step, TellsOfADeadlock)
{
    int status = -1;
    const std::string out = step({"--step", "--mistake", "wait_first"}, lines('1', 60), status);
    EXPECT_NE(out.find("FAILS (still_running): no thread can move"), std::string::npos) << out;
}

std::string command(const std::vector<std::string>& args, int& status)
{
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    status = explore_command(args, out);
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
}

// What --explore says: for the right code the count and the bounds, and
// for the barrier that its queues are modelled; for a mistake the
// counterexample's numbered steps, its failing guarantee, and the model's
// story.
TEST(Command, SaysWhatItExploredAndWhatBroke)
{
    int status = -1;
    std::string out = command({"--explore", "barrier", "--preemptions", "0"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("The message queues are modelled here"), std::string::npos);
    EXPECT_NE(out.find("Every schedule within these bounds kept every guarantee: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("with at most 0 preemptions and 1 spurious wake-up a schedule"),
              std::string::npos);

    out = command({"--explore", "conveyor", "--mistake", "stop_ignored"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("   1. main        starts in console"), std::string::npos) << out;
    EXPECT_NE(
        out.find("FAILS (stop_ignored): producer 1 inserted item 0 of producer 1 into a stopped "
                 "buffer"),
        std::string::npos);
    EXPECT_NE(out.find("The model's story of the same mistake (docs/models/"
                       "monitor.stop_ignored.txt)"),
              std::string::npos);

    out = command({"--explore", "baton", "--mistake", "stop_ignored"}, status);
    EXPECT_EQ(status, 2);
}

// The tour hands --explore and --step to the scheduler: what it runs, and
// what it refuses, with status 2 and a line that says why.
struct Call {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string said;  // in standard output for status 0, else in standard error
};

void PrintTo(const Call& c, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << c.name;
}

std::string joined(const std::vector<runner::Line>& lines)
{
    std::string all;
    for (const runner::Line& l : lines)
        all += l.text + "\n";
    return all;
}

class TourCalls : public testing::TestWithParam<Call> {};

TEST_P(TourCalls, EndWithTheirStatusAndSayWhy)
{
    using namespace std::chrono_literals;
    const Call& c = GetParam();
    std::vector<std::string> argv = {TOUR_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    runner::Process p(argv, support::no_input());
    EXPECT_EQ(p.wait(runner::after(60s)), runner::exited(c.status));
    runner::LineSink& said = c.status == 0 ? p.out() : p.err();
    ASSERT_TRUE(said.wait_closed(runner::after(5s)));
    EXPECT_NE(joined(said.lines()).find(c.said), std::string::npos) << joined(said.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, TourCalls,
    testing::Values(
        Call{"Tandem",
             {"--explore", "tandem"},
             0,
             "Every schedule within these bounds kept every guarantee: "},
        Call{"Mistake", {"--explore", "--mistake", "a_no_wait"}, 0, "FAILS (semaphore_order)"},
        Call{"NoTechnique", {"--explore"}, 2, "which technique?"},
        Call{"UnknownTechnique", {"--explore", "queue"}, 2, "no technique is called 'queue'"},
        Call{
            "UnknownMistake", {"--explore", "--mistake", "nope"}, 2, "no mistake is called 'nope'"},
        Call{"MistakeOfAnother",
             {"--explore", "baton", "--mistake", "insert_if"},
             2,
             "the mistake insert_if is made in conveyor, not baton"},
        Call{"BoundTooLarge",
             {"--explore", "baton", "--preemptions", "16"},
             2,
             "--preemptions takes a number from 0 to 15"},
        Call{"SpuriousNotANumber",
             {"--explore", "baton", "--spurious", "one"},
             2,
             "--spurious takes a number from 0 to 3"},
        Call{"UnknownSetting",
             {"--explore", "conveyor", "slots=2"},
             2,
             "conveyor takes capacity, producers, items, consumers and keys, not slots"},
        Call{"CapacityOutOfRange",
             {"--explore", "conveyor", "capacity=0"},
             2,
             "capacity takes a number from 1 to 5, not '0'"},
        Call{"KeysNotSOrB", {"--explore", "conveyor", "keys=sq"}, 2, "keys are up to four of s"},
        Call{"BatonTakesNone",
             {"--explore", "baton", "capacity=2"},
             2,
             "baton takes no configuration"},
        Call{"ReplayWithoutMistake",
             {"--step", "baton", "--replay"},
             2,
             "--replay replays a mistake's counterexample: give --mistake"},
        Call{"ValueMissing",
             {"--explore", "baton", "--preemptions"},
             2,
             "--preemptions needs a value"}));

}  // namespace
