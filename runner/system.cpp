/*
 * Turns errno values into text, writes small files, searches PATH-style lists and scans /proc for
 * children. The shorter overloads fetch errno or PATH and pass it to the longer ones.
 */
#include "system.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace runner {

std::string error_text()
{
    // Reads errno as it stands now, so call this before anything else can change it.
    return error_text(errno);
}

std::string error_text(int error)
{
    return std::generic_category().message(error);
}

bool write_file(const char* path, const std::string& text)
{
    std::ofstream f(path);
    f << text;
    // Closing flushes the buffer, so a write refused only then still counts as a failure.
    f.close();
    return !f.fail();
}

std::optional<std::string> on_path(const std::string& name, std::string_view path)
{
    std::string_view dirs = path;
    while (true) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        const std::string candidate = (dir.empty() ? "." : std::string(dir)) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        // Must come before the step past the colon: npos + 1 wraps to 0, so the last entry would
        // repeat for ever.
        if (colon == std::string_view::npos)
            return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

std::optional<std::string> on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): nothing sets it
    return on_path(name, path != nullptr ? path : "/usr/bin:/bin");
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: comm may hold blanks, so read after ')'.
        const std::size_t close = line.rfind(')');
        // The line is empty if the process ended after it was listed.
        if (close == std::string::npos)
            continue;
        char state = 0;
        pid_t ppid = 0;
        // From "42 (a) b) S 7" the last ')' leaves " S 7", so the parent is 7.
        std::istringstream rest(line.substr(close + 1));
        rest >> state >> ppid;
        if (ppid == parent)
            found.push_back(std::stoi(name));
    }
    return found;
}

}  // namespace runner
