/*
 * Removes from /dev/shm the entries of those sessions that the folder's sid-*.map file names
 * identify.
 */
#include "trace_buffers.h"

#include <filesystem>
#include <vector>

namespace trace {

void remove_buffers(const std::string& dir)
{
    std::vector<std::string> sessions;
    // A folder that cannot be opened reads as empty, so nothing is removed.
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(dir, ignored)) {
        const std::string name = e.path().filename().string();
        // "sid-ab12.map" has 12 characters, so substr(4, 4) gives the prefix "uftrace-ab12-"; the
        // closing dash keeps out longer ids that begin alike.
        if (name.rfind("sid-", 0) == 0 && name.size() > 8 &&
            name.compare(name.size() - 4, 4, ".map") == 0)
            sessions.push_back("uftrace-" + name.substr(4, name.size() - 8) + "-");
    }
    if (sessions.empty())
        return;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ignored)) {
        const std::string name = e.path().filename().string();
        for (const std::string& prefix : sessions) {
            if (name.rfind(prefix, 0) == 0)
                std::filesystem::remove(e.path(), ignored);
        }
    }
}

}  // namespace trace
