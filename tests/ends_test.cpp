// How the programs end when something around them fails: conveyor's end
// while a worker is blocked writing to a standard output nobody reads, a
// thread, semaphore, mutex or condition variable that cannot be made or a
// thread that cannot be joined, narration that cannot be written, and the
// server's release of arrivals shorter than a token.
#include "barrier.h"
#include "narration.h"
#include "private_ipc_test.h"
#include "support.h"
#include "system.h"
#include "test_queues.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using narration::cons;
using narration::prod;
using narration::prompt;
using runner::after;
using runner::exited;
using runner::Process;
using runner::texts;
using support::paced;
using namespace std::chrono_literals;

// The cases by name in a failure's report.
template <typename Case>
void print_case(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Whether some thread of the process is blocked in a write to its standard
// output, as the kernel shows it: "<number of write> 0x1 ..." while the call
// waits, "running" while a thread runs.
bool blocked_writing_stdout(pid_t pid)
{
    const std::string wanted = std::to_string(SYS_write) + " 0x1 ";
    std::error_code e;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", e)) {
        std::ifstream f(task.path() / "syscall");
        std::string call;
        std::getline(f, call);
        if (call.starts_with(wanted))
            return true;
    }
    return false;
}

bool wait_blocked_writing_stdout(pid_t pid, runner::Clock::time_point deadline)
{
    return runner::poll_until([pid] { return blocked_writing_stdout(pid); }, deadline);
}

// Everything left in the read end of a pipe whose write ends are all closed.
std::string drain(int fd)
{
    std::string all;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        all.append(chunk, static_cast<std::size_t>(n));
    return all;
}

std::vector<std::string> split_lines(const std::string& bytes)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t nl = bytes.find('\n'); nl != std::string::npos; nl = bytes.find('\n', from)) {
        lines.push_back(bytes.substr(from, nl - from));
        from = nl + 1;
    }
    if (from < bytes.size())
        lines.push_back(bytes.substr(from));  // no newline: torn
    return lines;
}

struct Stalled {
    const char* name;
    const char* typed;  // what is typed once a worker is stalled; null: the end of input
    int status;
};
void PrintTo(const Stalled& c, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    print_case(c, os);
}

class StalledOutput : public testing::TestWithParam<Stalled> {};

