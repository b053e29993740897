// Small wrappers of system calls that the tests and the tour share.
#pragma once

#include <string>

namespace runner {

// The system's description of errno; strerror is not safe in threads.
std::string error_text();
std::string error_text(int error);

// Writes text to a file, such as a setting under /proc/sys; true if it could.
bool write_file(const char* path, const std::string& text);

}  // namespace runner
