// server and client end to end. Every test runs in a private IPC namespace,
// so it never reads, fills or removes the queues of the machine's user, and
// tests can run side by side. The queue names are fixed, so a namespace of
// its own is the only way to give each run queues of its own.
#include "barrier.h"
#include "narration.h"
#include "private_ipc_test.h"
#include "support.h"
#include "system.h"
#include "test_queues.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using narration::server_lines;
using runner::after;
using runner::error_text;
using runner::exited;
using runner::Line;
using runner::LineSink;
using runner::Process;
using runner::texts;
using runner::write_file;
using support::no_input;
using namespace std::chrono_literals;

const std::string before(narration::client_before);
const std::string after_line(narration::client_after);

void send(const char* name, const std::string& bytes, unsigned priority)
{
    const mqd_t q = mq_open(name, O_WRONLY | O_NONBLOCK);
    ASSERT_NE(q, static_cast<mqd_t>(-1)) << name << ": " << error_text();
    ASSERT_EQ(mq_send(q, bytes.data(), bytes.size(), priority), 0) << error_text();
    mq_close(q);
}

struct Message {
    std::string bytes;
    unsigned priority;
    bool operator==(const Message&) const = default;
};

void PrintTo(const Message& m, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << "'" << m.bytes << "' at priority " << m.priority;
}

// Takes every message out of a queue, without waiting.
std::vector<Message> drain(const char* name)
{
    std::vector<Message> all;
    const mqd_t q = mq_open(name, O_RDONLY | O_NONBLOCK);
    EXPECT_NE(q, static_cast<mqd_t>(-1)) << name << ": " << error_text();
    mq_attr attr{};
    mq_getattr(q, &attr);
    std::string buffer(static_cast<std::size_t>(attr.mq_msgsize), '\0');
    unsigned priority = 0;
    for (;;) {
        const ssize_t n = mq_receive(q, buffer.data(), buffer.size(), &priority);
        if (n < 0)
            break;
        all.push_back({buffer.substr(0, static_cast<std::size_t>(n)), priority});
    }
    mq_close(q);
    return all;
}

// Waits until the server has made both queues: a client started before that
// could not open them.
bool wait_for_queues(runner::Clock::time_point deadline)
{
    return runner::poll_until(
        [] {
            return runner::queue_exists(server_queue_name) &&
                   runner::queue_exists(client_queue_name);
        },
        deadline);
}

// The barrier's guarantee, on the clients' lines, each from a sink of its
// own, and the server's.
std::string check_barrier(Process& server, const std::vector<std::unique_ptr<Process>>& clients)
{
    std::vector<std::vector<narration::Stamped>> stamped;
    for (const auto& c : clients) {
        stamped.emplace_back();
        for (const Line& l : c->out().lines())
            stamped.back().push_back({l.at, l.text});
    }
    const narration::Problem p = narration::barrier_order(texts(server.out().lines()), stamped);
    return p ? p->text : "";
}

runner::Options to(LineSink& out)
{
    runner::Options options = no_input();
    options.out = &out;
    return options;
}

// One whole barrier: a server, then four clients at random moments within
// max_jitter_ms of each other. Returns what went wrong, or nothing.
std::string run_round(std::mt19937& random, int max_jitter_ms)
{
    std::uniform_int_distribution<int> jitter(0, max_jitter_ms);
    Process server({SERVER_PATH}, no_input());
    if (!wait_for_queues(after(10s)))
        return "the server made no queues";
    std::vector<std::unique_ptr<Process>> parties;
    for (int i = 0; i < 4; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(jitter(random)));
        parties.push_back(
            std::make_unique<Process>(std::vector<std::string>{CLIENT_PATH}, no_input()));
    }
    std::string wrong;
    for (auto& p : parties) {
        const runner::Status s = p->wait(after(10s));
        if (s != exited(0))
            wrong += "client: " + runner::describe(s) + "; ";
    }
    const runner::Status s = server.wait(after(10s));
    if (s != exited(0))
        wrong += "server: " + runner::describe(s) + "; ";
    for (auto& p : parties) {
        if (!p->out().wait_closed(after(5s)))
            return wrong + "a client's output never ended";
    }
    if (!server.out().wait_closed(after(5s)))
        return wrong + "the server's output never ended";
    return wrong + check_barrier(server, parties);
}

