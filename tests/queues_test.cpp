// tour --queues and tour --queues --remove, on queues made here. Each test
// runs in a private IPC namespace, and the tour inherits it: what the tour
// reports is what the test made, which also shows that it looks in the
// namespace of its caller and not in one of its own.
#include "barrier.h"
#include "private_ipc_test.h"
#include "process_runner.h"
#include "support.h"
#include "system.h"
#include "test_queues.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runner::after;
using runner::error_text;

// These expected lines are compared with the tour's output as whole strings. They hold both for
// queues from make_server_queues and for those of a real server, so a change to the server's
// limits or mode must be repeated in the helper and here.
const std::string server_as_made =
    "/server.mq: exists; owner root, mode 0700; at most 5 messages of 4 bytes; holds 0 messages";
const std::string client_as_made =
    "/client.mq: exists; owner root, mode 0700; at most 5 messages of 4 bytes; holds 0 messages";

using support::can_run_as_nobody;
using support::nobody;

// Puts one message into an existing queue. A failed ASSERT returns only from this function: the
// setup that called it goes on, with the test already marked as failed.
void send(const char* name, const std::string& bytes)
{
    // Without O_CREAT a missing queue is an error, and with O_NONBLOCK a full one makes mq_send
    // fail at once instead of hanging the test.
    const mqd_t q = mq_open(name, O_WRONLY | O_NONBLOCK);
    ASSERT_NE(q, static_cast<mqd_t>(-1)) << name << ": " << error_text();
    ASSERT_EQ(mq_send(q, bytes.data(), bytes.size(), 5), 0) << error_text();
    mq_close(q);
}

// One row of the table below. The rows fill it by position, so a field added or moved here must be
// added or moved in each of them.
struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> args;
    bool as_nobody;
    std::vector<std::string> lines;  // standard output and error, merged
    int status;
    // Empty means that the queue must no longer exist, while 0 means that it must exist and hold
    // nothing.
    std::optional<long> server_left;  // messages /server.mq holds afterwards
    std::optional<long> client_left;
};

// GoogleTest finds this by its exact name and by the type of its argument, and uses it to show the
// parameter in its messages.
void PrintTo(const Case& c, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << c.name;
}

// The tour run to its end, its standard output and error merged.
runner::Ran run_tour(const std::string& tour, const std::vector<std::string>& args,
                     std::optional<uid_t> uid = std::nullopt)
{
    std::vector<std::string> argv = {tour};
    argv.insert(argv.end(), args.begin(), args.end());
    runner::Options options = support::no_input();
    options.uid = uid;
    runner::Ran ran = runner::run_to_end(argv, options, 20s);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(ran.closed);
    return ran;
}

// PrivateIpcTest is already a testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second testing::Test base.
class Queues : public PrivateIpcTest, public testing::WithParamInterface<Case> {};

// Makes the queues of the case, runs the tour once, and then checks its status, its output and
// what is left in the queues. The last check is made from the test process, so it does not rely on
// what the tour says of itself.
TEST_P(Queues, ReportsWhatItFoundAndRemoved)
{
    const Case& c = GetParam();
    const support::RunAs run_as(TOUR_PATH, c.as_nobody);
    // Having no way to switch user skips the case, while a copy that could not be made fails it.
    // Both are settled before any queue is made.
    if (const auto why = run_as.unavailable())
        GTEST_SKIP() << *why;
    ASSERT_FALSE(run_as.path().empty()) << "could not copy the tour where another user can run it";
    // Runs as the user of the test program, not as the one the tour is given. That is how a case
    // with as_nobody set meets queues that belong to root.
    c.setup();
    // Taken after the setup, so that the limit below measures the tour alone.
    const auto begun = runner::Clock::now();
    const runner::Ran ran = run_tour(run_as.path(), c.args, run_as.uid());
    // None of them waits: not even --wait on a queue it may never open.
    EXPECT_LT(runner::Clock::now() - begun, 5s);
    EXPECT_EQ(ran.status, runner::exited(c.status));
    EXPECT_EQ(ran.lines, c.lines);
    EXPECT_EQ(held(server_queue_name), c.server_left);
    EXPECT_EQ(held(client_queue_name), c.client_left);
}

