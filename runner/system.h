// Small wrappers of system calls that the tests and the tour share.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// The system's description of errno; strerror is not safe in threads.
std::string error_text();
std::string error_text(int error);

// Writes text to a file, such as a setting under /proc/sys; true if it could.
bool write_file(const char* path, const std::string& text);

// Where the program called name is: the first folder of path, a list in the
// form of PATH, that holds an executable of that name (an empty entry is the
// working folder), or nothing.
std::optional<std::string> on_path(const std::string& name, std::string_view path);

// The same, on this process's PATH; with no PATH set, /usr/bin and /bin.
std::optional<std::string> on_path(const std::string& name);

// The processes whose parent is parent now, from /proc: also those that
// became its own when their parent died. Empty if /proc cannot be read.
std::vector<pid_t> children_of(pid_t parent);

}  // namespace runner
