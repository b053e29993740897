// What the benchmarks share: their options, the machine's facts as read at
// run time, and the harness that runs every contender of a comparison under
// one discipline:
//   - each pass creates its threads first and holds them at a start gate,
//     so the clock times the work and not the thread creation;
//   - one warm-up pass of every contender is thrown away;
//   - a round is one pass of every contender, in an order rotated from
//     round to round, so no contender always meets the machine first;
//   - each peer's figure for a round is divided by the baseline's of the
//     same round, and the verdict (summary.h) is read from the median of
//     those paired ratios and its rank interval;
//   - each row of a benchmark runs rounds for a time budget of its own, so
//     every row has the same chance to decide, and every round is kept;
//   - a full run is taken in sittings: the program runs itself again as
//     several processes, one after the other, each doing every row for its
//     share of the budget, so that every row meets the machine at several
//     moments of the run and in several processes, whose memory placement
//     differs; the run's interval is read from the sittings' medians.
#pragma once

#include "summary.h"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace bench {

using nlohmann::json;

// Ends the whole program at once, with status 1: it may be called from any
// of a pass's threads while the others are still blocked in their queue.
// The benchmarks' own checks fail with a message alone...
[[noreturn]] inline void fail(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
}

// ...and a failed call with its error e in the perror form, "what: <description
// of e>", as the programs' fail(what, e) writes it. Given errno for the calls
// that set it, the result for those that return their error.
[[noreturn]] inline void fail(const char* what, int e)
{
    fail(std::string(what) + ": " + std::generic_category().message(e));
}

// How long one pass of a smoke run may take before it counts as a lost
// wake-up. A pass takes milliseconds; the bound leaves room for a machine
// loaded many times over, and still fails well inside CTest's timeout.
constexpr int smoke_deadline = 20;  // seconds

struct Options {
    bool smoke = false;  // a tiny run that proves the benchmark builds, runs and verifies
    bool free = false;   // threads left to roam instead of pinned to named cores
    std::string only;    // run only the groups whose name contains this
    std::string json_path;
    double pass_seconds = 0;   // the baseline's pass after calibration; 0: the benchmark's own
    int deadline_seconds = 0;  // how long a pass may take; 0: the benchmark's own
    std::string command;       // as run, with paths inside the checkout made relative to it
    int sittings = 0;          // processes a full run is taken in; 0: the benchmark's own
    int sitting = 0;           // which of them this process is, from 1; 0: the run itself
};

// How long one pass may take before the program ends as deadlocked: as
// given, else smoke_deadline in a smoke run, else the benchmark's own bound.
inline std::chrono::seconds pass_deadline(const Options& o, int full_run_seconds)
{
    if (o.deadline_seconds > 0)
        return std::chrono::seconds(o.deadline_seconds);
    return std::chrono::seconds(o.smoke ? smoke_deadline : full_run_seconds);
}

// A path as it reads from the checkout's top folder, when it lies inside
// it: the data then says how to run it again from any clone.
inline std::string from_checkout(const std::string& path)
{
#ifdef BENCH_CHECKOUT
    std::error_code error;
    const std::filesystem::path root = std::filesystem::weakly_canonical(BENCH_CHECKOUT, error);
    const std::filesystem::path full =
        std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
    if (!error) {
        const std::filesystem::path inside = full.lexically_relative(root);
        if (!inside.empty() && *inside.begin() != "..")
            return inside.generic_string();
    }
#endif
    return path;
}