// Stands in the table as a real function because calling an empty std::function would throw.
void no_queues() {}

// Two arrivals and one release left over, in queues not made by the server.
void leftovers()
{
    // Limits and mode all differ from the defaults, so the report can match only if the tour reads
    // them from the queue: 3, 16 and 0640 here against 5, 4 and 0700 for the client queue.
    make_queue(server_queue_name, {3, 16, 0640});
    make_queue(client_queue_name);
    send(server_queue_name, "arrv");
    send(server_queue_name, "arrv");
    send(client_queue_name, "rels");
}

void server_queue_of_root_alone()
{
    // Mode 0600 gives group and others nothing, so opening it as nobody fails with "Permission
    // denied". The client queue is left out on purpose: the same cases also expect "does not
    // exist".
    make_queue(server_queue_name, {.mode = 0600});
}

// Queues whose messages are twice the token: every receive of the barrier
// fails on the server's.
void queues_of_longer_messages()
{
    make_queue(server_queue_name, {.message_size = 8});
    make_queue(client_queue_name);
}

// Two messages here and one below, so that the plural and the singular wording are both checked.
const std::string leftover_server =
    "/server.mq: exists; owner root, mode 0640; at most 3 messages of 16 bytes; holds 2 messages";
const std::string leftover_client =
    "/client.mq: exists; owner root, mode 0700; at most 5 messages of 4 bytes; holds 1 message";

INSTANTIATE_TEST_SUITE_P(
    Cases, Queues,
    testing::Values(
        Case{"NoQueues",
             no_queues,
             {"--queues"},
             false,
             {"/server.mq: does not exist", "/client.mq: does not exist"},
             1,
             std::nullopt,
             std::nullopt},
        Case{"QueuesAsTheServerMakesThem",
             make_server_queues,
             {"--queues"},
             false,
             {server_as_made, client_as_made},
             0,
             0,
             0},
        // Looking takes nothing out.
        Case{"QueuesHoldingMessages",
             leftovers,
             {"--queues"},
             false,
             {leftover_server, leftover_client},
             0,
             2,
             1},
        Case{"RemoveQueuesHoldingMessages",
             leftovers,
             {"--queues", "--remove"},
             false,
             {leftover_server, leftover_client, "/server.mq: removed", "/client.mq: removed"},
             0,
             std::nullopt,
             std::nullopt},
        Case{"RemoveNoQueues",
             no_queues,
             {"--queues", "--remove"},
             false,
             {"/server.mq: does not exist", "/client.mq: does not exist",
              "/server.mq: nothing to remove", "/client.mq: nothing to remove"},
             0,
             std::nullopt,
             std::nullopt},
        Case{"QueueOfAnotherUser",
             server_queue_of_root_alone,
             {"--queues"},
             true,
             {"/server.mq: exists, but cannot be opened: Permission denied",
              "/client.mq: does not exist"},
             1,
             0,
             std::nullopt},
        Case{"WaitForQueuesThatAreThere",
             make_server_queues,
             {"--queues", "--wait"},
             false,
             {server_as_made, client_as_made},
             0,
             0,
             0},
        Case{"WaitOnQueuesOfAnotherMessageSize",
             queues_of_longer_messages,
             {"--queues", "--wait"},
             false,
             {"/server.mq: exists; owner root, mode 0700; at most 5 messages of 8 bytes; holds 0 "
              "messages",
              client_as_made,
              "tour: /server.mq takes messages of 8 bytes, and the barrier's are 4: the server "
              "and its clients cannot use it; tour --queues --remove removes it"},
             1,
             0,
             0},
        // The hand-run barrier of docs/programs.md waits so on the server: another
        // user's queue must end the wait at once, saying why.
        Case{"WaitOnQueueOfAnotherUser",
             server_queue_of_root_alone,
             {"--queues", "--wait"},
             true,
             {"/server.mq: exists, but cannot be opened: Permission denied",
              "/client.mq: does not exist",
              "tour: only the owner of a queue, or root, can open or remove it"},
             1,
             0,
             std::nullopt},
        Case{"RemoveQueueOfAnotherUser",
             server_queue_of_root_alone,
             {"--remove", "--queues"},
             true,
             {"/server.mq: exists, but cannot be opened: Permission denied",
              "/client.mq: does not exist", "/server.mq: could not remove: Permission denied",
              "/client.mq: nothing to remove"},
             1,
             0,
             std::nullopt}),
    [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

using QueuesArguments = PrivateIpcTest;

// Each list breaks the rule in its own way: an option of another mode, --even-if-open without
// --remove, and --wait together with --remove. The status for such misuse is 2, apart from the 1
// of a failed look or removal.
TEST_F(QueuesArguments, QueuesTakesOnlyItsOwnOptions)
{
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--queues", "--only", "barrier"},
                                               {"--queues", "--even-if-open"},
                                               {"--queues", "--wait", "--remove"}}) {
        const runner::Ran ran = run_tour(TOUR_PATH, args);
        EXPECT_EQ(ran.status, runner::exited(2)) << args.back();
        // Guards the access to lines[0], which would be undefined on empty output.
        ASSERT_FALSE(ran.lines.empty());
        EXPECT_EQ(ran.lines[0],
                  "tour: --queues takes --remove (and --even-if-open) or --wait, and nothing else");
    }
}