using Barrier = PrivateIpcTest;

TEST_F(Barrier, ServerWaitsForTheFourthClientThenReleasesAll)
{
    Process server({SERVER_PATH}, no_input());
    ASSERT_TRUE(wait_for_queues(after(10s)));
    LineSink clients;
    std::vector<std::unique_ptr<Process>> parties;
    for (int i = 0; i < 3; i++) {
        parties.push_back(
            std::make_unique<Process>(std::vector<std::string>{CLIENT_PATH}, to(clients)));
        ASSERT_TRUE(server.out().wait_lines(i + 1, after(10s)));
    }
    // Three arrivals: the server keeps waiting, and so does every client.
    ASSERT_TRUE(
        clients.wait_until([](const std::vector<Line>& l) { return l.size() >= 3; }, after(5s)));
    server.out().wait_until([](const std::vector<Line>& l) { return l.size() > 3; }, after(500ms));
    EXPECT_EQ(texts(server.out().lines()), server_lines(3, 0));
    EXPECT_EQ(texts(clients.lines()), std::vector<std::string>(3, before));
    for (auto& p : parties)
        EXPECT_TRUE(p->running()) << "a client passed with only three at the barrier";

    parties.push_back(
        std::make_unique<Process>(std::vector<std::string>{CLIENT_PATH}, to(clients)));
    clients.close_write();
    for (auto& p : parties)
        EXPECT_EQ(p->wait(after(10s)), exited(0));
    EXPECT_EQ(server.wait(after(10s)), exited(0));
    ASSERT_TRUE(clients.wait_closed(after(5s)));
    ASSERT_TRUE(server.out().wait_closed(after(5s)));
    EXPECT_EQ(texts(server.out().lines()), server_lines());
    // Each line of the shared sink is one write: the true order of the writes.
    const auto merged = texts(clients.lines());
    ASSERT_EQ(merged.size(), 8U);
    EXPECT_EQ(std::vector<std::string>(merged.begin(), merged.begin() + 4),
              std::vector<std::string>(4, before))
        << "a client was past the barrier before the fourth had reached it";
    EXPECT_EQ(std::vector<std::string>(merged.begin() + 4, merged.end()),
              std::vector<std::string>(4, after_line));
    EXPECT_TRUE(server.err().lines().empty());
}