inline Options parse_options(int argc, char** argv)
{
    Options o;
    o.command = from_checkout(argv[0]);
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--smoke") {
            o.smoke = true;
        } else if (arg == "--free") {
            o.free = true;
        } else if (arg == "--json" && i + 1 < argc) {
            o.json_path = argv[++i];
            o.command += " --json " + from_checkout(o.json_path);
            continue;
        } else if (arg == "--only" && i + 1 < argc) {
            o.only = argv[++i];
            o.command += " --only '" + o.only + "'";
            continue;
        } else if (arg == "--pass-ms" && i + 1 < argc && std::atof(argv[i + 1]) > 0) {
            o.pass_seconds = std::atof(argv[++i]) / 1000;
            o.command += " --pass-ms " + std::string(argv[i]);
            continue;
        } else if (arg == "--sittings" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            o.sittings = std::atoi(argv[++i]);
            o.command += " --sittings " + std::string(argv[i]);
            continue;
        } else if (arg == "--sitting" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            o.sitting = std::atoi(argv[++i]);  // given by the run to its sittings alone
            continue;
        } else if (arg == "--deadline" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            o.deadline_seconds = std::atoi(argv[++i]);
            o.command += " --deadline " + std::string(argv[i]);
            continue;
        } else {
            fail(std::string("usage: ") + argv[0] +
                 " [--smoke] [--free] [--only GROUP] [--pass-ms MS] [--sittings N] [--deadline S]"
                 " [--json FILE]");
        }
        o.command += " " + arg;
    }
    return o;
}

inline std::string read_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The value after "key<blanks>:" on the first line that starts with key.
inline std::string proc_field(const std::string& path, const std::string& key)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) != 0)
            continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::size_t start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? "" : line.substr(start);
    }
    return "";
}

// The cores this process may run on, in the order the kernel numbers them.
inline std::vector<int> allowed_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        std::perror("sched_getaffinity");
        return cores;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &set))
            cores.push_back(cpu);
    }
    return cores;
}

// 0 when the calling thread now runs on `core` alone, else the error.
inline int pin(int core)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    const int error = pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    if (error != 0)
        return error;
    return sched_getcpu() == core ? 0 : EINVAL;
}

inline std::string core_list(const std::vector<int>& cores)
{
    std::string out;
    for (std::size_t i = 0; i < cores.size();) {
        std::size_t j = i;
        while (j + 1 < cores.size() && cores[j + 1] == cores[j] + 1)
            j++;
        if (!out.empty())
            out += ",";
        out += std::to_string(cores[i]);
        if (j > i) {
            out += '-';
            out += std::to_string(cores[j]);
        }
        i = j + 1;
    }
    return out;
}

inline std::string compiler()
{
#if defined(__clang__)
    return std::string("clang++ ") + __clang_version__;
#elif defined(__GNUC__)
    return std::string("g++ ") + __VERSION__;
#else
    return "unknown";
#endif
}

inline std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &t);
    return text;
}

// Read now, from the machine the benchmark runs on.
inline json machine_facts()
{
    json m;
    utsname u{};
    if (uname(&u) == 0)
        m["kernel"] = std::string(u.sysname) + " " + u.release + " " + u.machine;
    m["cpu_model"] = proc_field("/proc/cpuinfo", "model name");
    m["cpu_mhz"] = proc_field("/proc/cpuinfo", "cpu MHz");
    m["cores_online"] = std::thread::hardware_concurrency();
    const std::vector<int> cores = allowed_cores();
    m["cores_allowed"] = core_list(cores);
    m["cores_allowed_count"] = cores.size();
    m["memory"] = proc_field("/proc/meminfo", "MemTotal");
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            std::string name = line.substr(12);
            name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
            m["os"] = name;
        }
    }
    json caches = json::array();
    for (int i = 0; i < 8; i++) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i);
        const std::string level = read_line(dir + "/level");
        if (level.empty())
            break;
        caches.push_back({{"level", level},
                          {"type", read_line(dir + "/type")},
                          {"size", read_line(dir + "/size")},
                          {"shared_cpu_list", read_line(dir + "/shared_cpu_list")}});
    }
    m["caches"] = caches;
    m["compiler"] = compiler();
#ifdef BENCH_BUILD
    m["build"] = BENCH_BUILD;
#endif
    return m;
}

inline json header(const std::string& name, const Options& o)
{
    return {{"benchmark", name},          {"date", utc_now()},
            {"command", o.command},       {"smoke", o.smoke},
            {"machine", machine_facts()}, {"load_average_before", read_line("/proc/loadavg")}};
}

inline void write_json(const Options& o, json j)
{
    if (o.json_path.empty())
        return;
    j["load_average_after"] = read_line("/proc/loadavg");
    const std::filesystem::path path(o.json_path);
    std::error_code error;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream out(path);
    out << j.dump(1) << "\n";
    out.close();
    if (!out)
        fail("cannot write " + o.json_path);
}

