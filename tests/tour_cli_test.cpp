// The tour as a user runs it: its arguments, where it looks for the programs,
// what it does with output it cannot write, and that a signal ends it
// without leaving a program behind.
#include "barrier.h"
#include "private_ipc_test.h"
#include "programs.h"
#include "support.h"
#include "system.h"

#ifdef TOUR_TRACED
#include "record.h"
#endif

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using runner::after;
using runner::Process;
using runner::Status;
using namespace std::chrono_literals;

std::string joined(const std::vector<runner::Line>& lines)
{
    std::string all;
    for (const runner::Line& l : lines)
        all += l.text + "\n";
    return all;
}

struct Call {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string in_stderr;
};

void PrintTo(const Call& c, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << c.name;
}

class Arguments : public testing::TestWithParam<Call> {};

TEST_P(Arguments, EndWithTheirStatusAndSayWhy)
{
    const Call& c = GetParam();
    std::vector<std::string> argv = {TOUR_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, support::no_input());
    EXPECT_EQ(p.wait(after(30s)), runner::exited(c.status));
    ASSERT_TRUE(p.err().wait_closed(after(5s)));
    EXPECT_NE(joined(p.err().lines()).find(c.in_stderr), std::string::npos)
        << joined(p.err().lines());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Arguments,
    testing::Values(
        Call{"OnlyWithoutName", {"--only"}, 2, "the scenarios are: baton tandem barrier conveyor"},
        Call{"OnlyUnknownName", {"--only", "nope"}, 2, "the scenarios are: baton tandem"},
        Call{"OnlyEmpty", {"--only", ""}, 2, "tour: --only needs a value, not an empty one"},
        Call{"OnlyUnknownAmongKnown",
             {"--only", "baton", "--only", "nope"},
             2,
             "no scenario is called 'nope'"},
        Call{"SvgEmpty", {"--svg", ""}, 2, "tour: --svg needs a value, not an empty one"},
        Call{"SvgTwice", {"--svg", "a", "--svg", "b"}, 2, "tour: --svg given twice"},
        Call{"LargeWithoutSvg", {"--large"}, 2, "tour: --large sizes the pictures' type"},
        Call{"MistakeLargeWithoutSvg",
             {"--mistake", "wait_first", "--large"},
             2,
             "tour: --large sizes the pictures' type"},
        Call{"TraceEmpty", {"--trace", ""}, 2, "tour: --trace needs a value, not an empty one"},
        Call{"FasterBelowOne", {"--faster", "0.5"}, 2, "--faster takes a number from 1 to 100"},
        // Beyond 100 the tour's own checks fail on correct programs.
        Call{
            "FasterAboveTheRange", {"--faster", "101"}, 2, "--faster takes a number from 1 to 100"},
        Call{"FasterThousand", {"--faster", "1000"}, 2, "--faster takes a number from 1 to 100"},
        Call{"FasterInfinite", {"--faster", "inf"}, 2, "--faster takes a number from 1 to 100"},
        Call{"FasterNotANumber", {"--faster", "nan"}, 2, "--faster takes a number from 1 to 100"},
        Call{"Unexpected", {"--what"}, 2, "unexpected argument '--what'"},
        // --mistake is read by the same rules.
        Call{
            "MistakeEmpty", {"--mistake", ""}, 2, "tour: --mistake needs a name, not an empty one"},
        Call{"MistakeTraceEmpty",
             {"--mistake", "wait_first", "--trace", ""},
             2,
             "tour: --trace needs a value, not an empty one"},
        Call{"MistakeFasterWithoutValue",
             {"--mistake", "wait_first", "--faster"},
             2,
             "tour: --faster needs a value"},
        Call{"MistakeWithOnly",
             {"--mistake", "wait_first", "--only", "tandem"},
             2,
             "--mistake takes a name, --svg FILE, --large, --faster N and --trace DIR, not "
             "'--only'"},
        Call{"MistakeUnknown", {"--mistake", "nope"}, 2, "no mistake is called 'nope'"},
        Call{"QueuesWithOnly", {"--queues", "--only", "baton"}, 2, "--queues takes --remove"},
        Call{"RemoveWithoutQueues", {"--remove"}, 2, "unexpected argument '--remove'"},
        Call{"LiveWithOnly",
             {"--live", "conveyor", "--only", "baton"},
             2,
             "--live takes a name, --faster N and --svg DIR, not '--only'"},
        Call{"LiveEmpty", {"--live", ""}, 2, "tour: --live needs a value, not an empty one"}),
    [](const testing::TestParamInfo<Call>& i) { return i.param.name; });

TEST(Output, ThatCannotBeWrittenIsAFailure)
{
    Process p({"/bin/sh", "-c", "exec \"$0\" --only baton > /dev/full", TOUR_PATH},
              support::no_input());
    EXPECT_EQ(p.wait(after(30s)), runner::exited(1));
    ASSERT_TRUE(p.err().wait_closed(after(5s)));
    EXPECT_NE(joined(p.err().lines()).find("tour: could not write its output: No space left"),
              std::string::npos)
        << joined(p.err().lines());
}

