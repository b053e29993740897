// The process runner itself: what the end-to-end tests and the tour read is
// only as true as what it delivers. Lines must arrive whole, however long; a
// program that cannot be started must say why; an environment given for the
// program must reach it and only it.
#include "pace.h"
#include "process_runner.h"
#include "support.h"
#include "system.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

using runner::after;
using runner::exited;
using runner::LineSink;
using runner::Process;
using runner::Status;

TEST(LineSink, LongLinesArriveWholeAndApart)
{
    LineSink sink;
    const std::string long_line(10'000, 'x');
    // One write, one record, larger than any fixed buffer a reader might
    // pick; then a second record right behind it.
    const std::string first = long_line + "\n";
    ASSERT_EQ(::write(sink.write_fd(), first.data(), first.size()),
              static_cast<ssize_t>(first.size()));
    ASSERT_EQ(::write(sink.write_fd(), "next\n", 5), 5);
    sink.close_write();
    ASSERT_TRUE(sink.wait_closed(after(5s)));
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].text.size(), long_line.size());
    EXPECT_EQ(lines[0].text, long_line);
    EXPECT_TRUE(lines[0].complete);
    EXPECT_EQ(lines[1].text, "next");
}

struct Unstartable {
    const char* name;
    std::string path;
    int error;
};

class CannotStart : public testing::TestWithParam<Unstartable> {};

void PrintTo(const Unstartable& u, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << u.path;
}