inline double seconds_since(std::chrono::steady_clock::time_point begun)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

// What one pass of one contender took: wall time, the process's CPU time
// meanwhile, the context switches of the pass's own threads (from
// getrusage(RUSAGE_THREAD) in each), and the wake-ups the contender itself
// counted (-1 where it cannot count them).
struct Pass {
    double seconds = 0;
    double cpu_seconds = 0;
    long voluntary = 0;    // a thread gave up its core: it slept in a wait
    long involuntary = 0;  // a thread was preempted
    long signals = -1;
    long futex_calls = -1;  // futex system calls of the pass's threads; -1: not counted
    long futex_wakes = -1;  // of them, the calls that wake a waiter
    // The CPU time of the pass's own threads, in user space and in the
    // kernel; -1: not measured. The kernel splits a thread's exact time
    // between the two by where its ticks found it.
    double user_seconds = -1;
    double system_seconds = -1;
};

// Counts the futex system calls made by the calling thread and by every
// thread it creates from then on, through the kernel's tracepoint at the
// entry of the call: one counter for every call, one for the calls whose
// operation wakes (FUTEX_WAKE, FUTEX_WAKE_OP, FUTEX_WAKE_BITSET, private or
// not). The threads' counts are added to the creator's as they exit, so
// read() is exact once they have been joined. Where the kernel refuses
// (no tracefs, no permission), it counts nothing and read() gives -1.
class FutexCounter {
public:
    FutexCounter()
    {
        const std::string id = read_tracepoint_id();
        if (id.empty())
            return;
        all_ = open_counter(std::stoull(id), nullptr);
        wakes_ = open_counter(std::stoull(id), "op == 1 || op == 129 || op == 5 || op == 133 || "
                                               "op == 10 || op == 138");
        if (all_ < 0 || wakes_ < 0)
            close_both();
    }
    ~FutexCounter() { close_both(); }
    FutexCounter(const FutexCounter&) = delete;
    FutexCounter& operator=(const FutexCounter&) = delete;
    FutexCounter(FutexCounter&&) = delete;
    FutexCounter& operator=(FutexCounter&&) = delete;

    // Enabling and disabling reach the threads created meanwhile too.
    void start() const { control(PERF_EVENT_IOC_ENABLE); }
    void stop() const { control(PERF_EVENT_IOC_DISABLE); }
    long calls() const { return value(all_); }
    long wakes() const { return value(wakes_); }

private:
    static std::string read_tracepoint_id()
    {
        for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
            std::ifstream in(std::string(root) + "/events/syscalls/sys_enter_futex/id");
            std::string id;
            if (std::getline(in, id) && !id.empty())
                return id;
        }
        return "";
    }
    static int open_counter(unsigned long long id, const char* filter)
    {
        perf_event_attr a{};
        a.size = sizeof a;
        a.type = PERF_TYPE_TRACEPOINT;
        a.config = id;
        a.disabled = 1;
        a.inherit = 1;
        const long fd = syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
        if (fd < 0)
            return -1;
        if (filter != nullptr &&
            ioctl(static_cast<int>(fd), PERF_EVENT_IOC_SET_FILTER, filter) != 0) {
            ::close(static_cast<int>(fd));
            return -1;
        }
        return static_cast<int>(fd);
    }
    void control(unsigned long request) const
    {
        for (const int fd : {all_, wakes_}) {
            if (fd >= 0 && ioctl(fd, request, 0) != 0)
                fail("perf event ioctl", errno);
        }
    }
    static long value(int fd)
    {
        if (fd < 0)
            return -1;
        std::uint64_t n = 0;
        if (::read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n))
            fail("read of a perf counter", errno);
        return static_cast<long>(n);
    }
    void close_both()
    {
        for (int* fd : {&all_, &wakes_}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }
    int all_ = -1;
    int wakes_ = -1;
};

// The context switches of the calling thread so far.
struct Switches {
    long voluntary = 0;
    long involuntary = 0;
    long user_micros = 0;
    long system_micros = 0;
};

