// The trace against a record of the kernel taken apart from the tracer's
// own: trace_check runs trace_program on a short program under a perf of its
// own, and every releaser the trace names must be the thread whose call made
// the sleep's last wake-up, every timeout one its last sleep in the kernel
// gave up with, every blocking of a program's thread or process over 1 ms a
// wait or a sleep of the trace. Then the same run, with a wait taken out of
// its trace and a releaser changed, must be seen as such. Last,
// trace_program on what it cannot record, on a deadlock it ends, and on a
// wait it cannot read.
#include "private_ipc_test.h"
#include "process_runner.h"
#include "record.h"
#include "support.h"
#include "system.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The totals trace_check printed last.
struct Totals {
    int named = -1;
    int confirmed = -1;
    int contradicted = -1;
    int missing = -1;
    int timed_out = -1;
    int timeouts_confirmed = -1;
    int said = -1;  // blockings the trace says it cannot read
};

Totals totals(const std::vector<std::string>& lines)
{
    static const std::regex line("^total: .* ([0-9]+) releasers named singly: ([0-9]+) confirmed "
                                 "by the kernel, ([0-9]+) contradicted, .* ([0-9]+) timed out: "
                                 "([0-9]+) whose last sleep timed out in the kernel; .* ([0-9]+) "
                                 "said to be in calls the trace does not read; .* ([0-9]+) of "
                                 "them missing from the trace$");
    Totals t;
    for (const std::string& l : lines) {
        std::smatch m;
        if (std::regex_match(l, m, line)) {
            t = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[7]),
                 std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6])};
        }
    }
    return t;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& l : lines)
        text += l + "\n";
    return text;
}

struct Program {
    const char* name;
    std::vector<std::string> command;
    int timeouts = 0;  // the waits of the program that time out
};

std::ostream& operator<<(std::ostream& os, const Program& p)
{
    return os << p.name;
}

// Each test in a private IPC namespace of its own, for the queue's program,
// and a folder of its own for the record and the traces.
class TraceCheckRun : public PrivateIpcTest {
protected:
    void SetUp() override
    {
        PrivateIpcTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Outside CI, without uftrace or perf's record, skipped with the
        // reason; in CI, which installs both and runs as root, a failure.
        std::optional<std::string> why = trace::missing();
        if (!why)
            why = trace::kernel_missing();
        if (why) {
            if (std::getenv("CI") != nullptr)
                FAIL() << *why;
            GTEST_SKIP() << *why;
        }
        dir_ = testing::TempDir() + "trace_check_" +
               testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(dir_.begin(), dir_.end(), '/', '_');
        std::filesystem::remove_all(dir_);
    }

    // Standard output in lines, standard error in errors.
    runner::Ran check(const std::vector<std::string>& program) const
    {
        std::vector<std::string> argv = {TRACE_CHECK_PATH, dir_, TRACE_PROGRAM_PATH, dir_};
        argv.insert(argv.end(), program.begin(), program.end());
        return runner::run_to_end(argv, runner::no_input(), 90s, runner::Errors::apart);
    }

    runner::Ran again() const
    {
        return runner::run_to_end({TRACE_CHECK_PATH, "--again", dir_}, runner::no_input(), 60s);
    }

    std::string dir_;
};

class TraceCheck : public TraceCheckRun, public testing::WithParamInterface<Program> {};

// perf's own noise (libtraceevent's complaints about event formats it
// cannot parse) stays out of a successful run.
TEST_P(TraceCheck, EveryNamedReleaserIsTheKernelsAndNoBlockingIsMissing)
{
    const runner::Ran ran = check(GetParam().command);
    const std::string text = joined(ran.lines) + joined(ran.errors);
    ASSERT_EQ(ran.status, runner::exited(0)) << text;
    EXPECT_TRUE(ran.errors.empty()) << text;
    const Totals t = totals(ran.lines);
    EXPECT_GT(t.named, 0) << text;
    EXPECT_GT(t.confirmed, 0) << text;
    EXPECT_EQ(t.contradicted, 0) << text;
    EXPECT_EQ(t.missing, 0) << text;
    EXPECT_EQ(t.said, 0) << text;
    EXPECT_EQ(t.timed_out, GetParam().timeouts) << text;
    EXPECT_EQ(t.timeouts_confirmed, GetParam().timeouts) << text;
}