TEST_F(Barrier, ManyRoundsSideBySideKeepTheBarrier)
{
    constexpr int rounds = 200;
    constexpr int workers = 16;
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (int w = 0; w < workers; w++) {
        threads.emplace_back([&, w] {
            std::mt19937 random(static_cast<unsigned>(w));
            for (int r = w; r < rounds; r += workers) {
                // A namespace of its own for every round: the next round
                // starts from no queues, and rounds cannot meet.
                std::string wrong = runner::enter_private_ipc().value_or("");
                if (wrong.empty())
                    wrong = run_round(random, 40);
                if (!wrong.empty()) {
                    const std::lock_guard lock(mutex);
                    failures.push_back("round " + std::to_string(r) + ": " + wrong);
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    std::string all;
    for (const std::string& f : failures)
        all += f + "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " rounds failed:\n" << all;
}

TEST_F(Barrier, ServerMakesItsQueuesWithTheAgreedAttributes)
{
    Process server({SERVER_PATH}, no_input());
    ASSERT_TRUE(wait_for_queues(after(10s)));
    for (const char* name : {server_queue_name, client_queue_name}) {
        const mqd_t q = mq_open(name, O_RDONLY);
        ASSERT_NE(q, static_cast<mqd_t>(-1));
        mq_attr attr{};
        ASSERT_EQ(mq_getattr(q, &attr), 0);
        EXPECT_EQ(attr.mq_flags, 0) << name;
        EXPECT_EQ(attr.mq_maxmsg, 5) << name;
        EXPECT_EQ(attr.mq_msgsize, 4) << name;
        EXPECT_EQ(attr.mq_curmsgs, 0) << name;
        // On Linux a queue descriptor is a file descriptor of the queue.
        struct stat st {};
        ASSERT_EQ(fstat(q, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700U) << name;
        mq_close(q);
    }
    EXPECT_TRUE(server.running());
}

struct Failure {
    const char* name;
    const char* program;
    std::function<void()> setup;
    bool as_nobody;
    std::vector<std::string> lines;  // standard output and error, merged
};

void PrintTo(const Failure& f, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << f.name;
}

class Failures : public Barrier, public testing::WithParamInterface<Failure> {};

TEST_P(Failures, ReportOnStandardErrorAndEndWith255)
{
    const Failure& f = GetParam();
    const support::RunAs run_as(f.program, f.as_nobody);
    if (const auto why = run_as.unavailable())
        GTEST_SKIP() << *why;
    ASSERT_FALSE(run_as.path().empty()) << "could not copy " << f.program << " for another user";
    f.setup();
    runner::Options options = no_input();
    options.uid = run_as.uid();
    const runner::Ran ran = runner::run_to_end({run_as.path()}, options, 10s);
    EXPECT_EQ(ran.status, exited(255));
    ASSERT_TRUE(ran.closed);
    EXPECT_EQ(ran.lines, f.lines);
}

void no_queues() {}

// /server.mq alone, as the server makes it: the test's user (root) may
// open it, nobody may not, and /client.mq is missing.
void server_queue_alone()
{
    make_queue(server_queue_name);
}

void room_for_one_queue()
{
    ASSERT_TRUE(write_file("/proc/sys/fs/mqueue/queues_max", "1"));
}

void oversized_server_queue()
{
    make_queue(server_queue_name, {.message_size = 8});
    make_queue(client_queue_name);
}

void oversized_client_queue()
{
    make_queue(server_queue_name);
    make_queue(client_queue_name, {.message_size = 8});
}

void undersized_server_queue()
{
    make_queue(server_queue_name, {.message_size = 2});
    make_queue(client_queue_name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Failures,
    testing::Values(Failure{"ClientWithoutQueues",
                            CLIENT_PATH,
                            no_queues,
                            false,
                            {"Could not open server queue: No such file or directory"}},
                    Failure{"ClientWithoutClientQueue",
                            CLIENT_PATH,
                            server_queue_alone,
                            false,
                            {"Could not open client queue: No such file or directory"}},
                    Failure{"ServerRefusedPermission",
                            SERVER_PATH,
                            server_queue_alone,
                            true,
                            {"Could not create server message queue: Permission denied"}},
                    Failure{"ServerCannotCreateSecondQueue",
                            SERVER_PATH,
                            room_for_one_queue,
                            true,
                            {"Could not create client message queue: No space left on device"}},
                    Failure{"ServerOnOversizedServerQueue",
                            SERVER_PATH,
                            oversized_server_queue,
                            false,
                            {"Error in receive: Message too long"}},
                    Failure{"ClientOnOversizedClientQueue",
                            CLIENT_PATH,
                            oversized_client_queue,
                            false,
                            {before, "Error in receive: Message too long"}},
                    Failure{"ClientOnUndersizedServerQueue",
                            CLIENT_PATH,
                            undersized_server_queue,
                            false,
                            {before, "Error in send: Message too long"}}),
    [](const testing::TestParamInfo<Failure>& i) { return i.param.name; });

TEST_F(Barrier, RefusedServerDoesNotAttemptTheSecondQueue)
{
    const support::RunAs run_as(SERVER_PATH, true);
    if (const auto why = run_as.unavailable())
        GTEST_SKIP() << *why;
    ASSERT_FALSE(run_as.path().empty());
    server_queue_alone();
    runner::Options options = no_input();
    options.uid = run_as.uid();
    Process server({run_as.path()}, options);
    EXPECT_EQ(server.wait(after(10s)), exited(255));
    EXPECT_FALSE(queue_attributes(client_queue_name))
        << "/client.mq was made after the first open failed";
}

// What a run finds in queues that outlive it, and what it leaves there.
struct Leftover {
    const char* name;
    std::vector<Message> arrivals;  // in /server.mq before the run
    std::vector<Message> releases;  // in /client.mq before the run
    bool server;                    // whether the server runs
    int clients;                    // how many clients run
    std::vector<Message> arrivals_left;
    std::vector<Message> releases_left;
};

void PrintTo(const Leftover& l, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << l.name;
}

class Leftovers : public Barrier, public testing::WithParamInterface<Leftover> {};

TEST_P(Leftovers, CountAsPartiesOfTheNextRun)
{
    const Leftover& l = GetParam();
    make_server_queues();
    for (const Message& m : l.arrivals)
        send(server_queue_name, m.bytes, m.priority);
    for (const Message& m : l.releases)
        send(client_queue_name, m.bytes, m.priority);
    std::optional<Process> server;
    if (l.server)
        server.emplace(std::vector<std::string>{SERVER_PATH}, no_input());
    std::vector<std::unique_ptr<Process>> clients;
    clients.reserve(static_cast<std::size_t>(l.clients));
    for (int i = 0; i < l.clients; i++) {
        clients.push_back(
            std::make_unique<Process>(std::vector<std::string>{CLIENT_PATH}, no_input()));
    }
    for (auto& c : clients) {
        EXPECT_EQ(c->wait(after(10s)), exited(0));
        ASSERT_TRUE(c->out().wait_closed(after(5s)));
        EXPECT_EQ(texts(c->out().lines()), (std::vector<std::string>{before, after_line}));
    }
    if (server) {
        EXPECT_EQ(server->wait(after(10s)), exited(0));
        ASSERT_TRUE(server->out().wait_closed(after(5s)));
        EXPECT_EQ(texts(server->out().lines()), server_lines());
    }
    EXPECT_EQ(drain(server_queue_name), l.arrivals_left);
    EXPECT_EQ(drain(client_queue_name), l.releases_left);
}

const Message arrival{"arrv", 5};  // what a client sends

INSTANTIATE_TEST_SUITE_P(
    Cases, Leftovers,
    testing::Values(
        // Two stale arrivals make two clients enough; the two releases that
        // found no client wait for the next run.
        Leftover{"ArrivalsCountTowardTheNextFour",
                 {{"old1", 5}, {"old2", 5}},
                 {},
                 true,
                 2,
                 {},
                 {arrival, arrival}},
        // A stale release lets a client through with no server; its arrival
        // stays for the next server to count.
        Leftover{"ReleaseLetsAClientThroughAtOnce", {}, {{"left", 5}}, false, 1, {arrival}, {}},
        // The queue hands arrivals out highest priority first, so "aaaa"
        // comes last, and every release carries its bytes and priority.
        Leftover{"ReleasesCarryTheLastArrival",
                 {{"aaaa", 1}, {"bbbb", 7}, {"cccc", 3}, {"dddd", 9}},
                 {},
                 true,
                 0,
                 {},
                 std::vector<Message>(4, Message{"aaaa", 1})}),
    [](const testing::TestParamInfo<Leftover>& i) { return i.param.name; });

TEST_F(Barrier, LaterRunsUseTheQueuesAsTheyAre)
{
    // Queues left by someone else, with room for seven: the server must open
    // them unchanged.
    make_queue(server_queue_name, {.max_messages = 7});
    make_queue(client_queue_name, {.max_messages = 7});
    std::mt19937 random(7);
    for (int run = 0; run < 2; run++)
        EXPECT_EQ(run_round(random, 100), "") << "run " << run;
    for (const char* name : {server_queue_name, client_queue_name}) {
        EXPECT_EQ(queue_attributes(name)->mq_maxmsg, 7) << name;
        EXPECT_EQ(queue_attributes(name)->mq_curmsgs, 0) << name;
    }
}

}  // namespace
