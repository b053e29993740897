// server and client end to end. Every test runs in a private IPC namespace,
// so it never reads, fills or removes the queues of the machine's user, and
// tests can run side by side. The queue names are fixed, so a namespace of
// its own is the only way to give each run queues of its own.
#include "private_ipc_test.h"
#include "process_runner.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using runner::after;
using runner::error_text;
using runner::exited;
using runner::Line;
using runner::LineSink;
using runner::Process;
using runner::texts;
using runner::write_file;

const std::string before = "Before synchronizazion";
const std::string after_line = "After synchronizazion";
const char* const server_name = "/server.mq";
const char* const client_name = "/client.mq";
constexpr uid_t nobody = 65534;

// Whether a second, unprivileged user can be run here: only with real root,
// not inside a user namespace that maps a single user.
bool can_run_as_nobody()
{
    std::ifstream map("/proc/self/uid_map");
    std::string inside, outside, count;
    map >> inside >> outside >> count;
    return geteuid() == 0 && outside == "0" && count != "1";
}

mqd_t make_queue(const char* name, long max_messages, long message_size, mode_t mode = 0700)
{
    mq_attr attr{};
    attr.mq_maxmsg = max_messages;
    attr.mq_msgsize = message_size;
    const mqd_t q = mq_open(name, O_RDWR | O_CREAT | O_EXCL, mode, &attr);
    EXPECT_NE(q, static_cast<mqd_t>(-1)) << "making " << name << ": " << error_text();
    return q;
}

// Queues as the server makes them, for tests that fill them first.
void make_server_queues()
{
    mq_close(make_queue(server_name, 5, 4));
    mq_close(make_queue(client_name, 5, 4));
}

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

std::optional<mq_attr> attributes(const char* name)
{
    const mqd_t q = mq_open(name, O_RDONLY);
    if (q == static_cast<mqd_t>(-1))
        return std::nullopt;
    mq_attr attr{};
    mq_getattr(q, &attr);
    mq_close(q);
    return attr;
}

