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
//     every row has the same chance to decide, and every round is kept.
#pragma once

#include "summary.h"

#include <nlohmann/json.hpp>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
        } else if (arg == "--deadline" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            o.deadline_seconds = std::atoi(argv[++i]);
            o.command += " --deadline " + std::string(argv[i]);
            continue;
        } else {
            fail(std::string("usage: ") + argv[0] +
                 " [--smoke] [--free] [--only GROUP] [--pass-ms MS] [--deadline S] [--json FILE]");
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
};

// The context switches of the calling thread so far.
struct Switches {
    long voluntary = 0;
    long involuntary = 0;
};

inline Switches thread_switches()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return {u.ru_nvcsw, u.ru_nivcsw};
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
            ratios.push_back(value(p) / value(passes[0][r]));
        }
        c["ratios"] = ratios;
        const Summary ratio = summarise(ratios);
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

}  // namespace bench