// Removing the queues of a live barrier strands its server and clients: the
// tour names who has them open and removes them only when told to all the
// same.
TEST_F(QueuesArguments, RemoveNamesWhoHasThemOpenAndRemovesOnlyWhenToldTo)
{
    runner::Process server({SERVER_PATH}, support::no_input());
    // The server makes its queues some time after it starts. held gives an optional, which is true
    // for a queue with 0 messages too, so this waits for both queues to exist and not for a
    // message.
    ASSERT_TRUE(runner::poll_until(
        [] { return held(server_queue_name) && held(client_queue_name); }, after(10s)));
    const std::string pid = std::to_string(server.pid());
    const std::string refusal =
        "tour: not removed: a process still uses them, and would wait for ever on a queue that "
        "is gone; tour --queues --remove --even-if-open removes them all the same";
    const runner::Ran refused = run_tour(TOUR_PATH, {"--queues", "--remove"});
    EXPECT_EQ(refused.status, runner::exited(1));
    EXPECT_EQ(refused.lines, (std::vector<std::string>{
                                 server_as_made, client_as_made,
                                 "/server.mq: open in process " + pid + " (server)",
                                 "/client.mq: open in process " + pid + " (server)", refusal}));
    // The refusal must leave both queues in place: a removed one would give an empty optional,
    // which is not equal to 0.
    EXPECT_EQ(held(server_queue_name), 0);
    EXPECT_EQ(held(client_queue_name), 0);

    const runner::Ran forced = run_tour(TOUR_PATH, {"--queues", "--remove", "--even-if-open"});
    EXPECT_EQ(forced.status, runner::exited(0));
    EXPECT_EQ(forced.lines,
              (std::vector<std::string>{server_as_made, client_as_made, "/server.mq: removed",
                                        "/client.mq: removed"}));
    EXPECT_EQ(held(server_queue_name), std::nullopt);
    EXPECT_EQ(held(client_queue_name), std::nullopt);
    // Unlinking a queue takes away only its name. The queue itself lasts until the last descriptor
    // is closed, so the server is not ended by the removal.
    EXPECT_TRUE(server.running()) << "the server holds its descriptors still";
}

