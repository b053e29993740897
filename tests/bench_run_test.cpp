// The benchmarks' runs as a user meets them: an output path that cannot be
// written is refused before anything is measured; a run that is asked to
// stop ends its sitting and leaves no file behind; a sitting that dies is
// named with the reason; and the watchdog's record of a stalled or slow
// pass carries every thread's stack into the run's data.
#include "process_runner.h"
#include "support.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runner::after;
namespace fs = std::filesystem;

const std::string queues = QUEUES_PATH;
const std::string handoff = HANDOFF_PATH;
const std::string waiting = WAITING_PATH;
// A sitting that stalls: its wake-ups are lost after the first few, in
// sitting 1 alone.
const std::vector<std::string> first_sitting_stalls = {"LD_PRELOAD=" LOSE_WAKEUPS_PATH,
                                                       "LOSE_AFTER=50", "LOSE_IN_SITTING=1"};

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

std::vector<std::string> entries(const fs::path& folder)
{
    std::vector<std::string> out;
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(folder, ignored))
        out.push_back(e.path().filename().string());
    return out;
}

// The pids whose parent is `parent`, read from /proc.
std::vector<pid_t> children(pid_t parent)
{
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return out;
    while (const dirent* e = readdir(d)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t paren = line.rfind(')');
        if (paren == std::string::npos)
            continue;
        std::istringstream rest(line.substr(paren + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

// True while pid is a process that has not ended (a zombie has ended).
bool alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    const std::size_t paren = line.rfind(')');
    return paren != std::string::npos && line.compare(paren + 2, 1, "Z") != 0;
}

std::vector<std::string> command_line(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    for (std::string arg; std::getline(in, arg, '\0');)
        out.push_back(arg);
    return out;
}

// A run in two sittings whose first sitting stalls for a minute, and the
// sitting once it is running; the run's data goes to `json` and the
// temporary folder is `tmp`.
struct Stalled {
    Stalled(const fs::path& json, const fs::path& tmp)
    {
        runner::Options o = runner::no_input();
        o.env = first_sitting_stalls;
        o.env.push_back("TMPDIR=" + tmp.string());
        run.emplace(std::vector<std::string>{queues, "--smoke", "--sittings", "2", "--only",
                                             "1/1, capacity 5", "--stall", "60", "--deadline", "60",
                                             "--json", json.string()},
                    o);
        runner::poll_until([&] { return children(run->pid()).size() == 1; }, after(20s));
        const std::vector<pid_t> c = children(run->pid());
        sitting = c.empty() ? -1 : c.front();
        // Into the pass that stalls: the sitting has said nothing yet.
        std::this_thread::sleep_for(500ms);
    }
    std::optional<runner::Process> run;
    pid_t sitting = -1;
};

TEST(BenchRun, AnOutputPathThatCannotBeWrittenIsRefusedBeforeMeasuring)
{
    const support::ReachableFolder folder("bench-paths");
    ASSERT_FALSE(folder.path().empty());
    fs::create_directory(folder.path() / "a folder");
    struct Case {
        std::string path;
        std::string says;
    };
    const Case cases[] = {
        {"/proc/q.json", "cannot write /proc/q.json: cannot create a file in /proc: "},
        {(folder.path() / "missing/q.json").string(),
         "cannot write " + (folder.path() / "missing/q.json").string() + ": its folder " +
             (folder.path() / "missing").string() + ": No such file or directory"},
        {(folder.path() / "a folder").string(),
         "cannot write " + (folder.path() / "a folder").string() + ": it is a folder"},
    };
    for (const std::string& program : {queues, handoff, waiting}) {
        for (const Case& c : cases) {
            const auto begun = std::chrono::steady_clock::now();
            const runner::Ran ran =
                runner::run_to_end({program, "--smoke", "--sittings", "2", "--json", c.path},
                                   runner::no_input(), 60s, runner::Errors::apart);
            const auto took = std::chrono::steady_clock::now() - begun;
            EXPECT_EQ(ran.status, runner::exited(1)) << program << " " << c.path;
            ASSERT_EQ(ran.errors.size(), 1U) << program << " " << c.path << joined(ran.errors);
            EXPECT_EQ(ran.errors[0].rfind(c.says, 0), 0U) << ran.errors[0];
            // Nothing measured: no sitting began, no row printed.
            EXPECT_TRUE(ran.lines.empty()) << program << " " << c.path << joined(ran.lines);
            EXPECT_LT(took, 5s) << program << " " << c.path;
        }
    }
    EXPECT_FALSE(fs::exists(folder.path() / "missing")) << "a folder was made for the data";
}

TEST(BenchRun, ALinkAtTheOutputPathIsReplacedNotFollowed)
{
    const support::ReachableFolder folder("bench-link");
    ASSERT_FALSE(folder.path().empty());
    const fs::path victim = folder.path() / "victim.txt";
    std::ofstream(victim) << "kept\n";
    fs::create_symlink(victim, folder.path() / "q.json");
    const runner::Ran ran = runner::run_to_end({queues, "--smoke", "--only", "1/1, capacity 5",
                                                "--json", (folder.path() / "q.json").string()},
                                               runner::no_input(), 60s, runner::Errors::apart);
    EXPECT_EQ(ran.status, runner::exited(0)) << joined(ran.errors);
    std::ifstream in(victim);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "kept");
    EXPECT_FALSE(fs::is_symlink(folder.path() / "q.json"));
    const nlohmann::json data = nlohmann::json::parse(std::ifstream(folder.path() / "q.json"));
    EXPECT_EQ(data["benchmark"], "queues");
}

// SIGINT, SIGTERM or SIGHUP to the run alone: the run ends by that signal,
// its sitting ends with it, and neither leaves a file: none in the
// temporary folder, none beside the data, none that the run handed to its
// sitting. SIGKILL cannot be caught: the kernel ends the sitting then.
TEST(BenchRun, ARunAskedToStopEndsItsSittingAndLeavesNoFile)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        const support::ReachableFolder folder("bench-signal");
        ASSERT_FALSE(folder.path().empty());
        fs::create_directory(folder.path() / "tmp");
        fs::create_directory(folder.path() / "data");
        Stalled s(folder.path() / "data/q.json", folder.path() / "tmp");
        ASSERT_GT(s.sitting, 0) << "no sitting started";
        const std::vector<std::string> handed = command_line(s.sitting);
        ASSERT_EQ(kill(s.run->pid(), signal), 0);
        const runner::Status status = s.run->wait(after(20s));
        EXPECT_EQ(status, (runner::Status{runner::Status::signalled, signal})) << signal;
        EXPECT_TRUE(runner::poll_until([&] { return !alive(s.sitting); }, after(20s)))
            << "the sitting ran on after signal " << signal;
        EXPECT_TRUE(entries(folder.path() / "tmp").empty()) << signal;
        if (signal != SIGKILL) {
            EXPECT_TRUE(entries(folder.path() / "data").empty())
                << signal << ": " << entries(folder.path() / "data").front();
        }
        for (const std::string& arg : handed) {
            EXPECT_FALSE(!arg.empty() && arg.front() == '/' && arg != queues && fs::exists(arg))
                << "signal " << signal << " left " << arg;
        }
    }
}