TEST(Programs, FoundBesideTheTourFirstAndReportedWithThePathsTried)
{
    const std::string dir = std::filesystem::temp_directory_path() / "tour-programs-XXXXXX";
    std::string made = dir;
    ASSERT_NE(mkdtemp(made.data()), nullptr);
    std::filesystem::copy_file(BATON_PATH, made + "/baton");
    tour::Programs built = tour::built_programs();
    built["client"] = "/nowhere/client";
    const tour::Lookup found = tour::find_programs(made, built);
    EXPECT_EQ(found.programs.at("baton"), made + "/baton");
    EXPECT_EQ(found.programs.at("tandem"), TANDEM_PATH);
    EXPECT_EQ(found.missing,
              std::vector<std::string>{"client: not at " + made + "/client nor /nowhere/client"});
    std::filesystem::remove_all(made);
}

// Gone, or a zombie no one has reaped yet.
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Every process below pid: its children, theirs, and so on.
std::set<pid_t> descendants_of(pid_t pid)
{
    std::set<pid_t> found;
    std::vector<pid_t> next = {pid};
    while (!next.empty()) {
        const pid_t p = next.back();
        next.pop_back();
        for (const pid_t c : runner::children_of(p)) {
            if (found.insert(c).second)
                next.push_back(c);
        }
    }
    return found;
}