// Standard output is a pipe of one page that the test has filled but for
// room for the prompt and two worker lines, and never reads: the third
// worker line blocks in its write, holding the stream's lock, and the other
// workers wait for that lock. The end must not wait for any of them, nor for
// a line of the console's own that an "s" or a "b" typed before the "q"
// would print.
TEST_P(StalledOutput, EndsAtOnceWithWholeLinesOnly)
{
    const Stalled& s = GetParam();
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const int size = fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(size, 0);
    // Two lines of 17 or 18 bytes fit in 40, a third does not.
    const std::size_t room = prompt.size() + 1 + 40;
    const std::string filler(static_cast<std::size_t>(size) - room - 1, '#');
    ASSERT_EQ(::write(fds[1], (filler + "\n").data(), filler.size() + 1),
              static_cast<ssize_t>(filler.size() + 1));

    runner::Options options;
    options.output = runner::Output::descriptor;
    options.out_fd = fds[1];
    Process p({CONVEYOR_PATH}, options);
    ::close(fds[1]);
    const bool stalled = wait_blocked_writing_stdout(p.pid(), after(10s));
    EXPECT_TRUE(stalled) << "no worker came to block in its write";
    if (s.typed != nullptr) {
        p.write(s.typed);
    } else {
        p.close_stdin();
    }
    EXPECT_EQ(p.wait(after(3s)), exited(s.status)) << "the end waited for the stalled output";

    const std::vector<std::string> lines = split_lines(drain(fds[0]));
    ::close(fds[0]);
    ASSERT_EQ(lines.size(), 4U) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], filler);
    EXPECT_EQ(lines[1], prompt);
    for (std::size_t i = 2; i < lines.size(); i++)
        EXPECT_TRUE(lines[i] == prod || lines[i] == cons) << "torn line '" << lines[i] << "'";
    EXPECT_EQ(texts(p.err().lines()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ends, StalledOutput,
                         testing::Values(Stalled{"Quit", "q", 255},
                                         Stalled{"StopThenQuit", "sq", 255},
                                         Stalled{"StartThenQuit", "bq", 255},
                                         Stalled{"StopStartThenQuit", "s\nb\nq\n", 255},
                                         Stalled{"EndOfInput", nullptr, 0}),
                         [](const testing::TestParamInfo<Stalled>& i) { return i.param.name; });

struct CallFailure {
    const char* name;
    const char* path;
    const char* call;  // FAIL_CALL: the function, and which of its calls fails
    const char* report;
};
void PrintTo(const CallFailure& c, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    print_case(c, os);
}

class FailedCall : public testing::TestWithParam<CallFailure> {};

TEST_P(FailedCall, IsReportedAndEndsWith255)
{
    const CallFailure& f = GetParam();
    runner::Options options = paced();
    options.env = support::pace.env(FAIL_CALL_PATH);
    options.env.push_back(std::string("FAIL_CALL=") + f.call);
    Process p({f.path}, options);
    EXPECT_EQ(p.wait(after(10s)), exited(255));
    ASSERT_TRUE(p.err().wait_closed(after(5s)));
    EXPECT_EQ(texts(p.err().lines()), std::vector<std::string>{f.report});
}

const char* const no_thread = "Could not create thread: Resource temporarily unavailable";
const char* const no_join = "Could not join thread: Invalid argument";
const char* const no_semaphore = "Could not initialise semaphore: Invalid argument";
const char* const no_mutex = "Could not initialise mutex: Cannot allocate memory";
const char* const no_cond = "Could not initialise condition variable: Cannot allocate memory";

// conveyor starts four producers, then two consumers, and its CircularArray
// initialises its mutex, then canInsert, canExtract and drained; baton and
// tandem initialise their semaphores (tandem sa, then sb), start A, then B,
// and join A, then B.
INSTANTIATE_TEST_SUITE_P(
    Ends, FailedCall,
    testing::Values(
        CallFailure{"ConveyorFirstThread", CONVEYOR_PATH, "pthread_create:1", no_thread},
        CallFailure{"ConveyorSecondThread", CONVEYOR_PATH, "pthread_create:2", no_thread},
        CallFailure{"ConveyorLastThread", CONVEYOR_PATH, "pthread_create:6", no_thread},
        CallFailure{"ConveyorMutex", CONVEYOR_PATH, "pthread_mutex_init:1", no_mutex},
        CallFailure{"ConveyorFirstCond", CONVEYOR_PATH, "pthread_cond_init:1", no_cond},
        CallFailure{"ConveyorLastCond", CONVEYOR_PATH, "pthread_cond_init:3", no_cond},
        CallFailure{"BatonSemaphore", BATON_PATH, "sem_init:1", no_semaphore},
        CallFailure{"BatonFirstThread", BATON_PATH, "pthread_create:1", no_thread},
        CallFailure{"BatonSecondThread", BATON_PATH, "pthread_create:2", no_thread},
        CallFailure{"BatonFirstJoin", BATON_PATH, "pthread_join:1", no_join},
        CallFailure{"BatonSecondJoin", BATON_PATH, "pthread_join:2", no_join},
        CallFailure{"TandemFirstSemaphore", TANDEM_PATH, "sem_init:1", no_semaphore},
        CallFailure{"TandemSecondSemaphore", TANDEM_PATH, "sem_init:2", no_semaphore},
        CallFailure{"TandemFirstThread", TANDEM_PATH, "pthread_create:1", no_thread},
        CallFailure{"TandemSecondThread", TANDEM_PATH, "pthread_create:2", no_thread},
        CallFailure{"TandemFirstJoin", TANDEM_PATH, "pthread_join:1", no_join},
        CallFailure{"TandemSecondJoin", TANDEM_PATH, "pthread_join:2", no_join}),
    [](const testing::TestParamInfo<CallFailure>& i) { return i.param.name; });

// The queues as the server makes them, with the given messages already in
// one of them.
void make_queues(const char* filled, const std::vector<std::string>& messages)
{
    for (const char* name : {server_queue_name, client_queue_name}) {
        make_queue(name, {},
                   std::string_view(name) == filled ? messages : std::vector<std::string>{});
    }
}

struct Unwritable {
    const char* name;
    const char* path;
    bool closed;           // standard output closed, or /dev/full
    const char* queued;    // the queue to fill first, or none
    std::size_t messages;  // how many tokens go into it
};
void PrintTo(const Unwritable& c, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    print_case(c, os);
}

// A run whose narration could not be written is no success: where it would
// end with 0 it reports the write's error and ends with 255.
class UnwritableOutput : public PrivateIpcTest, public testing::WithParamInterface<Unwritable> {
protected:
    void SetUp() override
    {
        if (GetParam().queued != nullptr)
            PrivateIpcTest::SetUp();
    }
};

TEST_P(UnwritableOutput, IsReportedAndEndsWith255)
{
    const Unwritable& u = GetParam();
    if (u.queued != nullptr)
        make_queues(u.queued, std::vector<std::string>(u.messages, "arrv"));
    if (HasFatalFailure())
        return;
    // With descriptor 1 closed the programs run in real time: the library
    // that paces them keeps a file of its own open, which would take the
    // free number 1 and swallow the narration.
    runner::Options options = u.closed ? support::no_input() : paced();
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    options.output = u.closed ? runner::Output::closed : runner::Output::descriptor;
    options.out_fd = full;
    Process p({u.path}, options);
    ::close(full);
    EXPECT_EQ(p.wait(after(10s)), exited(255));
    ASSERT_TRUE(p.err().wait_closed(after(5s)));
    const std::vector<std::string> err = texts(p.err().lines());
    const std::string report = "Could not write standard output: ";
    ASSERT_EQ(err.size(), 1U) << testing::PrintToString(err);
    // A closed descriptor 1 may be taken by the next descriptor the program
    // opens, a message queue, which fails a write in its own way.
    if (u.closed) {
        EXPECT_TRUE(err[0].starts_with(report) && err[0].size() > report.size()) << err[0];
    } else {
        EXPECT_EQ(err[0], report + "No space left on device");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, UnwritableOutput,
    testing::Values(Unwritable{"ConveyorClosed", CONVEYOR_PATH, true, nullptr, 0},
                    Unwritable{"ConveyorFull", CONVEYOR_PATH, false, nullptr, 0},
                    Unwritable{"BatonClosed", BATON_PATH, true, nullptr, 0},
                    Unwritable{"BatonFull", BATON_PATH, false, nullptr, 0},
                    Unwritable{"TandemClosed", TANDEM_PATH, true, nullptr, 0},
                    Unwritable{"TandemFull", TANDEM_PATH, false, nullptr, 0},
                    Unwritable{"ServerClosed", SERVER_PATH, true, server_queue_name, 4},
                    Unwritable{"ServerFull", SERVER_PATH, false, server_queue_name, 4},
                    Unwritable{"ClientClosed", CLIENT_PATH, true, client_queue_name, 1},
                    Unwritable{"ClientFull", CLIENT_PATH, false, client_queue_name, 1}),
    [](const testing::TestParamInfo<Unwritable>& i) { return i.param.name; });

struct ShortArrivals {
    const char* name;
    std::vector<std::string> arrivals;  // in the order sent, the last shorter than a token
    std::string released;               // what each of the four releases must carry
};
void PrintTo(const ShortArrivals& c, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    print_case(c, os);
}

class ShortTokens : public PrivateIpcTest, public testing::WithParamInterface<ShortArrivals> {};

// A release carries the last arrival's bytes; beyond them, the token's bytes
// are zero, never whatever the server's stack or an earlier arrival held.
TEST_P(ShortTokens, ReleasesCarryZerosBeyondTheArrival)
{
    const ShortArrivals& a = GetParam();
    make_queues(server_queue_name, a.arrivals);
    if (HasFatalFailure())
        return;
    Process p({SERVER_PATH}, support::no_input());
    ASSERT_EQ(p.wait(after(10s)), exited(0));

    const mqd_t q = mq_open(client_queue_name, O_RDONLY | O_NONBLOCK);
    ASSERT_NE(q, static_cast<mqd_t>(-1)) << runner::error_text();
    for (int i = 0; i < 4; i++) {
        char token[4];
        unsigned int priority = 0;
        ASSERT_EQ(mq_receive(q, token, sizeof token, &priority), 4) << runner::error_text();
        EXPECT_EQ(std::string(token, sizeof token), a.released) << "release " << i;
        EXPECT_EQ(priority, 5U);
    }
    mq_close(q);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ShortTokens,
    testing::Values(ShortArrivals{"Empty", {"", "", "", ""}, std::string(4, '\0')},
                    ShortArrivals{"OneByte", {"x", "x", "x", "x"}, std::string("x\0\0\0", 4)},
                    ShortArrivals{
                        "OneByteAfterFull",
                        {"\x41\x42\x43\x44", "\x41\x42\x43\x44", "\x41\x42\x43\x44", "\xff"},
                        std::string("\xff\0\0\0", 4)}),
    [](const testing::TestParamInfo<ShortArrivals>& i) { return i.param.name; });

}  // namespace
