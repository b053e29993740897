#include "private_ipc.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace runner {

std::string error_text()
{
    return std::generic_category().message(errno);
}

bool write_file(const char* path, const std::string& text)
{
    std::ofstream f(path);
    f << text;
    f.close();
    return !f.fail();
}

std::optional<std::string> enter_private_ipc()
{
    if (unshare(CLONE_NEWIPC) == 0)
        return std::nullopt;
    if (errno != EPERM)
        return std::string("unshare(CLONE_NEWIPC): ") + error_text();
    // Once per process: the user namespace is the whole process's.
    static const std::optional<std::string> user_namespace = []() -> std::optional<std::string> {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER) != 0)
            return std::string("unshare(CLONE_NEWUSER): ") + error_text();
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return std::string("could not map the user into its own user namespace");
        return std::nullopt;
    }();
    if (user_namespace)
        return user_namespace;
    if (unshare(CLONE_NEWIPC) != 0)
        return std::string("unshare(CLONE_NEWIPC) in a user namespace: ") + error_text();
    return std::nullopt;
}

}  // namespace runner