// A fresh folder, removed when it goes.
class Scratch {
public:
    Scratch()
    {
        std::string made = (std::filesystem::temp_directory_path() / "tour-cli-XXXXXX").string();
        if (mkdtemp(made.data()) != nullptr)
            path_ = made;
    }
    ~Scratch()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Scratch(Scratch&&) = delete;
    Scratch& operator=(Scratch&&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct Ending {
    int signal;
    bool traced;  // the programs under their recorders, which start others
};

void PrintTo(const Ending& e, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << sigabbrev_np(e.signal) << (e.traced ? " traced" : "");
}

class Interrupt : public testing::TestWithParam<Ending> {};

// During the barrier, with a server and two clients blocked in their queues:
// the signal ends the tour, and every program it started ends with it, and
// traced, every recorder and every program below them. A SIGKILL stands for
// any end of the tour's own that it cannot clean up after.
TEST_P(Interrupt, EndsTheTourAndEveryProgramItStarted)
{
    const Ending& e = GetParam();
    Scratch folder;
    ASSERT_FALSE(folder.path().empty());
    std::vector<std::string> argv = {TOUR_PATH, "--only", "barrier"};
    if (e.traced)
        argv.insert(argv.end(), {"--trace", folder.path()});
    Process tour(argv, support::no_input());
    ASSERT_TRUE(tour.out().wait_until(
        [](const std::vector<runner::Line>& lines) {
            for (const runner::Line& l : lines) {
                if (l.text.find("client 2  Before") != std::string::npos)
                    return true;
            }
            return false;
        },
        after(20s)))
        << joined(tour.out().lines());
    const std::set<pid_t> programs = descendants_of(tour.pid());
    // Traced, each program runs below a guard, perf (where it may record)
    // and uftrace.
    ASSERT_GE(programs.size(), e.traced ? 3U * 3U : 3U)
        << "the server and two clients should be running";
    ASSERT_EQ(kill(tour.pid(), e.signal), 0);
    EXPECT_EQ(tour.wait(after(10s)), (Status{Status::signalled, e.signal}));
    for (const pid_t p : programs) {
        EXPECT_TRUE(runner::poll_until([p] { return ended(p); }, after(5s)))
            << "program " << p << " outlived the tour";
    }
    if (!e.traced)
        return;
    // Nor any of the recordings' buffers in /dev/shm, which the killed
    // recorders leave: each data directory's sessions name theirs.
    std::vector<std::string> prefixes;
    std::error_code ignored;
    for (const auto& dir :
         std::filesystem::directory_iterator(folder.path() + "/barrier.data", ignored)) {
        for (const auto& f : std::filesystem::directory_iterator(dir.path(), ignored)) {
            const std::string name = f.path().filename().string();
            if (name.rfind("sid-", 0) == 0 && name.size() > 8)
                prefixes.push_back("uftrace-" + name.substr(4, name.size() - 8) + "-");
        }
    }
    EXPECT_GE(prefixes.size(), 3U) << "the server and two clients should have been recorded";
    for (const auto& b : std::filesystem::directory_iterator("/dev/shm", ignored)) {
        for (const std::string& prefix : prefixes) {
            EXPECT_NE(b.path().filename().string().rfind(prefix, 0), 0U)
                << b.path() << " outlived the tour";
        }
    }
}

std::vector<Ending> endings()
{
    std::vector<Ending> all;
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        all.push_back({s, false});
#ifdef TOUR_TRACED
        all.push_back({s, true});
#endif
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, testing::ValuesIn(endings()),
                         [](const testing::TestParamInfo<Ending>& i) {
                             return std::string(sigabbrev_np(i.param.signal)) +
                                    (i.param.traced ? "Traced" : "");
                         });

#ifdef TOUR_TRACED
// A second tour that would record into the folder of one still running is
// refused before it starts a program, and the first one's recording stays
// whole. The first is held stopped meanwhile, so that it cannot end first.
TEST(Trace, ASecondTourIntoTheSameFolderIsRefused)
{
    Scratch folder;
    ASSERT_FALSE(folder.path().empty());
    Process first({TOUR_PATH, "--only", "baton", "--trace", folder.path()}, support::no_input());
    ASSERT_TRUE(first.out().wait_until(
        [](const std::vector<runner::Line>& lines) {
            return std::any_of(lines.begin(), lines.end(), [](const runner::Line& l) {
                return l.text.find("== baton:") != std::string::npos;
            });
        },
        after(20s)))
        << joined(first.out().lines());
    ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
    Process second({TOUR_PATH, "--only", "baton", "--trace", folder.path()}, support::no_input());
    EXPECT_EQ(second.wait(after(30s)), runner::exited(1));
    ASSERT_TRUE(second.err().wait_closed(after(5s)));
    EXPECT_NE(
        joined(second.err().lines()).find("tour: another run is recording into " + folder.path()),
        std::string::npos)
        << joined(second.err().lines());
    EXPECT_TRUE(second.out().lines().empty()) << joined(second.out().lines());
    ASSERT_EQ(kill(first.pid(), SIGCONT), 0);
    EXPECT_EQ(first.wait(after(60s)), runner::exited(0));
    ASSERT_TRUE(first.out().wait_closed(after(5s)));
    const std::string out = joined(first.out().lines());
    EXPECT_EQ(out.find("PROBLEM"), std::string::npos) << out;
    EXPECT_NE(out.find("trace: " + folder.path() + "/baton.json"), std::string::npos) << out;
}
// Any program, recorded as the tour records its own: tandem's lines as they
// came, then its waits, each with what decides its end, and the files of a
// traced scenario; the program's status is its own.
TEST(Trace, AnyProgramIsRecordedAsTheToursAre)
{
    Scratch folder;
    ASSERT_FALSE(folder.path().empty());
    Process p({TRACE_PROGRAM_PATH, folder.path(), TANDEM_PATH}, support::no_input());
    EXPECT_EQ(p.wait(after(60s)), runner::exited(0));
    ASSERT_TRUE(p.out().wait_closed(after(5s)));
    const std::string out = joined(p.out().lines());
    EXPECT_NE(out.find("Thread A: after synchronization"), std::string::npos) << out;
    // A, named by its start routine, waits on sa until B posts it.
    EXPECT_NE(out.find(" A           waited "), std::string::npos) << out;
    EXPECT_NE(out.find("in sem_wait on sa"), std::string::npos) << out;
    EXPECT_NE(out.find("trace: " + folder.path() + "/tandem.json"), std::string::npos) << out;
    for (const char* made : {"/tandem.json", "/tandem.svg", "/tandem.data/tandem"})
        EXPECT_TRUE(std::filesystem::exists(folder.path() + made)) << made;
    ASSERT_TRUE(p.err().wait_closed(after(5s)));
    EXPECT_TRUE(p.err().lines().empty()) << joined(p.err().lines());
}

// The caller's names for threads, as the tour passes its own: a routine
// named takes the place of its name in the numbered names, "main" names the
// main thread; a name without a routine is refused.
TEST(Trace, TraceProgramNamesThreadsAsTheCallerSays)
{
    Scratch folder;
    ASSERT_FALSE(folder.path().empty());
    Process p({TRACE_PROGRAM_PATH, "--thread", "main=starter", "--thread", "thread_a=first",
               folder.path(), TANDEM_PATH},
              support::no_input());
    EXPECT_EQ(p.wait(after(60s)), runner::exited(0));
    ASSERT_TRUE(p.out().wait_closed(after(5s)));
    const std::string out = joined(p.out().lines());
    EXPECT_NE(out.find(" first 1     waited "), std::string::npos) << out;
    EXPECT_NE(out.find(" starter     waited "), std::string::npos) << out;
    EXPECT_EQ(out.find(" A  "), std::string::npos) << out;

    Process wrong({TRACE_PROGRAM_PATH, "--thread", "=first", folder.path(), TANDEM_PATH},
                  support::no_input());
    EXPECT_EQ(wrong.wait(after(10s)), runner::exited(2));
}

// Every line longer than uftrace records of a string goes to the thread that
// printed it: A's lines to A, B's to B, in the run as recorded.
TEST(Trace, TraceProgramGivesLongLinesToTheirThreads)
{
    Scratch folder;
    ASSERT_FALSE(folder.path().empty());
    Process p({TRACE_PROGRAM_PATH, folder.path(), LONG_LINES_PATH, "300", "120"},
              support::no_input());
    EXPECT_EQ(p.wait(after(60s)), runner::exited(0));
    ASSERT_TRUE(p.out().wait_closed(after(5s)));
    const std::vector<std::string> lines = runner::texts(p.out().lines());
    const auto recorded = std::find(lines.begin(), lines.end(),
                                    "  The same run as uftrace recorded it, with every wait that "
                                    "ended:");
    ASSERT_NE(recorded, lines.end()) << joined(p.out().lines());
    // "  +0.322 s  A           A 17 xxx...": the thread, then the line.
    std::map<std::string, int> by_own_thread;
    for (auto l = recorded; l != lines.end(); ++l) {
        const std::string who = l->size() > 24 ? l->substr(12, 10) : "";
        const std::string text = l->size() > 24 ? l->substr(24) : "";
        if (text.size() == 120 && who == text.substr(0, 1) + std::string(9, ' '))
            by_own_thread[text.substr(0, 1)]++;
    }
    EXPECT_EQ(by_own_thread, (std::map<std::string, int>{{"A", 300}, {"B", 300}}))
        << joined(p.out().lines());
}

// A name that is not UTF-8 keeps the trace: each such byte becomes U+FFFD in
// the JSON, as in the picture.
TEST(Trace, TraceProgramKeepsTheTraceOfANameThatIsNotUtf8)
{
    Scratch folder;
    ASSERT_FALSE(folder.path().empty());
    Process p({TRACE_PROGRAM_PATH, "--thread", "main=caf\xe9", "--thread", "thread_a=\xff\xfe",
               folder.path(), LONG_LINES_PATH, "2", "10"},
              support::no_input());
    EXPECT_EQ(p.wait(after(60s)), runner::exited(0));
    ASSERT_TRUE(p.err().wait_closed(after(5s)));
    EXPECT_TRUE(p.err().lines().empty()) << joined(p.err().lines());
    std::ifstream json(folder.path() + "/long_lines.json");
    const std::string text((std::istreambuf_iterator<char>(json)),
                           std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"caf\xEF\xBF\xBD\""), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("\"\xEF\xBF\xBD\xEF\xBF\xBD 1\""), std::string::npos)
        << text.substr(0, 400);
}

// The traced conveyor reads in the program's names and the tour's: the
// monitor's condition variables and mutex by their members' names, its
// main thread the console, as the scenario table names it.
TEST(Trace, TheTracedConveyorNamesTheConsoleAndTheMonitorsMembers)
{
    Scratch folder;
    ASSERT_FALSE(folder.path().empty());
    Process p({TOUR_PATH, "--only", "conveyor", "--trace", folder.path()}, support::no_input());
    EXPECT_EQ(p.wait(after(50s)), runner::exited(0));
    ASSERT_TRUE(p.out().wait_closed(after(5s)));
    const std::vector<runner::Line> lines = p.out().lines();
    const std::string out = joined(lines);
    EXPECT_EQ(out.find("PROBLEM"), std::string::npos) << out;
    const auto shown = [&](const std::string& who, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const runner::Line& l) {
            return l.text.find("  " + who) != std::string::npos &&
                   l.text.find(text) != std::string::npos;
        });
    };
    EXPECT_TRUE(shown("console ", "in pthread_cond_wait on drained, ")) << out;
    EXPECT_TRUE(shown("producer ", "in pthread_cond_wait on canInsert, ")) << out;
    EXPECT_TRUE(shown("", "in pthread_cond_wait to re-acquire mutex, ")) << out;
    EXPECT_TRUE(shown("console ", "fermo command! ")) << out;
    EXPECT_EQ(out.find("condition variable 0x"), std::string::npos) << out;
}