// A user's queues that other users may open, held open by a process of
// another user: the user cannot look into that process, so the tour does
// not take the queues for unused.
TEST_F(QueuesArguments, RemoveRefusesWhereAnotherUsersProcessMayHoldThem)
{
    if (!can_run_as_nobody())
        GTEST_SKIP() << "needs real root, to run the tour as another user";
    for (const char* name : {server_queue_name, client_queue_name}) {
        make_queue(name, {.mode = 0666});
        const mqd_t q = mq_open(name, O_RDONLY);
        ASSERT_NE(q, static_cast<mqd_t>(-1)) << error_text();
        ASSERT_EQ(fchown(q, nobody, nobody), 0) << error_text();
        mq_close(q);
    }
    // Held by this process, root's, as another user's server would hold it.
    const mqd_t held_open = mq_open(server_queue_name, O_RDONLY);
    ASSERT_NE(held_open, static_cast<mqd_t>(-1)) << error_text();
    const support::ReachableCopy tour(TOUR_PATH);
    ASSERT_FALSE(tour.path().empty());
    const runner::Ran refused = run_tour(tour.path(), {"--queues", "--remove"}, nobody);
    EXPECT_EQ(refused.status, runner::exited(1));
    ASSERT_FALSE(refused.lines.empty());
    EXPECT_EQ(refused.lines.back(),
              "tour: not removed: another user's process may still use them, and would wait for "
              "ever on a queue that is gone; tour --queues --remove --even-if-open removes them "
              "all the same");
    EXPECT_TRUE(std::ranges::any_of(refused.lines, [](const std::string& l) {
        return l.starts_with("/server.mq: mode 0666 lets other users open it, and ");
    }));
    EXPECT_EQ(held(server_queue_name), 0);
    const runner::Ran forced =
        run_tour(tour.path(), {"--queues", "--remove", "--even-if-open"}, nobody);
    EXPECT_EQ(forced.status, runner::exited(0));
    EXPECT_EQ(held(server_queue_name), std::nullopt);
    mq_close(held_open);
}

// The hand-run barrier of docs/programs.md, on a shared machine where another user's
// run left the queues: it must stop, saying why, not wait for ever for
// queues it may not open.
TEST_F(QueuesArguments, ReadmeBarrierStopsOnQueuesOfAnotherUser)
{
    if (!can_run_as_nobody())
        GTEST_SKIP() << "needs real root, to run the example as another user";
    std::ifstream readme(PROGRAMS_PAGE);
    std::string block;
    for (std::string line; std::getline(readme, line);) {
        if (line == "```sh") {
            block.clear();
            continue;
        }
        if (line == "```" && block.find("server &") != std::string::npos)
            break;
        block += line + "\n";
    }
    ASSERT_NE(block.find("server &"), std::string::npos)
        << "no barrier example in docs/programs.md";
    make_server_queues();  // root's, mode 0700
    const support::ReachableCopy tour(TOUR_PATH);
    const support::ReachableCopy server(SERVER_PATH);
    const support::ReachableCopy client(CLIENT_PATH);
    ASSERT_FALSE(tour.path().empty() || server.path().empty() || client.path().empty());
    const auto folder = [](const std::string& path) { return path.substr(0, path.rfind('/')); };
    runner::Options options = support::no_input();
    options.uid = nobody;
    options.env = {"PATH=" + folder(tour.path()) + ":" + folder(server.path()) + ":" +
                   folder(client.path()) + ":/usr/bin:/bin"};
    const runner::Ran bash = runner::run_to_end({"/bin/bash", "-c", block}, options, 15s);
    EXPECT_NE(bash.status.kind, runner::Status::timed_out) << block;
    ASSERT_TRUE(bash.closed);
    const std::vector<std::string>& lines = bash.lines;
    for (const char* expected : {"/server.mq: could not remove: Permission denied",
                                 "Could not create server message queue: Permission denied",
                                 "/server.mq: exists, but cannot be opened: Permission denied"})
        EXPECT_NE(std::ranges::find(lines, expected), lines.end()) << expected;
    EXPECT_EQ(std::ranges::find(lines, "Before synchronizazion"), lines.end())
        << "a client ran into queues it may not use";
}

}  // namespace
