/*
 * Detaches the calling thread from the machine's message queues, directly if it has the privilege
 * and otherwise by way of a user namespace in which it gains it.
 */
#include "private_ipc.h"

#include "system.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

namespace runner {

bool queue_exists(const char* name)
{
    const mqd_t q = mq_open(name, O_RDONLY);
    // A failure other than ENOENT, such as a denied open, counts as existing.
    if (q == static_cast<mqd_t>(-1))
        return errno != ENOENT;
    mq_close(q);
    return true;
}

std::optional<std::string> enter_private_ipc()
{
    if (unshare(CLONE_NEWIPC) == 0)
        return std::nullopt;
    if (errno != EPERM)
        return std::string("unshare(CLONE_NEWIPC): ") + error_text();
    // Once per process: the user namespace is the whole process's.
    static const std::optional<std::string> user_namespace = []() -> std::optional<std::string> {
        // Both ids are read before unshare, because afterwards they show as the overflow ids until
        // the maps are written.
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER) != 0)
            return std::string("unshare(CLONE_NEWUSER): ") + error_text();
        // Without privilege, gid_map can be written only after setgroups is denied, so this order
        // matters.
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return std::string("could not map the user into its own user namespace");
        return std::nullopt;
    }();
    // A failure is remembered too, and returned again on each later call that gets this far.
    if (user_namespace)
        return user_namespace;
    if (unshare(CLONE_NEWIPC) != 0)
        return std::string("unshare(CLONE_NEWIPC) in a user namespace: ") + error_text();
    return std::nullopt;
}

}  // namespace runner
