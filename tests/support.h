// What the end-to-end tests share: how a program is started, and the pace of
// the programs' clocks, in which their timing windows are stated.
#pragma once

#include "pace.h"
#include "process_runner.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace support {

using namespace std::chrono_literals;

// The tests' pace: the programs' pauses, shortened. A window stated in the
// programs' seconds becomes real time through pace(...).
inline const runner::Pace pace = runner::test_pace();

// A program that reads an end of input at once, output to its own sinks.
inline runner::Options no_input()
{
    runner::Options options;
    options.input = runner::Input::null;
    return options;
}

// The same options, for a program whose pauses run at the tests' pace.
inline runner::Options paced(runner::Options options = no_input())
{
    options.env = pace.env();
    return options;
}

// A deadline for something the programs' pauses pace: their time, at the
// tests' pace, and then some for a loaded machine.
inline runner::Clock::time_point within(std::chrono::duration<double> program_time)
{
    return runner::after(pace(program_time) + 5s);
}

// Which of the files in which libfaketime shares the clock of the program
// with this pid exist (see runner::remove_shared_clock). A test looks only
// at the pids of programs it started itself: other runs on the machine
// have files of their own there.
inline std::vector<std::string> shared_clock_files(pid_t pid)
{
    std::vector<std::string> found;
    for (const char* name : {"/dev/shm/faketime_shm_", "/dev/shm/sem.faketime_sem_"}) {
        std::string path = name + std::to_string(pid);
        std::error_code ignored;
        if (std::filesystem::exists(path, ignored))
            found.push_back(std::move(path));
    }
    return found;
}

// Slack on top of a latest time: a loaded machine delays a line, it never
// hastens one, so the earliest times stay exact and the latest get room.
inline constexpr auto late = 1s;

// Whether a second, unprivileged user (uid 65534) can be run here: only
// with real root, not inside a user namespace that maps a single user.
inline bool can_run_as_nobody()
{
    std::ifstream map("/proc/self/uid_map");
    std::string inside, outside, count;
    map >> inside >> outside >> count;
    return geteuid() == 0 && outside == "0" && count != "1";
}

// A copy of a program that another user can run wherever the build lies: a
// clone in a folder of mode 0700 is out of that user's reach. Removed with
// the copy's folder when it goes.
class ReachableCopy {
public:
    explicit ReachableCopy(const std::filesystem::path& program)
    {
        std::string dir = (std::filesystem::temp_directory_path() / "copy-XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr)
            return;
        dir_ = dir;
        namespace fs = std::filesystem;
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        std::error_code error;
        fs::copy_file(program, dir_ / program.filename(), error);
        if (!error)
            path_ = (dir_ / program.filename()).string();
    }
    ~ReachableCopy()
    {
        std::error_code ignored;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ignored);
    }
    ReachableCopy(const ReachableCopy&) = delete;
    ReachableCopy& operator=(const ReachableCopy&) = delete;
    ReachableCopy(ReachableCopy&&) = delete;
    ReachableCopy& operator=(ReachableCopy&&) = delete;

    // Empty if no copy could be made.
    const std::string& path() const { return path_; }

private:
    std::filesystem::path dir_;
    std::string path_;
};

}  // namespace support