// Something planted where the tracer writes a file: a symbolic link to a
// file of the user's outside the folder, or a FIFO that no reader opens.
struct Planted {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the folder
    const char* file;               // the file written there
    bool fifo;
};

void PrintTo(const Planted& p, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << p.name;
}

class PlantedTraceFile : public testing::TestWithParam<Planted> {};

// Replaced by the file, as the tour's pictures are: the link's target is left
// as it was, the FIFO never opened (an open of it would block for ever).
TEST_P(PlantedTraceFile, IsReplacedNeitherFollowedNorOpened)
{
    const Planted& planted = GetParam();
    Scratch folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string precious = folder.path() + "/precious";
    std::ofstream(precious) << "keep me\n";
    const std::string at = folder.path() + "/" + planted.file;
    if (planted.fifo) {
        ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
    } else {
        std::filesystem::create_symlink(precious, at);
    }
    std::vector<std::string> argv;
    for (const std::string& a : planted.args)
        argv.push_back(a == "@" ? folder.path() : a);
    Process p(argv, support::no_input());
    EXPECT_EQ(p.wait(after(45s)), runner::exited(0));
    ASSERT_TRUE(p.err().wait_closed(after(5s)));
    EXPECT_TRUE(p.err().lines().empty()) << joined(p.err().lines());
    std::ifstream kept(precious);
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "keep me");
    // Only a regular file is opened here: a FIFO left would block the test.
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(at))) << at;
    std::ifstream written(at);
    const std::string text((std::istreambuf_iterator<char>(written)),
                           std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(std::string_view(planted.file).ends_with(".svg") ? "<svg" : "traceEvents"),
              std::string::npos)
        << text.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, PlantedTraceFile,
    testing::Values(
        Planted{
            "TourJsonLink", {TOUR_PATH, "--only", "baton", "--trace", "@"}, "baton.json", false},
        Planted{"TourJsonFifo", {TOUR_PATH, "--only", "baton", "--trace", "@"}, "baton.json", true},
        Planted{"ProgramJsonLink", {TRACE_PROGRAM_PATH, "@", BATON_PATH}, "baton.json", false},
        Planted{"ProgramSvgLink", {TRACE_PROGRAM_PATH, "@", BATON_PATH}, "baton.svg", false},
        Planted{"ProgramSvgFifo", {TRACE_PROGRAM_PATH, "@", BATON_PATH}, "baton.svg", true},
        Planted{"MistakeJsonLink",
                {TOUR_PATH, "--mistake", "wait_first", "--trace", "@"},
                "tandem.json",
                false},
        Planted{"MistakeSvgFifo",
                {TOUR_PATH, "--mistake", "wait_first", "--trace", "@"},
                "tandem.svg",
                true}),
    [](const testing::TestParamInfo<Planted>& i) { return i.param.name; });

struct Faked {
    const char* name;
    std::vector<std::string> args;  // "@" stands for a fresh folder
    int status;
    const char* prefix;  // of the one line on standard error
};

