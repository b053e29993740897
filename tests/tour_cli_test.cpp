// The tour as a user runs it: its arguments, where it looks for the programs,
// what it does with output it cannot write, and that a signal ends it
// without leaving a program behind.
#include "programs.h"
#include "support.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
        Call{"FasterBelowOne", {"--faster", "0.5"}, 2, "--faster takes a number of 1 or more"},
        Call{"Unexpected", {"--what"}, 2, "unexpected argument '--what'"}),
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
    const tour::Programs built = {CONVEYOR_PATH, SERVER_PATH, "/nowhere/client", BATON_PATH,
                                  TANDEM_PATH};
    const tour::Lookup found = tour::find_programs(made, built);
    EXPECT_EQ(found.programs.baton, made + "/baton");
    EXPECT_EQ(found.programs.tandem, TANDEM_PATH);
    EXPECT_EQ(found.missing,
              std::vector<std::string>{"client: not at " + made + "/client nor /nowhere/client"});
    std::filesystem::remove_all(made);
}

// The processes whose parent is pid.
std::set<pid_t> children_of(pid_t pid)
{
    std::set<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: comm may hold blanks, so read after ')'.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        pid_t ppid = 0;
        std::istringstream rest(line.substr(close + 1));
        rest >> state >> ppid;
        if (ppid == pid)
            found.insert(std::stoi(name));
    }
    return found;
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

class Interrupt : public testing::TestWithParam<int> {};

// During the barrier, with a server and two clients blocked in their queues:
// the signal ends the tour, and every program it started ends with it. A
// SIGKILL stands for any end of the tour's own that it cannot clean up
// after.
TEST_P(Interrupt, EndsTheTourAndEveryProgramItStarted)
{
    Process tour({TOUR_PATH, "--only", "barrier"}, support::no_input());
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
    const std::set<pid_t> programs = children_of(tour.pid());
    ASSERT_GE(programs.size(), 3U) << "the server and two clients should be running";
    ASSERT_EQ(kill(tour.pid(), GetParam()), 0);
    EXPECT_EQ(tour.wait(after(10s)), (Status{Status::signalled, GetParam()}));
    for (const pid_t p : programs) {
        EXPECT_TRUE(runner::poll_until([p] { return ended(p); }, after(5s)))
            << "program " << p << " outlived the tour";
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL),
                         [](const testing::TestParamInfo<int>& i) {
                             return std::string(sigabbrev_np(i.param));
                         });

}  // namespace