inline Switches thread_switches()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return {u.ru_nvcsw, u.ru_nivcsw, u.ru_utime.tv_sec * 1000000L + u.ru_utime.tv_usec,
            u.ru_stime.tv_sec * 1000000L + u.ru_stime.tv_usec};
}

// One pass over `work` units (items, round trips); it verifies its own
// result and ends the program if it is wrong.
struct Contender {
    std::string name;
    std::function<Pass(long work)> pass;
};

// How a round's figure is read from the work it did: as units per second
// (throughput), or as microseconds per unit (a round trip's time).
enum class Figure { per_second, micros_per_unit };

// Each row runs at least min_rounds rounds, then goes on while its own
// budget lasts, up to max_rounds.
struct Plan {
    int min_rounds = 1;
    int max_rounds = 1;
    double row_budget_seconds = 0;
    Figure figure = Figure::per_second;
    bool counts_futex = false;  // a counted pass of every contender after the rounds
};

inline json plan_json(const Plan& p, double pass_seconds)
{
    return {{"min_rounds", p.min_rounds},
            {"max_rounds", p.max_rounds},
            {"row_budget_seconds", p.row_budget_seconds},
            {"target_seconds", pass_seconds}};
}

inline const char* verdict_mark(Verdict v)
{
    switch (v) {
    case Verdict::above:
        return "above";
    case Verdict::below:
        return "below";
    case Verdict::same:
        return "same";
    case Verdict::undecided:
        break;
    }
    return "undecided";
}

// Whether a pass counts its futex calls (see run_paired).
inline bool counting_futex = false;

// Runs every contender under the discipline above; the first contender is
// the baseline. A disturbance of the machine shorter than a round falls on
// some contenders and not others, and shows as a round whose ratios stray:
// the median and its rank interval give such a round no more weight than
// any other. Returns the group as JSON, with every round of every contender.
inline json run_paired(const std::string& group, const std::vector<Contender>& contenders,
                       long work, const Plan& plan)
{
    const std::size_t n = contenders.size();
    for (const Contender& c : contenders)
        (void)c.pass(work);  // warm-up
    std::vector<std::vector<Pass>> passes(n);
    const auto begun = std::chrono::steady_clock::now();
    int rounds = 0;
    while (rounds < plan.min_rounds ||
           (rounds < plan.max_rounds && seconds_since(begun) < plan.row_budget_seconds)) {
        for (std::size_t i = 0; i < n; i++) {
            const std::size_t k = (static_cast<std::size_t>(rounds) + i) % n;
            passes[k].push_back(contenders[k].pass(work));
        }
        rounds++;
    }
    // The futex calls are counted in one pass of every contender after the
    // timed rounds, a pass whose time counts for nothing: the kernel's
    // counter slows every futex call it counts, and would charge the
    // contenders that make more of them for the counting.
    std::vector<Pass> counted(n);
    if (plan.counts_futex) {
        counting_futex = true;
        for (std::size_t k = 0; k < n; k++)
            counted[k] = contenders[k].pass(work);
        counting_futex = false;
    }
    const auto units = static_cast<double>(work);
    const auto value = [&](const Pass& t) {
        return plan.figure == Figure::per_second ? units / t.seconds : t.seconds * 1e6 / units;
    };
    json out = {{"name", group},
                {"work", work},
                {"rounds", rounds},
                {"seconds", seconds_since(begun)},
                {"contenders", json::array()}};
    for (std::size_t k = 0; k < n; k++) {
        json c = {{"name", contenders[k].name}};
        std::vector<double> ratios;
        for (std::size_t r = 0; r < passes[k].size(); r++) {
            const Pass& p = passes[k][r];
            c["values"].push_back(value(p));
            c["pass_seconds"].push_back(p.seconds);
            c["cores"].push_back(p.cpu_seconds / p.seconds);
            c["voluntary_per_unit"].push_back(static_cast<double>(p.voluntary) / units);
            c["involuntary_per_unit"].push_back(static_cast<double>(p.involuntary) / units);
            if (p.signals >= 0)
                c["signals_per_unit"].push_back(static_cast<double>(p.signals) / units);
            if (p.user_seconds >= 0) {
                c["user_per_unit"].push_back(p.user_seconds / units);
                c["system_per_unit"].push_back(p.system_seconds / units);
            }
            ratios.push_back(value(p) / value(passes[0][r]));
        }
        c["ratios"] = ratios;
        if (counted[k].futex_calls >= 0) {
            c["futex_calls_per_unit"] = {static_cast<double>(counted[k].futex_calls) / units};
            c["futex_wakes_per_unit"] = {static_cast<double>(counted[k].futex_wakes) / units};
        }
        const Summary ratio = summarise_ratios(ratios);
        std::printf("%-36s %-40s %12.4g  ratio %.3f [%.3f-%.3f] %s\n", group.c_str(),
                    contenders[k].name.c_str(),
                    summarise(c["values"].get<std::vector<double>>()).median, ratio.median,
                    ratio.low, ratio.high, k == 0 ? "" : verdict_mark(decide(ratio)));
        out["contenders"].push_back(c);
    }
    std::printf("%s: %d rounds in %.1f s\n", group.c_str(), rounds, seconds_since(begun));
    std::fflush(stdout);
    return out;
}

