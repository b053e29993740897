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

// Makes the folder dir if it is not there, and makes sure that this process
// can write into it (permissions do not stop root; trying does), that none
// of files (names in it) is taken by a folder, and that none of folders is
// taken by anything else; why not, as one line, or nothing.
std::optional<std::string> check_folder(const std::string& dir,
                                        const std::vector<std::string>& files = {},
                                        const std::vector<std::string>& folders = {});

// Writes content to path under a fresh name and then renames it into place:
// whatever was at path (a symbolic link planted there, a FIFO, another
// user's file in a shared folder) is replaced, never followed or opened,
// and a reader never sees half a file. The file is readable as the umask
// allows. Why it could not, as one line ("could not write PATH: No space
// left on device"), or nothing.
std::optional<std::string> replace_file(const std::string& path, std::string_view content);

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