// A program that is not there, or not executable, is reported as such, with
// the system's reason, and not as an exit status for the caller to guess at.
TEST_P(CannotStart, SaysWhy)
{
    const Unstartable& u = GetParam();
    Process p({u.path});
    EXPECT_EQ(p.start_error(), u.error);
    EXPECT_EQ(p.wait(after(5s)), (Status{Status::not_started, u.error}));
    EXPECT_FALSE(p.running());
    EXPECT_NE(runner::describe(p.wait(after(5s))).find(std::generic_category().message(u.error)),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Paths, CannotStart,
                         testing::Values(Unstartable{"Missing", "/nonexistent/program", ENOENT},
                                         // A directory can be searched but not executed.
                                         Unstartable{"Directory", "/", EACCES},
                                         Unstartable{"NotAFileInThePath", "/etc/passwd/x",
                                                     ENOTDIR}),
                         [](const testing::TestParamInfo<Unstartable>& i) { return i.param.name; });

TEST(Process, EnvironmentReachesTheProgramAndNotTheCaller)
{
    ASSERT_EQ(std::getenv("RUNNER_TEST_VALUE"), nullptr);
    runner::Options options;
    options.input = runner::Input::null;
    options.env = {"RUNNER_TEST_VALUE=given", "HOME=/replaced"};
    Process p({"/bin/sh", "-c", "echo \"$RUNNER_TEST_VALUE\"; echo \"$HOME\"; echo \"$PATH\""},
              options);
    EXPECT_EQ(p.wait(after(10s)), exited(0));
    ASSERT_TRUE(p.out().wait_closed(after(5s)));
    const char* path = std::getenv("PATH");
    EXPECT_EQ(runner::texts(p.out().lines()),
              (std::vector<std::string>{"given", "/replaced", path == nullptr ? "" : path}));
    EXPECT_EQ(std::getenv("RUNNER_TEST_VALUE"), nullptr);
}

// A program that leaves another running in its group, its output elsewhere:
// run_to_end ends with the program, and with own_group the other goes too.
TEST(RunToEnd, EndsWhatTheProgramLeftInItsGroup)
{
    runner::Options options = runner::no_input();
    options.own_group = true;
    const runner::Ran ran = runner::run_to_end(
        {"/bin/sh", "-c", "sleep 60 >/dev/null 2>&1 & echo \"$!\"; echo done >&2"}, options, 10s);
    EXPECT_EQ(ran.status, exited(0));
    EXPECT_TRUE(ran.closed);
    ASSERT_EQ(ran.lines.size(), 2U);
    EXPECT_EQ(ran.lines[1], "done");
    const std::string stat = "/proc/" + ran.lines[0] + "/stat";
    // Killed, it may stay a zombie until whoever inherited it reaps it.
    const auto ended = [&] {
        std::ifstream in(stat);
        std::string pid, name, state;
        return !(in >> pid >> name >> state) || state == "Z";
    };
    EXPECT_TRUE(runner::poll_until(ended, after(5s))) << "the sleep outlived run_to_end";
}

// A program killed at its deadline is asked first to stop only when its
// options give it a grace: it may then end by itself, or is killed at the
// grace's end. Without one it is killed at once and says nothing.
struct Stopping {
    const char* name;
    std::chrono::milliseconds grace;
    const char* trap;  // what the program does on SIGTERM
    std::vector<std::string> lines;
};

void PrintTo(const Stopping& s, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << s.name;
}

class KilledAtTheDeadline : public testing::TestWithParam<Stopping> {};

TEST_P(KilledAtTheDeadline, IsAskedFirstOnlyWithAGrace)
{
    const Stopping& s = GetParam();
    runner::Options options = runner::no_input();
    options.own_group = true;
    options.stop_grace = s.grace;
    Process p({"/bin/sh", "-c",
               std::string("trap '") + s.trap + "' TERM; echo ready; while :; do sleep 0.05; done"},
              options);
    ASSERT_TRUE(p.out().wait_line("ready", after(10s)));
    EXPECT_EQ(p.wait(after(100ms)), (Status{Status::timed_out, 0}));
    ASSERT_TRUE(p.out().wait_closed(after(10s)));
    EXPECT_EQ(runner::texts(p.out().lines()), s.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Graces, KilledAtTheDeadline,
    testing::Values(Stopping{"NoGrace", 0ms, "echo asked; exit 3", {"ready"}},
                    Stopping{"EndsWithinItsGrace", 10s, "echo asked; exit 3", {"ready", "asked"}},
                    Stopping{"KilledAtTheGracesEnd", 200ms, "echo asked", {"ready", "asked"}}),
    [](const testing::TestParamInfo<Stopping>& i) { return i.param.name; });

// PATH is searched in order, for a file that may be executed.
TEST(OnPath, FindsTheFirstExecutableOfTheName)
{
    namespace fs = std::filesystem;
    const support::ReachableFolder first("path");
    const support::ReachableFolder second("path");
    ASSERT_FALSE(first.path().empty() || second.path().empty());
    for (const fs::path& folder : {first.path(), second.path()})
        std::ofstream(folder / "program") << "#!/bin/sh\n";
    fs::permissions(second.path() / "program", fs::perms::owner_exec, fs::perm_options::add);
    const std::string path = first.path().string() + ":" + second.path().string();
    const auto found = runner::on_path("program", path);
    const auto missing = runner::on_path("no-such-program", path);
    EXPECT_EQ(found, (second.path() / "program").string());
    EXPECT_EQ(missing, std::nullopt);
}

// What a runner killed by SIGKILL left of libfaketime's shared clock is
// removed, and only that: this user's files of processes that are gone.
TEST(StaleClocks, OfProcessesThatAreGoneAreRemoved)
{
    namespace fs = std::filesystem;
    const support::ReachableFolder shm("shm");
    ASSERT_FALSE(shm.path().empty());
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone);
    const std::string alive = std::to_string(getpid());
    for (const std::string& name : std::vector<std::string>{
             "faketime_shm_" + dead, "sem.faketime_sem_" + dead, "faketime_shm_" + alive,
             "faketime_shm_x" + dead, std::string("other")})
        std::ofstream(shm.path() / name) << "x";
    runner::remove_stale_clocks(shm.path());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(shm.path()))
        left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"faketime_shm_" + alive, "faketime_shm_x" + dead,
                                              "other"}));
}

// A file the tour or the tracer writes replaces whatever was at its path,
// never following a link or opening a FIFO planted there.
TEST(ReplaceFile, ReplacesWhatWasThereAndSaysWhyItCouldNot)
{
    namespace fs = std::filesystem;
    const support::ReachableFolder dir("replace");
    ASSERT_FALSE(dir.path().empty());
    const fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, dir.path() / "link");
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    for (const char* name : {"plain", "link", "fifo"}) {
        const fs::path path = dir.path() / name;
        EXPECT_EQ(runner::replace_file(path, "new\n"), std::nullopt) << name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << name;
        std::ifstream in(path);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "new") << name;
    }
    std::ifstream in(victim);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep");
    const std::string missing = (dir.path() / "no" / "file").string();
    EXPECT_EQ(runner::replace_file(missing, "x"),
              "could not write " + missing + ": No such file or directory");
}