// How many sittings a run is taken in: as given, else one for a smoke run
// or a single sitting's own process, else `full_run`.
inline int sittings_of(const Options& o, int full_run)
{
    if (o.sittings > 0)
        return o.sittings;
    return o.smoke ? 1 : full_run;
}

// What one sitting of a run does: its share of each row's budget, and
// enough rounds for a median of its own.
inline Plan sitting_plan(Plan whole, int sittings)
{
    if (sittings <= 1)
        return whole;
    whole.row_budget_seconds /= sittings;
    whole.min_rounds = std::max(2, (whole.min_rounds + sittings - 1) / sittings);
    whole.max_rounds = std::max(whole.min_rounds, (whole.max_rounds + sittings - 1) / sittings);
    return whole;
}

// The figures of one comparison as the run decides them, over the rounds of
// every sitting.
inline Summary run_summary(const json& contender)
{
    return summarise_ratios(contender["ratios"].get<std::vector<double>>());
}

inline void print_verdicts(const json& out)
{
    for (const json& g : out["groups"]) {
        bool first = true;
        for (const json& c : g["contenders"]) {
            const Summary ratio = run_summary(c);
            std::printf("%-36s %-40s %12.4g  ratio %.3f [%.3f-%.3f] %s\n",
                        g["name"].get<std::string>().c_str(), c["name"].get<std::string>().c_str(),
                        summarise(c["values"].get<std::vector<double>>()).median, ratio.median,
                        ratio.low, ratio.high, first ? "" : verdict_mark(decide(ratio)));
            first = false;
        }
        std::printf("%s: %d rounds in %.1f s over %zu sittings\n",
                    g["name"].get<std::string>().c_str(), g["rounds"].get<int>(),
                    g["seconds"].get<double>(), g["sittings"].size());
    }
    std::fflush(stdout);
}

// Adds sitting s's groups to the run's: the first sitting's as they are,
// every later one's rounds after them, each round marked with its sitting.
inline void merge_sitting(json& out, json part, int s)
{
    json& groups = out["groups"];
    const json& more = part["groups"];
    if (groups.empty()) {
        for (const auto& [key, value] : part.items()) {
            if (!out.contains(key))
                out[key] = value;
        }
        groups = json::array();
        for (std::size_t i = 0; i < more.size(); i++) {
            json g = more[i];
            g["rounds"] = 0;
            g["seconds"] = 0.0;
            g["sittings"] = json::array();
            for (json& c : g["contenders"]) {
                for (auto& [key, value] : c.items()) {
                    if (value.is_array())
                        value = json::array();
                }
                c["sitting"] = json::array();
            }
            groups.push_back(g);
        }
    }
    if (more.size() != groups.size())
        fail("sitting " + std::to_string(s) + " ran other rows than the first");
    for (std::size_t i = 0; i < more.size(); i++) {
        json& g = groups[i];
        const json& m = more[i];
        g["rounds"] = g["rounds"].get<int>() + m["rounds"].get<int>();
        g["seconds"] = g["seconds"].get<double>() + m["seconds"].get<double>();
        g["sittings"].push_back(
            {{"sitting", s}, {"rounds", m["rounds"]}, {"seconds", m["seconds"]}});
        for (std::size_t k = 0; k < m["contenders"].size(); k++) {
            json& c = g["contenders"][k];
            for (const auto& [key, value] : m["contenders"][k].items()) {
                if (!value.is_array())
                    continue;
                for (const json& v : value)
                    c[key].push_back(v);
            }
            for (int r = 0; r < m["rounds"].get<int>(); r++)
                c["sitting"].push_back(s);
            // The counted passes come one a sitting, beside the rounds.
            if (m["contenders"][k].contains("futex_calls_per_unit"))
                c["counted_sitting"].push_back(s);
        }
    }
    out["sittings"].push_back({{"sitting", s},
                               {"date", part["date"]},
                               {"load_average_before", part["load_average_before"]},
                               {"load_average_after", part["load_average_after"]}});
}