void PrintTo(const Faked& f, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << f.name;
}

class FakedClock : public testing::TestWithParam<Faked> {};

// A trace's stamps are on the real clock: libfaketime preloaded into the
// tracer itself (ten times fast) is refused, as --faster is with --trace,
// before any program runs and before anything is written.
TEST_P(FakedClock, IsRefusedBeforeAnyProgramRuns)
{
    const Faked& f = GetParam();
    const std::vector<std::string> env = runner::Pace{10}.env();
    if (!runner::fakes_clock(env))
        GTEST_SKIP() << "this build found no libfaketime";
    Scratch folder;
    ASSERT_FALSE(folder.path().empty());
    std::vector<std::string> argv;
    for (const std::string& a : f.args)
        argv.push_back(a == "@" ? folder.path() + "/traces" : a);
    runner::Options options = support::no_input();
    options.env = env;
    Process p(argv, options);
    EXPECT_EQ(p.wait(after(30s)), runner::exited(f.status));
    ASSERT_TRUE(p.err().wait_closed(after(5s)));
    ASSERT_TRUE(p.out().wait_closed(after(5s)));
    const std::vector<std::string> said = runner::texts(p.err().lines());
    ASSERT_EQ(said.size(), 1U) << joined(p.err().lines());
    EXPECT_EQ(said[0].rfind(std::string(f.prefix) + "libfaketime is preloaded (", 0), 0U)
        << said[0];
    EXPECT_EQ(joined(p.out().lines()).find("=="), std::string::npos) << joined(p.out().lines());
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/traces"));
}

INSTANTIATE_TEST_SUITE_P(
    Tracers, FakedClock,
    testing::Values(
        Faked{"Tour", {TOUR_PATH, "--only", "tandem", "--trace", "@"}, 2, "tour: "},
        Faked{"Mistake", {TOUR_PATH, "--mistake", "wait_first", "--trace", "@"}, 2, "tour: "},
        Faked{"TraceProgram", {TRACE_PROGRAM_PATH, "@", TANDEM_PATH}, 1, "trace_program: "}),
    [](const testing::TestParamInfo<Faked>& i) { return i.param.name; });

// What trace_program printed must have reached its standard output: on a
// full one it ends with status 1 and says so, as the tour does. The program
// prints nothing, so that only what trace_program prints after it meets the
// full output.
TEST(Trace, TraceProgramOnAFullOutputIsAFailure)
{
    Scratch folder;
    ASSERT_FALSE(folder.path().empty());
    Process p({"/bin/sh", "-c", "exec \"$0\" \"$1\" \"$2\" 0 10 > /dev/full", TRACE_PROGRAM_PATH,
               folder.path(), LONG_LINES_PATH},
              support::no_input());
    EXPECT_EQ(p.wait(after(60s)), runner::exited(1));
    ASSERT_TRUE(p.err().wait_closed(after(5s)));
    EXPECT_NE(joined(p.err().lines())
                  .find("trace_program: could not write its output: No space left on device"),
              std::string::npos)
        << joined(p.err().lines());
}

#endif

// A folder of copies of the tour and its five programs that another user
// can run, wherever the build lies (a clone in a folder of mode 0700 is out
// of that user's reach), with room for the outputs of a test. Removed when
// it goes.
class Folder : public support::ReachableFolder {
public:
    Folder() : ReachableFolder("tour-cli") {}

    // The tour, copied here beside its programs; empty if it could not be.
    std::string tour()
    {
        std::error_code error;
        for (const char* p :
             {TOUR_PATH, CONVEYOR_PATH, SERVER_PATH, CLIENT_PATH, BATON_PATH, TANDEM_PATH}) {
            const std::filesystem::path from = p;
            std::filesystem::copy_file(from, path() / from.filename(), error);
            if (error)
                return "";
        }
        return (path() / "tour").string();
    }
};

#ifdef TOUR_TRACED
class TracedBy : public testing::TestWithParam<bool> {};

// Where perf may not record the kernel's wake-ups (a user who is not root,
// where perf_event_paranoid is above -1), the traced tour says so once, with
// that setting and what its lines then claim, and no line claims a wake-up
// of the kernel's record; where it may, it says nothing of it.
TEST_P(TracedBy, SaysOnceWherePerfMayNotRecordTheKernel)
{
    const bool as_nobody = GetParam();
    if (as_nobody && !support::can_run_as_nobody())
        GTEST_SKIP() << "needs real root, to run the tour as another user";
    std::ifstream setting("/proc/sys/kernel/perf_event_paranoid");
    int paranoid = 2;
    setting >> paranoid;
    if (as_nobody && paranoid < 0)
        GTEST_SKIP() << "perf_event_paranoid is -1: any user may record the scheduler here";
    if (const auto why = trace::kernel_missing(); !as_nobody && why) {
        // CI installs perf and runs as root, where it may record.
        if (std::getenv("CI") != nullptr)
            FAIL() << *why;
        GTEST_SKIP() << *why;
    }
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    std::string tour = TOUR_PATH;
    if (as_nobody) {
        tour = folder.tour();
        std::error_code error;
        std::filesystem::copy_file(TRACE_GUARD_PATH, folder.path() / "trace_guard", error);
        ASSERT_FALSE(tour.empty() || error) << error.message();
    }
    const std::filesystem::path traces = folder.path() / "traces";
    std::filesystem::create_directory(traces);
    std::filesystem::permissions(traces, std::filesystem::perms::all);
    runner::Options options = support::no_input();
    if (as_nobody)
        options.uid = support::nobody;
    Process p({tour, "--only", "baton", "--trace", traces.string()}, options);
    EXPECT_EQ(p.wait(after(50s)), runner::exited(0));
    ASSERT_TRUE(p.out().wait_closed(after(5s)));
    const std::vector<std::string> lines = runner::texts(p.out().lines());
    const auto note = [paranoid](const std::string& l) {
        return l.starts_with("note: perf may not record the scheduler here (perf_event_paranoid " +
                             std::to_string(paranoid)) &&
               l.find("; each wait's end is then claimed from the recorded calls alone") !=
                   std::string::npos;
    };
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), note), as_nobody ? 1 : 0)
        << joined(p.out().lines());
    if (as_nobody) {
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("the kernel's record of the wake-up") != std::string::npos;
        })) << joined(p.out().lines());
    }
}

