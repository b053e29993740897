// tour --mistake where a run cannot be made: out of descriptors, or with
// the machine's queues in the way. Built with the mistakes' programs, which
// these runs need.
#include "barrier.h"
#include "private_ipc_test.h"
#include "process_runner.h"
#include "support.h"
#include "test_queues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runner::after;
using runner::Process;

std::string joined(const std::vector<runner::Line>& lines)
{
    std::string all;
    for (const runner::Line& l : lines)
        all += l.text + "\n";
    return all;
}

// Out of descriptors, the run ends with one line that names what failed,
// as the whole tour's does, not with an abort.
TEST(MistakeRun, OutOfDescriptorsEndsWithOneLineAndStatusOne)
{
    Process p({"/usr/bin/prlimit", "--nofile=8", "--", TOUR_PATH, "--mistake", "a_no_wait"},
              support::no_input());
    EXPECT_EQ(p.wait(after(60s)), runner::exited(1));
    ASSERT_TRUE(p.err().wait_closed(after(5s)));
    const std::vector<std::string> said = runner::texts(p.err().lines());
    ASSERT_EQ(said.size(), 1U) << joined(p.err().lines());
    EXPECT_EQ(said[0].rfind("tour: could not start baton", 0), 0U) << said[0];
    EXPECT_NE(said[0].find("Too many open files"), std::string::npos) << said[0];
}

class QueuesInTheWay : public PrivateIpcTest {};

// Without a namespace of its own the barrier's runs would be skipped try
// after try for a queue that is someone's: the tour says so once, at once.
TEST_F(QueuesInTheWay, AreSaidOnceAndEndTheRun)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    make_queue(server_queue_name);
    runner::Options options = support::no_input();
    options.env = {"TOUR_NO_IPC_NAMESPACE=1"};
    Process p({TOUR_PATH, "--mistake", "server_three"}, options);
    // Every try would take a moment: 30 s of them are the fault.
    EXPECT_EQ(p.wait(after(20s)), runner::exited(1));
    ASSERT_TRUE(p.err().wait_closed(after(5s)));
    ASSERT_TRUE(p.out().wait_closed(after(5s)));
    const std::vector<std::string> said = runner::texts(p.err().lines());
    ASSERT_EQ(said.size(), 1U) << joined(p.err().lines());
    EXPECT_NE(said[0].find("/server.mq in the way"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("tour --queues --remove"), std::string::npos) << said[0];
    EXPECT_EQ(joined(p.out().lines()).find("skipped"), std::string::npos)
        << joined(p.out().lines());
}

}  // namespace
