#include "watchdog.h"

#include "counters.h"
#include "output.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): for posix_spawnp

namespace bench {

using nlohmann::json;

namespace {

// How often the watchdog reads the CPU time: often enough to see a stall
// within a fraction of a second of its limit, seldom enough to cost
// nothing a pass could measure (a few microseconds every quarter second).
constexpr auto tick = std::chrono::milliseconds(250);

// The CPU time, in seconds, that the pass's threads may use over the stall
// limit and still be called idle: what the kernel may charge a thread that
// it only wakes to check a timer.
constexpr double idle_cpu = 0.001;

// How long gdb may take to write every stack before it is killed.
constexpr const char* gdb_limit = "60";

double own_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU time of every thread of the process but the watchdog's.
double others_cpu_seconds()
{
    return process_cpu_seconds() - own_cpu_seconds();
}

std::string own_tid()
{
    return std::to_string(static_cast<long>(syscall(SYS_gettid)));
}

std::vector<std::string> task_ids()
{
    std::vector<std::string> out;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return out;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.')
            out.emplace_back(e->d_name);
    }
    closedir(d);
    return out;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The scheduler's state of a thread: 'R' running or runnable, 'S' asleep, ...
char task_state(const std::string& tid)
{
    const std::string stat = slurp("/proc/self/task/" + tid + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

bool any_other_runnable()
{
    const std::string self = own_tid();
    for (const std::string& tid : task_ids()) {
        if (tid != self && task_state(tid) == 'R')
            return true;
    }
    return false;
}

std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

json describe_task(const std::string& tid)
{
    const std::string dir = "/proc/self/task/" + tid + "/";
    json t = {{"tid", std::stol(tid)},
              {"name", first_line(slurp(dir + "comm"))},
              {"state", std::string(1, task_state(tid))},
              {"wchan", first_line(slurp(dir + "wchan"))},
              {"syscall", first_line(slurp(dir + "syscall"))}};
    // The kernel's stack needs privilege; where it is refused it reads empty.
    std::istringstream stack(slurp(dir + "stack"));
    t["kernel_stack"] = json::array();
    for (std::string line; std::getline(stack, line);)
        t["kernel_stack"].push_back(line);
    return t;
}

// gdb's lines about itself, which say nothing of the process.
bool gdb_noise(const std::string& line)
{
    for (const char* start : {"[New LWP", "[Thread debugging", "Using host libthread_db"}) {
        if (line.rfind(start, 0) == 0)
            return true;
    }
    return false;
}

std::string read_from_start(int fd)
{
    std::string text;
    char buffer[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (!gdb_noise(line))
            kept += line + "\n";
    }
    return kept;
}

// Every thread's stack, then `print *this` in every frame of a method that
// has debug information: the queue's own fields where its code has them.
// gdb's output goes to a file in memory: while gdb holds this process
// stopped, nothing here could drain a pipe.
json run_gdb()
{
    const int fd = memfd_create("stacks", MFD_CLOEXEC);
    if (fd < 0)
        return {{"error", "memfd_create failed"}};
    const std::string pid = std::to_string(getpid());
    std::vector<std::string> args = {
        "timeout", "--kill-after=5",
        gdb_limit, "gdb",
        "-batch",  "-nx",
        "-p",      pid,
        "-ex",     "set pagination off",
        "-ex",     "set print pretty off",
        "-ex",     "thread apply all bt",
        "-ex",     "thread apply all -s frame apply all -s -q print *this"};
    std::vector<char*> raw;
    raw.reserve(args.size() + 1);
    for (std::string& a : args)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
    // Where the kernel lets only ancestors trace, gdb may trace this process.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    // Without the benchmark's preloads: a library that loses wake-ups, put
    // there to test this watchdog, would lose gdb's own.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; e++) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env.push_back(*e);
    }
    env.push_back(nullptr);
    pid_t child = 0;
    const int error = posix_spawnp(&child, "timeout", &actions, nullptr, raw.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        ::close(fd);
        return {{"error", "cannot start timeout and gdb"}};
    }
    int status = 0;
    waitpid(child, &status, 0);
    json out = {{"output", read_from_start(fd)},
                {"status", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)}};
    ::close(fd);
    return out;
}

std::string seconds(double s, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, s);
    return text;
}

}  // namespace

json take_stacks()
{
    json threads = json::array();
    const std::string self = own_tid();
    for (const std::string& tid : task_ids()) {
        if (tid != self)
            threads.push_back(describe_task(tid));
    }
    return {{"threads", threads}, {"gdb", run_gdb()}};
}

Watchdog::Watchdog(Limits limits, std::string what, std::function<std::string()> state)
    : limits_(limits), what_(std::move(what)), state_(std::move(state)),
      thread_([this] { watch(); })
{
}

Watchdog::~Watchdog()
{
    {
        const std::lock_guard lock(mutex_);
        done_ = true;
    }
    finished_.notify_all();
    thread_.join();
}

void Watchdog::watch()
{
    using clock = std::chrono::steady_clock;
    const auto begun = clock::now();
    const double cpu_begun = others_cpu_seconds();
    auto mark = begun;  // since when the other threads have used no CPU
    double cpu_mark = cpu_begun;
    std::unique_lock lock(mutex_);
    while (!finished_.wait_for(lock, tick, [this] { return done_; })) {
        const auto now = clock::now();
        const double cpu = others_cpu_seconds();
        if (cpu - cpu_mark > idle_cpu) {
            mark = now;
            cpu_mark = cpu;
        }
        const double idle = std::chrono::duration<double>(now - mark).count();
        const double elapsed = std::chrono::duration<double>(now - begun).count();
        if (now - mark >= limits_.stall) {
            // A thread that is runnable but finds no core is starved, not stalled.
            if (!any_other_runnable())
                end("stall", elapsed, idle, cpu - cpu_begun);
            mark = now;
            cpu_mark = cpu;
        }
        if (now - begun >= limits_.deadline)
            end("slow", elapsed, idle, cpu - cpu_begun);
    }
}

void Watchdog::end(const char* kind, double elapsed, double idle, double cpu)
{
    const std::string state = state_ ? state_() : "";
    const std::string got = state_ ? " (" + state + ")" : "";
    json record = {{"kind", kind},
                   {"pass", what_},
                   {"seconds", elapsed},
                   {"idle_seconds", idle},
                   {"cpu_seconds", cpu},
                   {"stall_limit", limits_.stall.count()},
                   {"deadline", limits_.deadline.count()}};
    if (state_)
        record["state"] = state;
    record["stacks"] = take_stacks();
    const bool stall = std::string(kind) == "stall";
    const bool taken = record["stacks"]["gdb"].value("status", -1) == 0;
    std::string said =
        stall ? what_ + ": stalled: its threads used no CPU for " + seconds(idle, 1) +
                    " s and none of them could run" + got
              : what_ + ": slow: no end after " + std::to_string(limits_.deadline.count()) +
                    " s, its threads still using CPU (" + seconds(cpu, 1) + " s of CPU)" + got;
    said += taken ? "; every thread's stack taken" : "; gdb could not take the stacks";
    record["said"] = said;
    end_early(record, said);
}

}  // namespace bench
