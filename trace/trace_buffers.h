// What a recording killed before its end leaves behind, and its removal:
// shared by the tour and the guard its recorders run below.
#pragma once

#include <string>

namespace trace {

// Removes the shared-memory buffers (/dev/shm/uftrace-SESSION-TID-N) that
// a recording killed before its end leaves behind: uftrace removes them
// only when the program ends by itself. The sessions are those of the
// data directory dir (its sid-SESSION.map files).
void remove_buffers(const std::string& dir);

}  // namespace trace
