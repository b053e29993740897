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
#include <optional>
#include <string>
#include <vector>

namespace support {

using namespace std::chrono_literals;

// The tests' pace: the programs' pauses, shortened. A window stated in the
// programs' seconds becomes real time through pace(...).
inline const runner::Pace pace = runner::test_pace();

using runner::no_input;

// The same options, for a program whose pauses run at the tests' pace.
inline runner::Options paced(runner::Options options = no_input())
{
    options.env = pace.env();
    return options;
}

// A deadline for something the programs' pauses pace, at the tests' pace.
inline runner::Clock::time_point within(std::chrono::duration<double> program_time)
{
    return pace.within(program_time);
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

// The second, unprivileged user of the tests that run a program as another
// user.
inline constexpr uid_t nobody = 65534;

// Whether nobody can be run here: only with real root, not inside a user
// namespace that maps a single user.
inline bool can_run_as_nobody()
{
    std::ifstream map("/proc/self/uid_map");
    std::string inside, outside, count;
    map >> inside >> outside >> count;
    return geteuid() == 0 && outside == "0" && count != "1";
}

// A fresh folder of mode 0755 below the temporary folder: another user can
// enter it and read it wherever the build lies. Removed with all it holds
// when it goes.
class ReachableFolder {
public:
    explicit ReachableFolder(const std::string& prefix = "copy")
    {
        std::string made = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(made.data()) == nullptr)
            return;
        path_ = made;
        namespace fs = std::filesystem;
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
    }
    ~ReachableFolder()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    ReachableFolder(const ReachableFolder&) = delete;
    ReachableFolder& operator=(const ReachableFolder&) = delete;
    ReachableFolder(ReachableFolder&&) = delete;
    ReachableFolder& operator=(ReachableFolder&&) = delete;

    // Empty if no folder could be made.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A copy of a program that another user can run wherever the build lies: a
// clone in a folder of mode 0700 is out of that user's reach.
class ReachableCopy {
public:
    explicit ReachableCopy(const std::filesystem::path& program)
    {
        if (folder_.path().empty())
            return;
        std::error_code error;
        std::filesystem::copy_file(program, folder_.path() / program.filename(), error);
        if (!error)
            path_ = (folder_.path() / program.filename()).string();
    }

    // Empty if no copy could be made.
    const std::string& path() const { return path_; }

private:
    ReachableFolder folder_;
    std::string path_;
};

// Who runs a program in a case: the test's own user, or nobody, from a copy
// of the program that nobody can reach (the build may lie under a folder
// that the other user cannot enter).
class RunAs {
public:
    RunAs(const std::string& program, bool as_nobody) : path_(program)
    {
        if (!as_nobody)
            return;
        uid_ = nobody;
        path_ = copy_.emplace(program).path();
    }

    // Why the case cannot run here, for a skip, or nothing.
    std::optional<std::string> unavailable() const
    {
        if (uid_ && !can_run_as_nobody())
            return "needs real root, to run the program as another user";
        return std::nullopt;
    }
    // The program to run; empty if no copy could be made for nobody.
    const std::string& path() const { return path_; }
    std::optional<uid_t> uid() const { return uid_; }

private:
    std::optional<ReachableCopy> copy_;
    std::string path_;
    std::optional<uid_t> uid_;
};

}  // namespace support