INSTANTIATE_TEST_SUITE_P(Users, TracedBy, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? "Nobody" : "Root";
                         });
#endif

struct Failure {
    const char* name;
    std::vector<std::string> before;  // the command that sets a limit, if any ("@/..." too)
    std::vector<std::string> args;    // "@" stands for a fresh folder
    bool as_nobody;
    std::string in_stderr;  // "@" stands for that folder
    bool before_any_scenario;
};

void PrintTo(const Failure& f, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << f.name;
}

std::string placed(std::string text, const std::string& folder)
{
    for (std::size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, folder);
    return text;
}

// The command then runs with @/full a full file system of its own: a tmpfs
// of 64 KB, which one recording fills, mounted where only the command and
// what it starts can see it.
std::vector<std::string> full_folder()
{
    return {"/usr/bin/unshare",
            "--mount",
            "/bin/sh",
            "-c",
            "mkdir -p \"$0\" && mount -t tmpfs -o size=64k tmpfs \"$0\" && exec \"$@\"",
            "@/full"};
}

// A descriptor that this test inherited (CTest leaves some open) would be
// the tour's too, and take one of the few a limit allows.
void keep_descriptors_to_this_test()
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd > 2)
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
}

// A sanitizer's runtime needs descriptors and threads of its own (a pipe to
// probe memory, a thread to look for leaks at the end): under these limits it
// fails itself, and says so, whatever the tour does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

class Failures : public testing::TestWithParam<Failure> {};

