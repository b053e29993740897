/*
 * Gathers what describes the machine for a benchmark's data: small readers of text files under
 * /proc, /sys and /etc feed machine_facts, and header wraps its result with the options and the
 * time of the run. A fact that cannot be read ends up as an empty string or a missing key and does
 * not stop the run. The affinity functions share the same source of core numbers: allowed_cores
 * lists those that pin can be given and core_list can print.
 */
#include "machine.h"

#include <pthread.h>
#include <sched.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

namespace bench {

using nlohmann::json;

std::string read_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The key is matched as a prefix, so a longer field name that begins with it matches too. Lines
// without a colon are passed over, and a file that cannot be opened gives an empty string.
std::string proc_field(const std::string& path, const std::string& key)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) != 0)
            continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // "MemTotal:   2048 kB" gives "2048 kB"; a colon followed by blanks alone finds no start
        // and gives "".
        const std::size_t start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? "" : line.substr(start);
    }
    return "";
}

std::vector<int> allowed_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    // Pid 0 means the calling thread. On failure the list comes back empty, so a caller must check
    // before it indexes.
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

int pin(int core)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    // The pthread call returns its error number and does not set errno, so the value can be passed
    // on as it is.
    const int error = pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    if (error != 0)
        return error;
    // Checks where the thread really runs; a mismatch is reported as EINVAL, so that 0 keeps its
    // meaning for the caller.
    return sched_getcpu() == core ? 0 : EINVAL;
}

std::string core_list(const std::vector<int>& cores)
{
    std::string out;
    for (std::size_t i = 0; i < cores.size();) {
        std::size_t j = i;
        // Extends j while numbers rise by one. For 1,3,4,5 the first run is 1 alone and the second
        // goes from 3 to 5, giving "1,3-5"; 11,10 stays two runs, since 10 is not 12.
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

namespace {

std::string compiler()
{
#if defined(__clang__)
    return std::string("clang++ ") + __clang_version__;
#elif defined(__GNUC__)
    return std::string("g++ ") + __VERSION__;
#else
    return "unknown";
#endif
}

std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &t);
    return text;
}

std::string os_name()
{
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            // 12 is the length of "PRETTY_NAME="; the quotes around the value are then dropped.
            std::string name = line.substr(12);
            name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
            return name;
        }
    }
    return "";
}

json caches()
{
    json out = json::array();
    for (int i = 0; i < 8; i++) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i);
        const std::string level = read_line(dir + "/level");
        // A missing index directory reads as an empty level, which marks the end of the list.
        if (level.empty())
            break;
        out.push_back({{"level", level},
                       {"type", read_line(dir + "/type")},
                       {"size", read_line(dir + "/size")},
                       {"shared_cpu_list", read_line(dir + "/shared_cpu_list")}});
    }
    return out;
}

}  // namespace

json machine_facts()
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
    if (const std::string os = os_name(); !os.empty())
        m["os"] = os;
    m["caches"] = caches();
    m["compiler"] = compiler();
#ifdef BENCH_BUILD
    m["build"] = BENCH_BUILD;
#endif
    return m;
}

json header(const std::string& name, const Options& o)
{
    // The load average is read as this object is built, so the call has to come before the work
    // being measured.
    return {{"benchmark", name},          {"date", utc_now()},
            {"command", o.command},       {"smoke", o.smoke},
            {"machine", machine_facts()}, {"load_average_before", read_line("/proc/loadavg")}};
}

}  // namespace bench