// The last line a sitting wrote to its standard error, which goes to
// `path` and is copied on to the run's own.
inline std::string echo_and_last_line(const char* path)
{
    std::ifstream in(path);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        std::fprintf(stderr, "%s\n", line.c_str());
        if (!line.empty())
            last = line;
    }
    return last;
}

// The run itself when it is taken in several sittings: runs this program
// again once per sitting, one after the other, each writing its rounds to a
// file of its own, and merges them into `out`. A sitting whose pass never
// ended has said so on its standard error; the run keeps that line in `out`
// as the sitting's end, leaves the sitting's rows out and goes on with the
// next, so that one contender's deadlock costs one sitting, not the run,
// and the report names it. The run fails when every sitting did, and at
// once on any other failure (a wrong result), as a sitting does.
inline void run_sittings(int argc, char** argv, int sittings, json& out)
{
    out["groups"] = json::array();
    out["sittings"] = json::array();
    out["sittings_ended"] = json::array();
    int failed = 0;
    int last_status = 1;
    for (int s = 1; s <= sittings; s++) {
        char scratch[] = "/tmp/bench-sitting-XXXXXX";
        char said[] = "/tmp/bench-said-XXXXXX";
        for (char* name : {scratch, said}) {
            const int fd = mkstemp(name);
            if (fd < 0)
                fail("mkstemp", errno);
            ::close(fd);
        }
        std::vector<std::string> args = {argv[0]};
        for (int i = 1; i < argc; i++) {
            const std::string arg = argv[i];
            if ((arg == "--json" || arg == "--sittings" || arg == "--sitting") && i + 1 < argc) {
                i++;
                continue;
            }
            args.push_back(arg);
        }
        for (const std::string& extra :
             {std::string("--sittings"), std::to_string(sittings), std::string("--sitting"),
              std::to_string(s), std::string("--json"), std::string(scratch)})
            args.push_back(extra);
        std::vector<char*> raw;
        raw.reserve(args.size() + 1);
        for (std::string& a : args)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        std::printf("sitting %d of %d\n", s, sittings);
        std::fflush(stdout);
        std::fflush(stderr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, said, O_WRONLY | O_TRUNC, 0);
        pid_t pid = 0;
        const int error =
            posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            fail("posix_spawn", error);
        int status = 0;
        if (waitpid(pid, &status, 0) != pid)
            fail("waitpid", errno);
        const std::string last = echo_and_last_line(said);
        std::remove(said);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::remove(scratch);
            // A wrong result ends the run as it ends a sitting.
            if (last.find(": deadlock") == std::string::npos) {
                std::fflush(nullptr);
                std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
            }
            failed++;
            last_status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
            out["sittings_ended"].push_back({{"sitting", s}, {"said", last}});
            continue;
        }
        std::ifstream in(scratch);
        json part;
        try {
            part = json::parse(in);
        } catch (const json::exception& e) {
            fail(std::string("sitting ") + std::to_string(s) + " wrote no data: " + e.what());
        }
        std::remove(scratch);
        merge_sitting(out, part, s);
    }
    if (failed == sittings) {
        std::fflush(nullptr);
        std::_Exit(last_status);
    }
    print_verdicts(out);
}

}  // namespace bench