TEST(BenchRun, ASittingThatIsKilledIsNamedWithTheReason)
{
    const support::ReachableFolder folder("bench-killed");
    ASSERT_FALSE(folder.path().empty());
    Stalled s(folder.path() / "q.json", folder.path());
    ASSERT_GT(s.sitting, 0) << "no sitting started";
    ASSERT_EQ(kill(s.sitting, SIGKILL), 0);
    EXPECT_EQ(s.run->wait(after(20s)), runner::exited(1));
    const std::vector<std::string> said = runner::texts(s.run->err().lines());
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), "sitting 1: killed by signal 9 (Killed)") << joined(said);
}

// Whether gdb, which takes the stacks, is on the PATH the benchmarks search.
bool have_gdb()
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path == nullptr ? "" : path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && access((dir + "/gdb").c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// What every record of the watchdog holds: gdb's stack of every thread,
// and what /proc says of each.
void expect_stacks(const nlohmann::json& e, const char* frame)
{
    EXPECT_EQ(e["stacks"]["gdb"]["status"], 0);
    const std::string gdb = e["stacks"]["gdb"]["output"];
    EXPECT_NE(gdb.find(frame), std::string::npos) << gdb;
    EXPECT_NE(gdb.find("CircularArray::"), std::string::npos) << gdb;
    EXPECT_GE(e["stacks"]["threads"].size(), 2U);
}

nlohmann::json run_watched(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const fs::path& json,
                           const runner::Status& ends)
{
    std::vector<std::string> argv = {queues, "--smoke", "--only", "1/1, capacity 5"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--json", json.string()});
    runner::Options o = runner::no_input();
    o.env = env;
    const runner::Ran ran = runner::run_to_end(argv, o, 120s, runner::Errors::apart);
    EXPECT_EQ(ran.status, ends) << joined(ran.errors);
    std::ifstream in(json);
    return in ? nlohmann::json::parse(in) : nlohmann::json::object();
}

// A pass whose wake-ups are lost stalls: no CPU, every thread asleep in a
// wait of the queue, whose state gdb shows full with a consumer waiting.
// The run keeps the stalled sitting's record, stacks and all, in its data.
TEST(BenchRun, AStalledPassEndsItsSittingWithEveryStackInTheRunsData)
{
    if (!have_gdb())
        GTEST_SKIP() << "gdb is not installed: the watchdog cannot take the stacks";
    const support::ReachableFolder folder("bench-stall");
    ASSERT_FALSE(folder.path().empty());
    const nlohmann::json data =
        run_watched({"--sittings", "2", "--stall", "2"}, first_sitting_stalls,
                    folder.path() / "q.json", runner::exited(0));
    ASSERT_EQ(data.value("sittings_ended", nlohmann::json::array()).size(), 1U) << data.dump();
    const nlohmann::json& e = data["sittings_ended"][0];
    EXPECT_EQ(e["kind"], "stall");
    EXPECT_EQ(e["sitting"], 1);
    EXPECT_LT(e["cpu_seconds"].get<double>(), 0.01);
    expect_stacks(e, "pthread_cond_wait");
    EXPECT_NE(e["stacks"]["gdb"]["output"].get<std::string>().find("count = 5, size = 5"),
              std::string::npos);
    for (const nlohmann::json& t : e["stacks"]["threads"])
        EXPECT_EQ(t["state"], "S") << t.dump();
}

// A pass whose every signal spins first is slow, and never called stalled:
// it used CPU all the while, and its data says so with the stacks.
TEST(BenchRun, ASlowPassThatStillUsesCpuIsSlowNotStalled)
{
    if (!have_gdb())
        GTEST_SKIP() << "gdb is not installed: the watchdog cannot take the stacks";
    const support::ReachableFolder folder("bench-slow");
    ASSERT_FALSE(folder.path().empty());
    const nlohmann::json data = run_watched({"--deadline", "3", "--stall", "1"},
                                            {"LD_PRELOAD=" SLOW_SIGNALS_PATH, "SPIN_MS=100"},
                                            folder.path() / "q.json", runner::exited(1));
    ASSERT_TRUE(data.contains("ended")) << data.dump();
    const nlohmann::json& e = data["ended"];
    EXPECT_EQ(e["kind"], "slow");
    // Far above what a stalled pass uses (under 0.01 s), and far below what
    // the spinning threads use on an idle machine: on two busy cores they
    // got 0.85 s of the pass's 3.
    EXPECT_GT(e["cpu_seconds"].get<double>(), 0.1);
    expect_stacks(e, "pthread_cond_signal");
}

}  // namespace