// Waits until the server has made both queues: a client started before that
// could not open them.
bool wait_for_queues(runner::Clock::time_point deadline)
{
    while (!attributes(server_name) || !attributes(client_name)) {
        if (runner::Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<std::string> server_lines(int received = 4, int sent = 4)
{
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(received) + static_cast<std::size_t>(sent));
    for (int i = 0; i < received; i++)
        lines.push_back("message received from thread " + std::to_string(i));
    for (int j = 0; j < sent; j++)
        lines.push_back("message sent to the " + std::to_string(j) + "-th thread");
    return lines;
}

// The barrier's guarantee in the clients' merged output: no client is past
// it before every client has reached it.
std::string check_clients(const std::vector<std::string>& merged, int clients)
{
    int befores = 0;
    int afters = 0;
    for (const std::string& l : merged) {
        if (l == before) {
            befores++;
        } else if (l == after_line) {
            if (befores < clients) {
                return "a client was past the barrier after only " + std::to_string(befores) +
                       " had reached it";
            }
            afters++;
        } else {
            return "unexpected client line '" + l + "'";
        }
    }
    if (befores != clients || afters != clients) {
        return std::to_string(befores) + " before-lines and " + std::to_string(afters) +
               " after-lines";
    }
    return "";
}

runner::Options to(LineSink& out)
{
    runner::Options options;
    options.input = runner::Input::null;
    options.out = &out;
    return options;
}

runner::Options quiet()
{
    runner::Options options;
    options.input = runner::Input::null;
    return options;
}

// One whole barrier: a server, then four clients at random moments within
// max_jitter_ms of each other. Returns what went wrong, or nothing.
std::string run_round(std::mt19937& random, int max_jitter_ms)
{
    std::uniform_int_distribution<int> jitter(0, max_jitter_ms);
    Process server({SERVER_PATH}, quiet());
    if (!wait_for_queues(after(10)))
        return "the server made no queues";
    LineSink clients;
    std::vector<std::unique_ptr<Process>> parties;
    for (int i = 0; i < 4; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(jitter(random)));
        parties.push_back(
            std::make_unique<Process>(std::vector<std::string>{CLIENT_PATH}, to(clients)));
    }
    clients.close_write();
    std::string wrong;
    for (auto& p : parties) {
        const runner::Status s = p->wait(after(10));
        if (s != exited(0))
            wrong += "client: " + runner::describe(s) + "; ";
    }
    const runner::Status s = server.wait(after(10));
    if (s != exited(0))
        wrong += "server: " + runner::describe(s) + "; ";
    if (!clients.wait_closed(after(5)) || !server.out().wait_closed(after(5)))
        return wrong + "output never ended";
    if (texts(server.out().lines()) != server_lines())
        wrong += "server lines out of order; ";
    wrong += check_clients(texts(clients.lines()), 4);
    return wrong;
}

using Barrier = PrivateIpcTest;

TEST_F(Barrier, ServerWaitsForTheFourthClientThenReleasesAll)
{
    Process server({SERVER_PATH}, quiet());
    ASSERT_TRUE(wait_for_queues(after(10)));
    LineSink clients;
    std::vector<std::unique_ptr<Process>> parties;
    for (int i = 0; i < 3; i++) {
        parties.push_back(
            std::make_unique<Process>(std::vector<std::string>{CLIENT_PATH}, to(clients)));
        ASSERT_TRUE(server.out().wait_lines(i + 1, after(10)));
    }
    // Three arrivals: the server keeps waiting, and so does every client.
    ASSERT_TRUE(
        clients.wait_until([](const std::vector<Line>& l) { return l.size() >= 3; }, after(5)));
    server.out().wait_until([](const std::vector<Line>& l) { return l.size() > 3; }, after(0.5));
    EXPECT_EQ(texts(server.out().lines()), server_lines(3, 0));
    EXPECT_EQ(texts(clients.lines()), std::vector<std::string>(3, before));
    for (auto& p : parties)
        EXPECT_TRUE(p->running()) << "a client passed with only three at the barrier";

    parties.push_back(
        std::make_unique<Process>(std::vector<std::string>{CLIENT_PATH}, to(clients)));
    clients.close_write();
    for (auto& p : parties)
        EXPECT_EQ(p->wait(after(10)), exited(0));
    EXPECT_EQ(server.wait(after(10)), exited(0));
    ASSERT_TRUE(clients.wait_closed(after(5)));
    ASSERT_TRUE(server.out().wait_closed(after(5)));
    EXPECT_EQ(texts(server.out().lines()), server_lines());
    EXPECT_EQ(check_clients(texts(clients.lines()), 4), "");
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
    Process server({SERVER_PATH}, quiet());
    ASSERT_TRUE(wait_for_queues(after(10)));
    for (const char* name : {server_name, client_name}) {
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

class Failures : public Barrier, public testing::WithParamInterface<Failure> {};

TEST_P(Failures, ReportOnStandardErrorAndEndWith255)
{
    const Failure& f = GetParam();
    if (f.as_nobody && !can_run_as_nobody())
        GTEST_SKIP() << "needs real root, to run the program as another user";
    f.setup();
    LineSink merged;
    runner::Options options = to(merged);
    options.err = &merged;
    if (f.as_nobody)
        options.uid = nobody;
    Process p({f.program}, options);
    merged.close_write();
    EXPECT_EQ(p.wait(after(10)), exited(255));
    ASSERT_TRUE(merged.wait_closed(after(5)));
    EXPECT_EQ(texts(merged.lines()), f.lines);
}

void no_queues() {}

// Three barrier tests make /server.mq for the failure to find.
void server_queue_only()
{
    mq_close(make_queue(server_name, 5, 4));
}

void server_queue_of_root_alone()
{
    mq_close(make_queue(server_name, 5, 4, 0700));
}

void room_for_one_queue()
{
    ASSERT_TRUE(write_file("/proc/sys/fs/mqueue/queues_max", "1"));
}

void oversized_server_queue()
{
    mq_close(make_queue(server_name, 5, 8));
    mq_close(make_queue(client_name, 5, 4));
}

void oversized_client_queue()
{
    mq_close(make_queue(server_name, 5, 4));
    mq_close(make_queue(client_name, 5, 8));
}

void undersized_server_queue()
{
    mq_close(make_queue(server_name, 5, 2));
    mq_close(make_queue(client_name, 5, 4));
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
                            server_queue_only,
                            false,
                            {"Could not open client queue: No such file or directory"}},
                    Failure{"ServerRefusedPermission",
                            SERVER_PATH,
                            server_queue_of_root_alone,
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
    if (!can_run_as_nobody())
        GTEST_SKIP() << "needs real root, to run the program as another user";
    server_queue_of_root_alone();
    runner::Options options = quiet();
    options.uid = nobody;
    Process server({SERVER_PATH}, options);
    EXPECT_EQ(server.wait(after(10)), exited(255));
    EXPECT_FALSE(attributes(client_name)) << "/client.mq was made after the first open failed";
}

TEST_F(Barrier, ArrivalsLeftOverCountTowardTheNextFour)
{
    make_server_queues();
    send(server_name, "old1", 5);
    send(server_name, "old2", 5);
    Process server({SERVER_PATH}, quiet());
    LineSink clients;
    Process first({CLIENT_PATH}, to(clients));
    Process second({CLIENT_PATH}, to(clients));
    clients.close_write();
    EXPECT_EQ(first.wait(after(10)), exited(0));
    EXPECT_EQ(second.wait(after(10)), exited(0));
    EXPECT_EQ(server.wait(after(10)), exited(0));
    ASSERT_TRUE(server.out().wait_closed(after(5)));
    EXPECT_EQ(texts(server.out().lines()), server_lines());
    // Two releases found no client: they wait for the next run.
    EXPECT_EQ(attributes(client_name)->mq_curmsgs, 2);
    EXPECT_EQ(attributes(server_name)->mq_curmsgs, 0);
}

TEST_F(Barrier, ReleaseLeftOverLetsAClientThroughAtOnceAndItsArrivalStays)
{
    make_server_queues();
    send(client_name, "left", 5);
    Process client({CLIENT_PATH}, quiet());
    EXPECT_EQ(client.wait(after(5)), exited(0));
    ASSERT_TRUE(client.out().wait_closed(after(5)));
    EXPECT_EQ(texts(client.out().lines()), (std::vector<std::string>{before, after_line}));
    const std::vector<Message> arrivals = drain(server_name);
    ASSERT_EQ(arrivals.size(), 1U);
    EXPECT_EQ(arrivals[0].bytes.size(), 4U) << "an arrival is 4 bytes";
    EXPECT_EQ(arrivals[0].priority, 5U) << "an arrival has priority 5";
}

TEST_F(Barrier, ReleasesCarryTheBytesAndPriorityOfTheLastArrival)
{
    make_server_queues();
    // The queue hands these out highest priority first: "aaaa" comes last.
    send(server_name, "aaaa", 1);
    send(server_name, "bbbb", 7);
    send(server_name, "cccc", 3);
    send(server_name, "dddd", 9);
    Process server({SERVER_PATH}, quiet());
    EXPECT_EQ(server.wait(after(10)), exited(0));
    ASSERT_TRUE(server.out().wait_closed(after(5)));
    EXPECT_EQ(texts(server.out().lines()), server_lines());
    EXPECT_EQ(drain(client_name), std::vector<Message>(4, Message{"aaaa", 1}));
}

TEST_F(Barrier, LaterRunsUseTheQueuesAsTheyAre)
{
    // Queues left by someone else, with room for seven: the server must open
    // them unchanged.
    mq_close(make_queue(server_name, 7, 4));
    mq_close(make_queue(client_name, 7, 4));
    std::mt19937 random(7);
    for (int run = 0; run < 2; run++)
        EXPECT_EQ(run_round(random, 100), "") << "run " << run;
    for (const char* name : {server_name, client_name}) {
        EXPECT_EQ(attributes(name)->mq_maxmsg, 7) << name;
        EXPECT_EQ(attributes(name)->mq_curmsgs, 0) << name;
    }
}

}  // namespace