// The programs nobody here wrote for the five: two waiters and two
// releasers of each object, timed waits that time out and that are ended
// early, a broadcast to three, the C++ standard library's waits, and a
// fork with semaphores shared by the two processes.
INSTANTIATE_TEST_SUITE_P(
    Programs, TraceCheck,
    testing::Values(Program{"tandem", {TANDEM_PATH}},
                    Program{"semaphore", {TWO_BY_TWO_PATH, "semaphore"}},
                    Program{"condition", {TWO_BY_TWO_PATH, "condition"}},
                    Program{"queue", {TWO_BY_TWO_PATH, "queue"}}, Program{"timed", {TIMED_PATH}, 4},
                    Program{"broadcast", {BROADCAST_PATH}}, Program{"standard", {STANDARD_PATH}, 1},
                    Program{"forked", {FORKED_PATH}}),
    [](const testing::TestParamInfo<Program>& p) { return std::string(p.param.name); });

// One event of the trace, chosen by pred, changed by change.
template <typename Pred, typename Change>
bool edit(const std::string& file, Pred pred, Change change)
{
    nlohmann::json doc;
    std::ifstream(file) >> doc;
    for (nlohmann::json& e : doc["traceEvents"]) {
        if (pred(e)) {
            change(e);
            std::ofstream(file) << doc.dump();
            return true;
        }
    }
    return false;
}

using TraceCheckSeesALie = TraceCheckRun;

TEST_F(TraceCheckSeesALie, AWaitTakenOutIsMissingAndAnotherReleaserIsContradicted)
{
    const runner::Ran ran = check({TANDEM_PATH});
    ASSERT_EQ(ran.status, runner::exited(0)) << joined(ran.lines) << joined(ran.errors);
    const std::string file = dir_ + "/tandem.json";

    // A's second-long sem_wait on sa, drawn as a plain call.
    ASSERT_TRUE(edit(
        file,
        [](const nlohmann::json& e) {
            return e.value("cat", "") == "wait" && e.value("dur", 0.0) > 500000.0 &&
                   e["args"].value("call", "") == "sem_wait";
        },
        [](nlohmann::json& e) { e["cat"] = "call"; }));
    runner::Ran seen = again();
    EXPECT_EQ(seen.status, runner::exited(1)) << joined(seen.lines);
    EXPECT_GE(totals(seen.lines).missing, 1) << joined(seen.lines);

    // The arrow that names its releaser (B) starting from the main thread.
    const runner::Ran fresh = check({TANDEM_PATH});
    ASSERT_EQ(fresh.status, runner::exited(0)) << joined(fresh.lines) << joined(fresh.errors);
    int main_thread = 0;
    edit(
        file, [](const nlohmann::json& e) { return e.value("ph", "") == "M"; },
        [&](nlohmann::json& e) { main_thread = e.value("pid", 0); });
    ASSERT_TRUE(edit(
        file,
        [](const nlohmann::json& e) {
            return e.value("ph", "") == "s" && e.value("cat", "") == "release";
        },
        [&](nlohmann::json& e) { e["tid"] = main_thread; }));
    seen = again();
    EXPECT_EQ(seen.status, runner::exited(1)) << joined(seen.lines);
    EXPECT_EQ(totals(seen.lines).contradicted, 1) << joined(seen.lines);
}

// A run that cannot be made, or whose command or output fails, fails the
// check: status 1 and one line that says why.
struct Refusal {
    const char* name;
    std::vector<std::string> argv;  // "@" stands for the test's folder
    bool as_nobody;                 // run by an unprivileged user
    std::string in_stderr;
};

void PrintTo(const Refusal& r, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << r.name;
}

class TraceCheckRefuses : public TraceCheckRun, public testing::WithParamInterface<Refusal> {};