// Whatever runs out, and whatever output cannot be written: one line that
// names what failed, status 1, and no program left behind. A path is
// checked before the first scenario runs.
TEST_P(Failures, EndWithOneLineAndStatusOne)
{
    const Failure& f = GetParam();
    if (f.as_nobody && !support::can_run_as_nobody())
        GTEST_SKIP() << "needs real root: root is not held back by the limit or the mode";
    if (sanitized && !f.before.empty())
        GTEST_SKIP() << "the sanitizer's runtime cannot work under the limit";
    if (!f.before.empty() && f.before[0] == full_folder()[0] && geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a folder of its own";
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string here = folder.path().string();
    const std::string tour = f.as_nobody ? folder.tour() : TOUR_PATH;
    ASSERT_FALSE(tour.empty());
    std::ofstream(folder.path() / "file") << "not a folder\n";
    std::filesystem::create_directory(folder.path() / "read-only");
    std::filesystem::permissions(
        folder.path() / "read-only",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
            std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    std::filesystem::create_directories(folder.path() / "taken" / "baton.svg");

    keep_descriptors_to_this_test();
    std::vector<std::string> argv;
    for (const std::string& b : f.before)
        argv.push_back(b.starts_with("@") ? placed(b, here) : b);
    argv.push_back(tour);
    for (const std::string& a : f.args)
        argv.push_back(placed(a, here));
    runner::Options options = support::no_input();
    if (f.as_nobody)
        options.uid = support::nobody;
    Process p(argv, options);
    EXPECT_EQ(p.wait(after(30s)), runner::exited(1));
    ASSERT_TRUE(p.err().wait_closed(after(5s)));
    ASSERT_TRUE(p.out().wait_closed(after(5s)));
    const std::vector<std::string> said = runner::texts(p.err().lines());
    ASSERT_EQ(said.size(), 1U) << joined(p.err().lines());
    EXPECT_EQ(said[0].rfind("tour: ", 0), 0U) << said[0];
    EXPECT_NE(said[0].find(placed(f.in_stderr, here)), std::string::npos) << said[0];
    if (f.before_any_scenario) {
        EXPECT_EQ(joined(p.out().lines()).find("=="), std::string::npos)
            << "a scenario ran: " << joined(p.out().lines());
    }
}

const std::vector<std::string> no_limit;

std::vector<std::string> limit(const std::string& setting)
{
    return {"/usr/bin/prlimit", setting, "--"};
}

std::vector<Failure> failures()
{
    std::vector<Failure> all = {
        // The barrier needs the most descriptors at once: at 16 it runs out
        // with the server and three clients running.
        Failure{"NoFile4",
                limit("--nofile=4"),
                {"--only", "barrier"},
                false,
                "Too many open files",
                false},
        Failure{"NoFile8",
                limit("--nofile=8"),
                {"--only", "barrier"},
                false,
                "Too many open files",
                false},
        Failure{"NoFile12",
                limit("--nofile=12"),
                {"--only", "barrier"},
                false,
                "Too many open files",
                false},
        Failure{"NoFile16",
                limit("--nofile=16"),
                {"--only", "barrier"},
                false,
                "Too many open files",
                false},
        // Root is not held to a number of processes. Each count is of
        // every process and thread of the user, the tour's first included:
        // 1 fails the first reader thread, 3 the first fork.
        Failure{"NProc1",
                limit("--nproc=1"),
                {"--only", "baton"},
                true,
                "could not start baton",
                false},
        Failure{"NProc2",
                limit("--nproc=2"),
                {"--only", "baton"},
                true,
                "could not start baton",
                false},
        Failure{"NProc3",
                limit("--nproc=3"),
                {"--only", "baton"},
                true,
                "could not start baton",
                false},
        Failure{"SvgIsAFile", no_limit, {"--svg", "@/file"}, false, "@/file is not a folder", true},
        Failure{"SvgUnderAFile",
                no_limit,
                {"--svg", "@/file/svg"},
                false,
                "could not make @/file/svg: Not a directory",
                true},
        // Not even root may make a file there.
        Failure{"SvgInProc",
                no_limit,
                {"--svg", "/proc/self"},
                false,
                "cannot write into /proc/self",
                true},
        Failure{"SvgReadOnly",
                no_limit,
                {"--svg", "@/read-only"},
                true,
                "cannot write into @/read-only: Permission denied",
                true},
        Failure{"SvgNameTakenByAFolder",
                no_limit,
                {"--only", "baton", "--svg", "@/taken"},
                false,
                "cannot write @/taken/baton.svg: it is a folder",
                true}};
#ifdef TOUR_TRACED
    // Only the traced build takes --trace.
    all.insert(all.end(), {Failure{"TraceIsAFile",
                                   no_limit,
                                   {"--trace", "@/file"},
                                   false,
                                   "@/file is not a folder",
                                   true},
                           Failure{"TraceUnderAFile",
                                   no_limit,
                                   {"--trace", "@/file/trace"},
                                   false,
                                   "could not make @/file/trace: Not a directory",
                                   true},
                           Failure{"TraceInProc",
                                   no_limit,
                                   {"--trace", "/proc/self"},
                                   false,
                                   "cannot write into /proc/self",
                                   true},
                           Failure{"TraceReadOnly",
                                   no_limit,
                                   {"--trace", "@/read-only"},
                                   true,
                                   "cannot write into @/read-only: Permission denied",
                                   true},
                           // The recorders' failures, not the program's: its own error,
                           // named with the recorder's.
                           Failure{"TraceOnAFullFolder",
                                   full_folder(),
                                   {"--only", "baton", "--trace", "@/full/t"},
                                   false,
                                   "tour: could not record baton: no space left on the trace "
                                   "folder @/full/t (",
                                   false},
                           // Too small for the recorders (perf, or uftrace's reading of
                           // the program's debug information inside it), which fail first,
                           // in one way or another; not for the tour or baton.
                           Failure{"TraceStackOf64K",
                                   limit("--stack=65536"),
                                   {"--only", "baton", "--trace", "@/t"},
                                   false,
                                   "tour: could not record baton: ",
                                   false}});
#endif
    return all;
}

INSTANTIATE_TEST_SUITE_P(LimitsAndPaths, Failures, testing::ValuesIn(failures()),
                         [](const testing::TestParamInfo<Failure>& i) { return i.param.name; });

#ifdef TOUR_TRACED
// On a full folder trace_program says which recorder failed, and why, and
// draws no picture.
TEST(Trace, TraceProgramOnAFullFolderNamesTheRecorder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a folder of its own";
    Scratch folder;
    ASSERT_FALSE(folder.path().empty());
    std::vector<std::string> argv;
    for (const std::string& a : full_folder())
        argv.push_back(a.starts_with("@") ? placed(a, folder.path()) : a);
    argv.insert(argv.end(), {TRACE_PROGRAM_PATH, folder.path() + "/full/t", BATON_PATH});
    Process p(argv, support::no_input());
    EXPECT_EQ(p.wait(after(30s)), runner::exited(1));
    ASSERT_TRUE(p.err().wait_closed(after(5s)));
    ASSERT_TRUE(p.out().wait_closed(after(5s)));
    const std::vector<std::string> said = runner::texts(p.err().lines());
    ASSERT_EQ(said.size(), 1U) << joined(p.err().lines());
    EXPECT_EQ(said[0].rfind("trace_program: could not record baton: no space left on the trace "
                            "folder " +
                                folder.path() + "/full/t (",
                            0),
              0U)
        << said[0];
    EXPECT_EQ(joined(p.out().lines()).find("picture:"), std::string::npos)
        << joined(p.out().lines());
}
#endif

// Two --only add up, and the scenarios run in the tour's order.
TEST(Only, GivenTwiceRunsBothInTheToursOrder)
{
    Process p({TOUR_PATH, "--only", "tandem", "--only", "baton"}, support::no_input());
    EXPECT_EQ(p.wait(after(30s)), runner::exited(0));
    ASSERT_TRUE(p.out().wait_closed(after(5s)));
    const std::string out = joined(p.out().lines());
    const std::size_t baton = out.find("== baton:");
    const std::size_t tandem = out.find("== tandem:");
    ASSERT_NE(baton, std::string::npos) << out;
    ASSERT_NE(tandem, std::string::npos) << out;
    EXPECT_LT(baton, tandem);
}

// A symbolic link planted where a picture goes is replaced, and what it
// points to is left as it was.
TEST(Svg, APlantedLinkIsReplacedNotFollowed)
{
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::filesystem::path target = folder.path() / "precious";
    std::ofstream(target) << "keep me\n";
    std::filesystem::create_symlink(target, folder.path() / "baton.svg");
    Process p({TOUR_PATH, "--only", "baton", "--svg", folder.path().string()}, support::no_input());
    EXPECT_EQ(p.wait(after(30s)), runner::exited(0));
    std::ifstream kept(target);
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(folder.path() / "baton.svg"));
    std::ifstream picture(folder.path() / "baton.svg");
    const std::string drawn((std::istreambuf_iterator<char>(picture)),
                            std::istreambuf_iterator<char>());
    EXPECT_NE(drawn.find("<svg"), std::string::npos) << drawn;
}

// Without an IPC namespace of its own the tour uses the machine's queue
// names. Each of these tests makes it believe so, inside a namespace of the
// test's own, so that the names it takes are never the user's.
class SharedQueues : public PrivateIpcTest {
protected:
    static runner::Options shared()
    {
        runner::Options options = support::no_input();
        options.env = {"TOUR_NO_IPC_NAMESPACE=1"};
        return options;
    }
    static bool left(const char* name) { return runner::queue_exists(name); }
};

// Four tours at once: the first to take both names runs the barrier, each
// other one finds them taken and skips it, saying so; no two share them.
TEST_F(SharedQueues, ToursStartedTogetherNeverShareThem)
{
    std::vector<std::unique_ptr<Process>> tours(4);
    for (auto& t : tours) {
        t = std::make_unique<Process>(std::vector<std::string>{TOUR_PATH, "--only", "barrier"},
                                      shared());
    }
    int ran = 0;
    for (const auto& t : tours) {
        EXPECT_EQ(t->wait(after(30s)), runner::exited(0));
        ASSERT_TRUE(t->out().wait_closed(after(5s)));
        const std::string out = joined(t->out().lines());
        EXPECT_EQ(out.find("PROBLEM"), std::string::npos) << out;
        const bool skipped = out.find("  skipped: /server.mq") != std::string::npos;
        if (skipped) {
            EXPECT_NE(out.find("Skipped: barrier"), std::string::npos) << out;
        } else {
            ran++;
        }
    }
    EXPECT_GE(ran, 1);
    EXPECT_FALSE(left(server_queue_name));
    EXPECT_FALSE(left(client_queue_name));
}

class SharedQueuesInterrupted : public SharedQueues, public testing::WithParamInterface<int> {};

// A signal in the middle of the barrier, with the server and two clients
// waiting on the queues: the tour removes them before it dies.
TEST_P(SharedQueuesInterrupted, LeaveNoQueueBehind)
{
    Process tour({TOUR_PATH, "--only", "barrier"}, shared());
    ASSERT_TRUE(tour.out().wait_until(
        [](const std::vector<runner::Line>& lines) {
            return std::any_of(lines.begin(), lines.end(), [](const runner::Line& l) {
                return l.text.find("client 2  Before") != std::string::npos;
            });
        },
        after(20s)))
        << joined(tour.out().lines());
    ASSERT_TRUE(left(server_queue_name) && left(client_queue_name));
    ASSERT_EQ(kill(tour.pid(), GetParam()), 0);
    EXPECT_EQ(tour.wait(after(10s)), (Status{Status::signalled, GetParam()}));
    EXPECT_FALSE(left(server_queue_name));
    EXPECT_FALSE(left(client_queue_name));
}

INSTANTIATE_TEST_SUITE_P(Signals, SharedQueuesInterrupted, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& i) {
                             return std::string(sigabbrev_np(i.param));
                         });