struct Closed {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> report;  // what closed_standard reports, sorted
};

void PrintTo(const Closed& c, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << c.name;
}

class ClosedStandard : public testing::TestWithParam<Closed> {};

// A caller with descriptors 0, 1 and 2 closed (a tour started with
// `<&- >&-`) still gets every line of the program, and the program still
// reads what it is given. The program runs at the tests' pace, so that with
// libfaketime preloaded a program whose standard output were closed at exec
// would lose its lines into the library's own files.
TEST_P(ClosedStandard, StillDeliversEveryLine)
{
    const Closed& c = GetParam();
    std::vector<std::string> argv{CLOSED_STANDARD_PATH};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    runner::Options options;
    options.input = runner::Input::null;
    Process p(argv, options);
    EXPECT_EQ(p.wait(after(40s)), exited(0));
    ASSERT_TRUE(p.out().wait_closed(after(5s)));
    std::vector<std::string> report = runner::texts(p.out().lines());
    std::sort(report.begin(), report.end());
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(runner::texts(p.err().lines()), std::vector<std::string>{});
}

// baton's two after-lines come in either order, hence the sorted reports.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, ClosedStandard,
    testing::Values(Closed{"Shell",
                           {"/bin/sh", "-c", "read line; echo \"got $line\"; echo to-err >&2"},
                           {"err: to-err", "out: got typed", "status: exit status 0"}},
                    Closed{"Baton",
                           {BATON_PATH},
                           {"out: Thread A: after synchronization",
                            "out: Thread A: before synchronization",
                            "out: Thread B: after synchronization",
                            "out: Thread B: before synchronization", "status: exit status 0"}}),
    [](const testing::TestParamInfo<Closed>& i) { return i.param.name; });

enum class End { by_itself, at_deadline, by_destructor };

struct SharedClock {
    const char* name;
    End end;
    const char* script;  // for /bin/sh -c; prints "shared" once the files exist
};

void PrintTo(const SharedClock& c, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << c.name;
}

const std::string show =
    "test -e /dev/shm/faketime_shm_$$ && test -e /dev/shm/sem.faketime_sem_$$ && echo shared; ";

class SharedClockFiles : public testing::TestWithParam<SharedClock> {};

// A program on libfaketime's clock that ends by a signal leaves nothing in
// /dev/shm behind it, however it comes to end. The program first shows that
// the library made its files, so the test would see them left.
TEST_P(SharedClockFiles, AreGoneOnceTheProgramHasEnded)
{
    const SharedClock& c = GetParam();
    const std::optional<runner::Pace> pace = runner::faster(4);
    if (!pace)
        GTEST_SKIP() << "this build found no libfaketime";
    runner::Options options;
    options.env = pace->env();
    pid_t pid = -1;
    {
        Process p({"/bin/sh", "-c", show + c.script}, options);
        pid = p.pid();
        ASSERT_TRUE(p.out().wait_line("shared", after(10s))) << "libfaketime made no files";
        switch (c.end) {
        case End::by_itself:
            EXPECT_EQ(p.wait(after(10s)), (Status{Status::signalled, SIGKILL}));
            break;
        case End::at_deadline:
            EXPECT_EQ(p.wait(after(100ms)), (Status{Status::timed_out, 0}));
            break;
        case End::by_destructor:
            break;
        }
    }
    EXPECT_EQ(support::shared_clock_files(pid), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SharedClockFiles,
    testing::Values(SharedClock{"KilledByItself", End::by_itself, "kill -KILL $$"},
                    SharedClock{"KilledAtTheDeadline", End::at_deadline, "read line"},
                    SharedClock{"KilledByTheDestructor", End::by_destructor, "read line"}),
    [](const testing::TestParamInfo<SharedClock>& i) { return i.param.name; });

}  // namespace