TEST_P(TraceCheckRefuses, WithStatusOneAndWhy)
{
    const Refusal& r = GetParam();
    const support::RunAs who(TRACE_CHECK_PATH, r.as_nobody);
    if (const auto why = who.unavailable())
        GTEST_SKIP() << *why;
    std::ifstream setting("/proc/sys/kernel/perf_event_paranoid");
    int paranoid = 2;
    setting >> paranoid;
    if (r.as_nobody && paranoid < 0)
        GTEST_SKIP() << "perf_event_paranoid is -1: any user may record the scheduler here";
    ASSERT_FALSE(who.path().empty());
    std::vector<std::string> argv;
    for (const std::string& a : r.argv)
        argv.push_back(a == "@" ? dir_ : a == TRACE_CHECK_PATH ? who.path() : a);
    runner::Options options = runner::no_input();
    options.uid = who.uid();
    const runner::Ran ran = runner::run_to_end(argv, options, 90s, runner::Errors::apart);
    EXPECT_EQ(ran.status, runner::exited(1)) << joined(ran.lines) << joined(ran.errors);
    EXPECT_NE(joined(ran.errors).find(r.in_stderr), std::string::npos) << joined(ran.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TraceCheckRefuses,
    testing::Values(
        Refusal{"MissingCommand",
                {TRACE_CHECK_PATH, "@", "/nonexistent/program"},
                false,
                "trace_check: could not run the command: /nonexistent/program: No such file or "
                "directory"},
        Refusal{"CommandOnNoPath",
                {TRACE_CHECK_PATH, "@", "no-such-program-anywhere"},
                false,
                "trace_check: could not run the command: no-such-program-anywhere: No such file "
                "or directory"},
        Refusal{"Unprivileged",
                {TRACE_CHECK_PATH, "@", "/bin/true"},
                true,
                "trace_check: perf may not record the scheduler here (perf_event_paranoid "},
        // The command traces tandem, and then fails.
        Refusal{"FailingCommand",
                {TRACE_CHECK_PATH, "@", "/bin/sh", "-c", "\"$0\" \"$@\" && exit 3",
                 TRACE_PROGRAM_PATH, "@", TANDEM_PATH},
                false,
                "trace_check: the command failed, with status 3"},
        // The command's output goes elsewhere: only trace_check's own is full.
        Refusal{"FullOutput",
                {"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full", TRACE_CHECK_PATH, "@",
                 "/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/null", TRACE_PROGRAM_PATH, "@",
                 TANDEM_PATH},
                false,
                "trace_check: could not write its output: No space left on device"}),
    [](const testing::TestParamInfo<Refusal>& i) { return i.param.name; });

// A folder's name is never read by a shell: one that would end a quoted
// string, and one that would run a command of its own there, are folders
// like any other.
TEST_F(TraceCheckRun, AFolderNameNeverReachesAShell)
{
    for (const std::string name : {"c q'x", "inj'; echo INJECTED-RAN >&2; '"}) {
        const std::string dir = dir_ + "/" + name;
        const runner::Ran ran =
            runner::run_to_end({TRACE_CHECK_PATH, dir, TRACE_PROGRAM_PATH, dir, TANDEM_PATH},
                               runner::no_input(), 90s, runner::Errors::apart);
        const std::string text = joined(ran.lines) + joined(ran.errors);
        EXPECT_EQ(ran.status, runner::exited(0)) << name << "\n" << text;
        EXPECT_EQ(std::count(ran.errors.begin(), ran.errors.end(), "INJECTED-RAN"), 0) << text;
        EXPECT_GT(totals(ran.lines).confirmed, 0) << name << "\n" << text;
    }
}

// The processes below pid, however deep.
std::vector<pid_t> below(pid_t pid)
{
    std::vector<pid_t> found = runner::children_of(pid);
    for (std::size_t i = 0; i < found.size(); i++) {
        for (const pid_t c : runner::children_of(found[i]))
            found.push_back(c);
    }
    return found;
}

// Whether pid runs: a process that has ended, reaped or not, does not.
bool runs(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// SIGTERM to trace_check while it checks a program that never ends ends its
// perf, the command (trace_program), the command's recorders and the
// program: nothing it started runs on.
TEST_F(TraceCheckRun, ATermEndsItsPerfAndTheCommandWithIt)
{
    runner::Process check({TRACE_CHECK_PATH, dir_, TRACE_PROGRAM_PATH, dir_, WAIT_FIRST_PATH},
                          runner::no_input());
    std::vector<pid_t> started;
    const auto program_runs = [&] {
        started = below(check.pid());
        return std::any_of(started.begin(), started.end(), [](pid_t p) {
            std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
            std::string name;
            std::getline(comm, name);
            return name == "tandem";
        });
    };
    ASSERT_TRUE(runner::poll_until(program_runs, runner::after(30s), 20ms));
    ASSERT_EQ(kill(check.pid(), SIGTERM), 0);
    EXPECT_EQ(check.wait(runner::after(30s)), (runner::Status{runner::Status::signalled, SIGTERM}));
    const bool all_ended =
        runner::poll_until([&] { return std::none_of(started.begin(), started.end(), runs); },
                           runner::after(20s), 20ms);
    std::string left;
    for (const pid_t p : started) {
        if (runs(p)) {
            left += " " + std::to_string(p);
            kill(p, SIGKILL);
        }
    }
    EXPECT_TRUE(all_ended) << "still running:" << left;
}

// The threads std::thread made are named by what the program gave it: a
// function by its name, a lambda by the function it is written in.
using TraceCheckOfTheStandardLibrary = TraceCheckRun;

TEST_F(TraceCheckOfTheStandardLibrary, ThreadsAreNamedByTheFunctionsTheProgramGaveStdThread)
{
    const runner::Ran ran = check({STANDARD_PATH});
    ASSERT_EQ(ran.status, runner::exited(0)) << joined(ran.lines);
    nlohmann::json doc;
    std::ifstream(dir_ + "/standard.json") >> doc;
    std::set<std::string> names;
    for (const nlohmann::json& e : doc["traceEvents"]) {
        if (e.value("name", "") == "thread_name")
            names.insert(e["args"].value("name", ""));
    }
    EXPECT_EQ(names, (std::set<std::string>{"standard", "worker 1", "lambda in main 1"}));
}

// ---- trace_program on what it cannot record, a deadlock, an unread wait ----

class TraceProgram : public TraceCheckRun {
protected:
    runner::Ran trace(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = {TRACE_PROGRAM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return runner::run_to_end(argv, runner::no_input(), 60s, runner::Errors::apart);
    }
};

TEST_F(TraceProgram, RefusesWhatItCannotRecordWithWhyAndWritesNothing)
{
    const std::string build = "not instrumented: build it with " +
                              std::string(trace::compile_command) + " SOURCE.cpp -o ";
    const struct {
        std::string program;
        std::string says;
    } cases[] = {
        {"/nonexistent/program", "/nonexistent/program: not found"},
        {"no-such-program-on-path", "no-such-program-on-path: not found"},
        {"/bin/true", "/bin/true: " + build + "true"},
        {DEADLOCK_UNTRACED_PATH,
         std::string(DEADLOCK_UNTRACED_PATH) + ": " + build +
             std::filesystem::path(DEADLOCK_UNTRACED_PATH).filename().string()},
    };
    for (const auto& c : cases) {
        const runner::Ran ran = trace({dir_, c.program});
        EXPECT_EQ(ran.status, runner::exited(1)) << c.program;
        EXPECT_EQ(ran.errors, std::vector<std::string>{"trace_program: " + c.says}) << c.program;
        EXPECT_TRUE(ran.lines.empty()) << c.program;
        EXPECT_FALSE(std::filesystem::exists(dir_)) << c.program;
    }
}

// What a deadlock's trace shows once it was ended: both threads still in
// the lock of the other's mutex, in the printed lines and in the JSON.
void expect_both_locks_named(const std::vector<std::string>& lines, const std::string& dir)
{
    const std::string text = joined(lines);
    for (const char* still : {" forwards 1 +was still waiting after [0-9.]+ s in "
                              "pthread_mutex_lock on second when the recording ended\n",
                              " backwards 1 +was still waiting after [0-9.]+ s in "
                              "pthread_mutex_lock on first when the recording ended\n"})
        EXPECT_TRUE(std::regex_search(text, std::regex(still))) << still << "\n" << text;
    nlohmann::json doc;
    std::ifstream(dir + "/deadlock.json") >> doc;
    std::set<std::string> blocked;
    for (const nlohmann::json& e : doc["traceEvents"]) {
        if (e.value("cat", "") == "wait" && e["args"].value("still waiting at the end", false))
            blocked.insert(e["args"].value("call", "") + " on " + e["args"].value("object", ""));
    }
    EXPECT_EQ(blocked.count("pthread_mutex_lock on first"), 1U) << text;
    EXPECT_EQ(blocked.count("pthread_mutex_lock on second"), 1U) << text;
    EXPECT_GT(std::filesystem::file_size(dir + "/deadlock.svg"), 0U);
}

TEST_F(TraceProgram, EndsADeadlockAtTheDeadlineWithBothBlockedLocksNamed)
{
    const runner::Ran ran = trace({"--deadline", "3", dir_, DEADLOCK_PATH});
    EXPECT_EQ(ran.status, runner::exited(124)) << joined(ran.lines) << joined(ran.errors);
    EXPECT_EQ(ran.errors, std::vector<std::string>{"trace_program: deadlock was still running at "
                                                   "the deadline (3 s): ended"});
    expect_both_locks_named(ran.lines, dir_);
}

TEST_F(TraceProgram, CtrlCEndsTheRunAsTheDeadlineDoes)
{
    runner::Options options = runner::no_input();
    runner::Process p({TRACE_PROGRAM_PATH, dir_, DEADLOCK_PATH}, options);
    // Both threads hold their first mutex; a second later, well past the
    // 50 ms after which each takes its second, both are blocked for good.
    ASSERT_TRUE(p.out().wait_until(
        [](const std::vector<runner::Line>& lines) {
            return std::count_if(lines.begin(), lines.end(), [](const runner::Line& l) {
                       return l.text.find("holds") != std::string::npos;
                   }) == 2;
        },
        runner::after(30s)));
    std::this_thread::sleep_for(1s);
    kill(p.pid(), SIGINT);
    EXPECT_EQ(p.wait(runner::after(60s)), runner::exited(130));
    EXPECT_TRUE(p.out().wait_closed(runner::after(5s)));
    expect_both_locks_named(runner::texts(p.out().lines()), dir_);
}

TEST_F(TraceProgram, SaysWhereTheProgramBlockedInACallItDoesNotReadAndFails)
{
    const runner::Ran ran = trace({dir_, UNREAD_PATH});
    const std::string text = joined(ran.lines);
    EXPECT_EQ(ran.status, runner::exited(1)) << text << joined(ran.errors);
    EXPECT_TRUE(std::regex_search(
        text,
        std::regex(" reader 1 +blocked 0\\.0[0-9]+ s in poll: not a call this trace reads\n")))
        << text;
    ASSERT_FALSE(ran.errors.empty());
    EXPECT_TRUE(std::regex_match(ran.errors.back(),
                                 std::regex("trace_program: the program blocked [0-9]+ times? in "
                                            "calls the trace does not read")))
        << joined(ran.errors);
}

TEST_F(TraceProgram, HelpGivesTheCommandThatBuildsAProgramForItAsTheReadmeDoes)
{
    const runner::Ran ran = trace({"--help"});
    EXPECT_EQ(ran.status, runner::exited(0));
    const std::string line = "  " + std::string(trace::compile_command) + " SOURCE.cpp -o PROGRAM";
    EXPECT_EQ(std::count(ran.lines.begin(), ran.lines.end(), line), 1) << joined(ran.lines);
    std::ifstream readme(README_PATH);
    const std::string text((std::istreambuf_iterator<char>(readme)), {});
    EXPECT_NE(text.find(std::string(trace::compile_command) + " "), std::string::npos);
}

}  // namespace