class QueueLimit : public SharedQueues, public testing::WithParamInterface<bool> {};

// Room for one queue at most (the count is of every queue of this user on
// the machine, so it may be none): on the shared names the tour cannot take
// both and removes the one it took; in a namespace of its own the server
// fails, and the tour says so at once, with the server's status and words.
TEST_P(QueueLimit, IsReportedAtOnceAndLeavesNoQueue)
{
    const bool on_shared_names = GetParam();
    runner::Options options = on_shared_names ? shared() : support::no_input();
    const auto begun = runner::Clock::now();
    Process tour({"/usr/bin/prlimit", "--msgqueue=500", "--", TOUR_PATH, "--only", "barrier"},
                 options);
    EXPECT_EQ(tour.wait(after(30s)), runner::exited(1));
    EXPECT_LT(runner::Clock::now() - begun, 5s) << "it waited for a server that had ended";
    ASSERT_TRUE(tour.out().wait_closed(after(5s)));
    const std::string out = joined(tour.out().lines());
    EXPECT_NE(out.find(on_shared_names ? "PROBLEM: could not make /"
                                       : "PROBLEM: the server ended early, with exit status 255: "
                                         "Could not create "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Too many open files"), std::string::npos) << out;
    EXPECT_FALSE(left(server_queue_name));
    EXPECT_FALSE(left(client_queue_name));
}

INSTANTIATE_TEST_SUITE_P(Names, QueueLimit, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Shared" : "OwnNamespace");
                         });

}  // namespace
