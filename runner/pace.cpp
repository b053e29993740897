/*
 * Turns durations of the programs' time into real ones, builds the environment that makes a
 * program keep that pace, and clears away the shared clock files such programs can leave behind. A
 * Pace comes from faster() or test_pace(); its env() entries go to a program, and fakes_clock()
 * later recognises them, which tells a Process to call remove_shared_clock() before reaping.
 * FAKETIME_LIBRARY, fixed at build time, decides whether any scale but 1 is possible.
 */
#include "pace.h"

#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace runner {

std::chrono::steady_clock::duration Pace::operator()(std::chrono::duration<double> d) const
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d / scale);
}

std::chrono::steady_clock::time_point Pace::within(std::chrono::duration<double> d) const
{
    // The 5 s are real time and are not scaled: at scale 4, within(2 s) is 5.5 s from now.
    return std::chrono::steady_clock::now() + (*this)(d) + std::chrono::seconds(5);
}

std::vector<std::string> Pace::env(const std::string& extra_preload) const
{
    std::vector<std::string> env;
    std::string preload = extra_preload;
    if (scale != 1) {
        preload += (preload.empty() ? "" : " ") + std::string(FAKETIME_LIBRARY);
        char rate[32];
        std::snprintf(rate, sizeof rate, "+0 x%g", scale);
        env.push_back(std::string("FAKETIME=") + rate);
    }
    if (preload.empty())
        return env;
    env.push_back("LD_PRELOAD=" + preload);
    // A sanitizer runtime insists on coming first among the preloaded
    // libraries unless told otherwise.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // This entry replaces the caller's own ASAN_OPTIONS in the program's environment, so the
    // caller's settings are carried over in front.
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                  (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0");
    return env;
}

bool fakes_clock(const std::vector<std::string>& env)
{
    const std::string_view library(FAKETIME_LIBRARY);
    // An empty library name would be found in every LD_PRELOAD entry, so it is ruled out first.
    return !library.empty() && std::any_of(env.begin(), env.end(), [&](const std::string& e) {
        return e.starts_with("LD_PRELOAD=") && e.find(library) != std::string::npos;
    });
}

void remove_shared_clock(pid_t pid)
{
    const std::string id = std::to_string(pid);
    sem_unlink(("/faketime_sem_" + id).c_str());
    shm_unlink(("/faketime_shm_" + id).c_str());
}

namespace {

// Whether the process has ended: gone, or a zombie that nobody has reaped
// yet (a program whose runner was killed waits for its new parent).
bool ended(pid_t pid)
{
    // Signal 0 only tests for the process. EPERM means that it exists under another user, so only
    // ESRCH counts as ended.
    if (::kill(pid, 0) != 0)
        return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain ')', so the state letter is
    // sought after the last one: in "12 (a) b) Z 1" it is Z.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

void remove_stale_clocks(const std::string& dir)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename();
        std::string_view id;
        for (const std::string_view prefix : {"faketime_shm_", "sem.faketime_sem_"}) {
            if (name.starts_with(prefix))
                id = std::string_view(name).substr(prefix.size());
        }
        if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        struct stat st {};
        const pid_t pid = static_cast<pid_t>(std::strtol(std::string(id).c_str(), nullptr, 10));
        // Only this user's, and only of a process that is gone: a pid in
        // use again may be another paced program's.
        if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == ::geteuid() && pid > 0 &&
            ended(pid))
            std::filesystem::remove(entry.path(), error);
    }
}

std::optional<Pace> faster(double scale)
{
    if (scale != 1 && std::string_view(FAKETIME_LIBRARY).empty())
        return std::nullopt;
    if (scale != 1)
        remove_stale_clocks();
    return Pace{scale};
}

Pace test_pace()
{
    if (const char* s = std::getenv("TIME_SCALE"); s != nullptr && *s != '\0') {
        const double scale = std::strtod(s, nullptr);
        // Text that is no number parses as 0 and, like a negative scale, falls through to the
        // default of 4.
        if (scale > 0)
            return faster(scale).value_or(Pace{});
    }
    return faster(4).value_or(Pace{});
}

}  // namespace runner
