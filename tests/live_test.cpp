// tour --live conveyor as a teacher runs it: every key passed to conveyor as
// it is typed, one key at a time on a terminal, and the run's guarantees
// checked at its end.
#include "process_runner.h"
#include "support.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runner::after;
using runner::Clock;

std::vector<std::string> faster()
{
    const std::string scale = std::to_string(support::pace.scale);
    return support::pace.scale == 1 ? std::vector<std::string>{}
                                    : std::vector<std::string>{"--faster", scale};
}

// From a pipe: the keys come with newlines, as a script sends them. The
// picture has a lane for each of conveyor's threads, as the tour's has.
TEST(Live, PassesEveryKeyAndChecksTheRun)
{
    const support::ReachableFolder folder("live");
    ASSERT_FALSE(folder.path().empty());
    std::vector<std::string> argv = {TOUR_PATH, "--live", "conveyor", "--svg", folder.path()};
    const std::vector<std::string> pace = faster();
    argv.insert(argv.end(), pace.begin(), pace.end());
    runner::Process p(argv, runner::Options{});
    const auto seen = [&](const std::string& text) {
        return [&p, text] {
            for (const runner::Line& l : p.out().lines()) {
                if (l.text.find(text) != std::string::npos)
                    return true;
            }
            return false;
        };
    };
    ASSERT_TRUE(runner::poll_until(seen("PROD: inserting!"), support::within(10s)));
    p.write("s\n");
    ASSERT_TRUE(runner::poll_until(seen("fermo command! "), support::within(5s)));
    p.write("b\n");
    ASSERT_TRUE(runner::poll_until(seen("Start command completed! "), support::within(20s)));
    p.write("q\n");
    EXPECT_EQ(p.wait(support::within(10s)), runner::exited(0));
    ASSERT_TRUE(p.out().wait_closed(after(5s)));
    EXPECT_TRUE(seen("keyboard  s")());
    EXPECT_TRUE(seen("keyboard  b")());
    EXPECT_TRUE(seen("The run kept the monitor's guarantees")());
    EXPECT_FALSE(seen("PROBLEM")());

    std::ifstream in(folder.path() / "conveyor-live.svg");
    const std::string picture{std::istreambuf_iterator<char>(in), {}};
    for (const char* lane : {"producer 1", "producer 2", "producer 3", "producer 4", "consumer 1",
                             "consumer 2", "console", "keystrokes"})
        EXPECT_NE(picture.find(std::string(">") + lane + "</text>"), std::string::npos) << lane;
    EXPECT_EQ(picture.find(">producers</text>"), std::string::npos);
}

// What the terminal shows, read until text has come or the deadline.
bool read_until(int fd, std::string& shown, const std::string& text, Clock::time_point deadline)
{
    while (shown.find(text) == std::string::npos && Clock::now() < deadline) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, 50) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        shown.append(buf, static_cast<std::size_t>(n));
    }
    return shown.find(text) != std::string::npos;
}

// On a terminal a key acts at once, without Enter, and is not echoed; the
// terminal is as it was once the tour has ended.
TEST(Live, OnATerminalEachKeyActsWithoutEnter)
{
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<std::string> args = {TOUR_PATH, "--live", "conveyor"};
        const std::vector<std::string> pace = faster();
        args.insert(args.end(), pace.begin(), pace.end());
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string shown;
    EXPECT_TRUE(read_until(terminal, shown, "PROD: inserting!", support::within(10s))) << shown;
    ASSERT_EQ(write(terminal, "s", 1), 1);
    EXPECT_TRUE(read_until(terminal, shown, "fermo command! ", support::within(5s))) << shown;
    ASSERT_EQ(write(terminal, "q", 1), 1);
    EXPECT_TRUE(read_until(terminal, shown, "keyboard  q", support::within(5s))) << shown;
    int status = 0;
    const auto deadline = support::within(10s);
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::string more;
        read_until(terminal, more, "\n", Clock::now() + 100ms);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the tour did not end after q:\n" << shown;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    EXPECT_EQ(shown.find("(each key followed by Enter"), std::string::npos) << shown;
    close(terminal);
}

TEST(Live, TakesOnlyConveyor)
{
    runner::Process p({TOUR_PATH, "--live", "baton"}, support::no_input());
    EXPECT_EQ(p.wait(after(10s)), runner::exited(2));
    ASSERT_TRUE(p.err().wait_closed(after(5s)));
    ASSERT_FALSE(p.err().lines().empty());
    EXPECT_NE(p.err().lines()[0].text.find("--live takes conveyor"), std::string::npos);
}

}  // namespace
