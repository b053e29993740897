// What the benchmarks share: their options, the machine's facts as read at
// run time, and the harness that runs every contender of a comparison under
// one discipline:
//   - each pass creates its threads first and holds them at a start gate,
//     so the clock times the work and not the thread creation;
//   - one warm-up pass of every contender is thrown away;
//   - every round runs several passes of each contender, interleaved, in an
//     order rotated from pass to pass, so no contender always meets the
//     machine first;
//   - each peer's figure for a round is divided by the baseline's of the
//     same round, and the report gives the median of those paired ratios
//     with their minimum and maximum;
//   - when a ratio is still undecided (summary.h), the rounds are run again
//     with twice as many passes, up to a cap: more rounds of the same length
//     could only widen a min-max range, longer rounds narrow each round's
//     own noise.
#pragma once

#include "summary.h"

#include <nlohmann/json.hpp>
#include <pthread.h>
#include <sched.h>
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
    std::string command;
};

inline Options parse_options(int argc, char** argv)
{
    Options o;
    o.command = argv[0];
    for (int i = 1; i < argc; i++) {
        o.command += std::string(" ") + argv[i];
        if (std::strcmp(argv[i], "--smoke") == 0) {
            o.smoke = true;
        } else if (std::strcmp(argv[i], "--free") == 0) {
            o.free = true;
        } else if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
            o.json_path = argv[++i];
            o.command += std::string(" ") + argv[i];
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            o.only = argv[++i];
            o.command += std::string(" '") + argv[i] + "'";
        } else {
            fail(std::string("usage: ") + argv[0] +
                 " [--smoke] [--free] [--only GROUP] [--json FILE]");
        }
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

// What one pass of one contender took: wall time, and the process's CPU
// time meanwhile.
struct Pass {
    double seconds = 0;
    double cpu_seconds = 0;
};

// One pass over `work` units (items, round trips); it verifies its own
// result and ends the program if it is wrong.
struct Contender {
    std::string name;
    std::function<Pass(long work)> pass;
};

// How a round's figure is read from the work it did: as units per second
// (throughput), or as microseconds per unit (a round trip's time).
enum class Figure { per_second, micros_per_unit };

struct Plan {
    int rounds = 1;
    int passes = 1;            // each contender's passes in one round, interleaved
    int max_lengthenings = 0;  // how often an undecided group may double its passes
    Figure figure = Figure::per_second;
    double budget_seconds = 0;  // no more doubling once the program has run this long
};

// The plan as the results record it, beside how long the baseline's pass
// was calibrated to last.
inline json recorded(const Plan& plan, double target_seconds)
{
    return {{"rounds", plan.rounds},
            {"passes", plan.passes},
            {"max_lengthenings", plan.max_lengthenings},
            {"budget_seconds", plan.budget_seconds},
            {"target_seconds", target_seconds}};
}

inline const std::chrono::steady_clock::time_point program_start = std::chrono::steady_clock::now();

// The amount of work that makes the baseline's pass last about `seconds`,
// a multiple of `unit`: grown until a pass is long enough to time, then
// scaled by the median of three passes of that size.
inline long calibrate(const Contender& base, long work, double seconds, long unit)
{
    while (base.pass(work).seconds < seconds / 4 && work < (1L << 40))
        work *= 4;
    const Summary s =
        summarise({base.pass(work).seconds, base.pass(work).seconds, base.pass(work).seconds});
    const auto scaled = static_cast<long>(static_cast<double>(work) * seconds / s.median);
    return std::max(unit, scaled / unit * unit);
}

// Runs every contender under the discipline above; the first contender is
// the baseline. A round is `passes` passes of each contender, interleaved
// and in rotated order, so a disturbance longer than a pass falls on every
// contender alike, and one shorter than a pass is diluted over all of them.
// Returns the group as JSON.
inline json run_paired(const std::string& group, const std::vector<Contender>& contenders,
                       long work, Plan plan)
{
    const std::size_t n = contenders.size();
    for (const Contender& c : contenders)
        (void)c.pass(work);  // warm-up
    for (int lengthened = 0;; lengthened++) {
        std::vector<std::vector<Pass>> totals(
            n, std::vector<Pass>(static_cast<std::size_t>(plan.rounds)));
        std::size_t turn = 0;
        for (int r = 0; r < plan.rounds; r++) {
            for (int p = 0; p < plan.passes; p++, turn++) {
                for (std::size_t i = 0; i < n; i++) {
                    const std::size_t k = (turn + i) % n;
                    const Pass one = contenders[k].pass(work);
                    Pass& t = totals[k][static_cast<std::size_t>(r)];
                    t.seconds += one.seconds;
                    t.cpu_seconds += one.cpu_seconds;
                }
            }
        }
        const double units = static_cast<double>(work) * plan.passes;
        const auto value = [&](const Pass& t) {
            return plan.figure == Figure::per_second ? units / t.seconds : t.seconds * 1e6 / units;
        };
        json out = {{"name", group},
                    {"work", work},
                    {"passes", plan.passes},
                    {"lengthened", lengthened},
                    {"contenders", json::array()}};
        bool decided = true;
        for (std::size_t k = 0; k < n; k++) {
            std::vector<double> values;
            std::vector<double> cores;
            std::vector<double> ratios;
            for (std::size_t r = 0; r < totals[k].size(); r++) {
                values.push_back(value(totals[k][r]));
                cores.push_back(totals[k][r].cpu_seconds / totals[k][r].seconds);
                ratios.push_back(value(totals[k][r]) / value(totals[0][r]));
            }
            const Summary ratio = summarise(ratios);
            if (k > 0 && decide(ratio) == Verdict::undecided)
                decided = false;
            std::printf("%-36s %-40s %12.4g  ratio %.3f (%.3f-%.3f)\n", group.c_str(),
                        contenders[k].name.c_str(), summarise(values).median, ratio.median,
                        ratio.min, ratio.max);
            out["contenders"].push_back({{"name", contenders[k].name},
                                         {"values", values},
                                         {"cores", cores},
                                         {"ratios", ratios}});
        }
        std::fflush(stdout);
        const bool spent = seconds_since(program_start) > plan.budget_seconds;
        if (!decided && lengthened < plan.max_lengthenings && spent)
            out["budget_spent"] = true;
        if (decided || lengthened >= plan.max_lengthenings || spent)
            return out;
        std::printf("%s: undecided, twice as many passes a round\n", group.c_str());
        plan.passes *= 2;
    }
}

}  // namespace bench
