/*
 * Looks at, waits for and removes the barrier's two queues, and reports on them. A command
 * inspects each queue by name into a QueueState, which describe turns into a line; removal first
 * searches /proc for processes that have the queues open, unless told to go ahead. Nothing is kept
 * between calls, so each answer holds only for the moment it was taken. What succeeded goes to out
 * and what failed to err, and the exit status also depends on the report having been written.
 */
#include "queues.h"

#include "barrier.h"
#include "deadline.h"
#include "private_ipc.h"
#include "system.h"

#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

namespace tour {

namespace {

// The arrays of states below run in this order: index i of one belongs to index i of the other.
const std::array<const char*, 2> queue_names = {server_queue_name, client_queue_name};

// Falls back to the number when the user has no entry, which getpwuid_r reports as success with a
// null result, or when the lookup fails, as it does for an entry too long for the buffer.
std::string user_name(uid_t uid)
{
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 1024> buffer{};
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

}  // namespace

QueueState inspect_queue(const char* name)
{
    QueueState state;
    // Opening for either direction is enough to read the attributes; a queue
    // that allows only one of them is still looked at.
    mqd_t q = mq_open(name, O_RDONLY | O_NONBLOCK);
    // Only a refusal is worth a second try: a queue of mode 0200 refuses its owner reading but not
    // writing. If this open fails too, its errno is the one judged below.
    if (q == static_cast<mqd_t>(-1) && errno == EACCES)
        q = mq_open(name, O_WRONLY | O_NONBLOCK);
    if (q == static_cast<mqd_t>(-1)) {
        state.error = errno;
        // The name is looked up before the permission is checked: refused
        // means there is a queue.
        state.kind = errno == ENOENT   ? QueueState::missing
                     : errno == EACCES ? QueueState::inaccessible
                                       : QueueState::unknown;
        return state;
    }
    state.kind = QueueState::open;
    struct stat st {};
    mq_attr attr{};
    if (fstat(q, &st) != 0 || mq_getattr(q, &attr) != 0) {
        state.kind = QueueState::unknown;
        // Saved before mq_close, which may change errno.
        state.error = errno;
    }
    mq_close(q);
    state.owner = st.st_uid;
    // Drops the file type bits that st_mode also carries, leaving what chmod would set.
    state.mode = st.st_mode & 07777;
    state.max_messages = attr.mq_maxmsg;
    state.message_size = attr.mq_msgsize;
    state.messages = attr.mq_curmsgs;
    return state;
}

std::string describe(const char* name, const QueueState& state)
{
    const std::string n = name;
    switch (state.kind) {
    case QueueState::missing:
        return n + ": does not exist";
    case QueueState::inaccessible:
        return n + ": exists, but cannot be opened: " + runner::error_text(state.error);
    case QueueState::unknown:
        return n + ": cannot be looked at: " + runner::error_text(state.error);
    case QueueState::open:
        break;
    }
    // Room enough: the mode was masked to 07777, so it prints as four octal digits and the
    // terminating null, as in "0700".
    std::array<char, 8> mode{};
    std::snprintf(mode.data(), mode.size(), "%04o", static_cast<unsigned>(state.mode));
    return n + ": exists; owner " + user_name(state.owner) + ", mode " + mode.data() +
           "; at most " + std::to_string(state.max_messages) + " messages of " +
           std::to_string(state.message_size) + " bytes; holds " + std::to_string(state.messages) +
           (state.messages == 1 ? " message" : " messages");
}

std::string remove_queue(const char* name, bool& gone)
{
    const std::string n = name;
    if (mq_unlink(name) == 0) {
        gone = true;
        return n + ": removed";
    }
    // A queue that was never there counts as gone, so removing twice succeeds both times.
    gone = errno == ENOENT;
    if (gone)
        return n + ": nothing to remove";
    return n + ": could not remove: " + runner::error_text(errno);
}

Holders holders(const char* name)
{
    mqd_t q = mq_open(name, O_RDONLY | O_NONBLOCK);
    if (q == static_cast<mqd_t>(-1))
        q = mq_open(name, O_WRONLY | O_NONBLOCK);
    if (q == static_cast<mqd_t>(-1))
        return {};
    // The queue itself, not its name: a queue of the same name in another
    // IPC namespace is another queue.
    struct stat queue {};
    // Device and inode stay valid for comparison after the descriptor is closed, and closing it
    // first keeps this process from holding the queue during the search.
    const bool known = fstat(q, &queue) == 0;
    mq_close(q);
    if (!known)
        return {};
    Holders found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return {};
    while (const dirent* process = readdir(proc)) {
        const std::string pid = process->d_name;
        // Entries of /proc that are not all digits are not processes. The digit test must come
        // first, since stol throws on a name such as "self".
        if (pid.find_first_not_of("0123456789") != std::string::npos || std::stol(pid) == getpid())
            continue;
        const std::string fds = "/proc/" + pid + "/fd";
        // Another user's process is closed to this one, and counted; a
        // process that ends while it is read is passed over.
        DIR* dir = opendir(fds.c_str());
        if (dir == nullptr) {
            // Only a refusal is counted; a process that has just ended gives ENOENT and cannot be
            // holding anything.
            found.unchecked += errno == EACCES ? 1 : 0;
            continue;
        }
        // stat follows the link in /proc/PID/fd to the open object itself, so a match means this
        // very queue. A process with several descriptors on it is still listed once.
        bool holds = false;
        while (const dirent* fd = readdir(dir)) {
            struct stat st {};
            if (fd->d_name[0] != '.' && stat((fds + "/" + fd->d_name).c_str(), &st) == 0 &&
                st.st_dev == queue.st_dev && st.st_ino == queue.st_ino)
                holds = true;
        }
        closedir(dir);
        if (!holds)
            continue;
        // Stays empty if the process ends before its name is read; it is listed all the same.
        std::string command;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::getline(comm, command);
        found.seen.push_back({static_cast<pid_t>(std::stol(pid)), command});
    }
    closedir(proc);
    return found;
}

namespace {

// A report that never reached its reader is a failure, not a success.
int reported(std::FILE* out, int status)
{
    // Output is buffered, so a full disk or a closed pipe may show only at the flush; ferror also
    // catches an earlier failed write.
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        std::perror("tour: could not write the report");
        return 1;
    }
    return status;
}

// Whether a process may still use the queues, said on err: one that has
// them open, or one of another user's that this user cannot look into,
// where the queue's mode lets other users open it.
bool in_use(std::FILE* err)
{
    bool used = false;
    bool unseen = false;
    for (const char* name : queue_names) {
        const Holders found = holders(name);
        std::string list;
        for (const Holder& h : found.seen)
            list += (list.empty() ? "" : ", ") + std::to_string(h.pid) + " (" + h.command + ")";
        if (!list.empty())
            std::fprintf(err, "%s: open in process %s\n", name, list.c_str());
        const QueueState state = inspect_queue(name);
        // Any read or write bit for group or others counts: 0700 & 0066 is 0, so the queue is
        // private, while 0620 & 0066 is 0020, so it is shared. Unchecked processes matter only for
        // a shared queue, or nearly every ordinary user would be refused.
        const bool shared = state.kind == QueueState::open && (state.mode & 0066) != 0;
        if (shared && found.unchecked > 0) {
            std::fprintf(err,
                         "%s: mode %04o lets other users open it, and %d processes of other "
                         "users could not be looked into\n",
                         name, static_cast<unsigned>(state.mode), found.unchecked);
            unseen = true;
        }
        used = used || !list.empty();
    }
    if (used) {
        std::fprintf(err, "tour: not removed: a process still uses them, and would wait for "
                          "ever on a queue that is gone; tour --queues --remove "
                          "--even-if-open removes them all the same\n");
    } else if (unseen) {
        std::fprintf(err, "tour: not removed: another user's process may still use them, and "
                          "would wait for ever on a queue that is gone; tour --queues --remove "
                          "--even-if-open removes them all the same\n");
    }
    return used || unseen;
}

// A queue that is there, open to the caller, but whose messages are not the
// barrier's token size: every send or every receive of the barrier fails on
// it. Said on err.
bool unusable(const std::array<QueueState, 2>& states, std::FILE* err)
{
    // Does not stop at the first bad queue, so that both are named in one run.
    bool any = false;
    for (std::size_t i = 0; i < queue_names.size(); i++) {
        if (states.at(i).kind != QueueState::open ||
            states.at(i).message_size == static_cast<long>(token_size))
            continue;
        std::fprintf(err,
                     "tour: %s takes messages of %ld bytes, and the barrier's are %zu: the "
                     "server and its clients cannot use it; tour --queues --remove removes it\n",
                     queue_names.at(i), states.at(i).message_size, token_size);
        any = true;
    }
    return any;
}

int wait_for_queues(std::FILE* out, std::FILE* err)
{
    std::array<QueueState, 2> states;
    bool ready = false;
    bool refused = false;
    // Ends at the first look that decides: both queues open, or one that cannot be opened.
    // Otherwise it ends at the deadline, and states keeps the last look for the report below.
    runner::poll_until(
        [&] {
            for (std::size_t i = 0; i < queue_names.size(); i++)
                states.at(i) = inspect_queue(queue_names.at(i));
            ready = std::ranges::all_of(
                states, [](const QueueState& s) { return s.kind == QueueState::open; });
            // A queue that is there but cannot be opened will not open by
            // waiting: its owner made it.
            refused = std::ranges::any_of(states, [](const QueueState& s) {
                return s.kind == QueueState::inaccessible || s.kind == QueueState::unknown;
            });
            return ready || refused;
        },
        std::chrono::steady_clock::now() + std::chrono::seconds(queue_wait_seconds),
        std::chrono::milliseconds(50));
    for (std::size_t i = 0; i < queue_names.size(); i++) {
        std::FILE* to = states.at(i).kind == QueueState::open ? out : err;
        // Flushed before anything goes to err, so that the lines stay in order where both streams
        // reach one terminal or file.
        std::fflush(out);
        std::fprintf(to, "%s\n", describe(queue_names.at(i), states.at(i)).c_str());
    }
    if (refused) {
        // Takes precedence over the timeout message, as the wait was cut short.
        std::fprintf(err, "tour: only the owner of a queue, or root, can open or remove it\n");
    } else if (ready && (std::fflush(out), unusable(states, err))) {
        // The queues appeared but their message size is wrong, so the wait fails without also
        // claiming a timeout.
        ready = false;
    } else if (!ready) {
        std::fprintf(err, "tour: gave up waiting for the queues after %d s\n", queue_wait_seconds);
    }
    return reported(out, ready ? 0 : 1);
}

}  // namespace

int queues_command(const QueuesRequest& request, std::FILE* out, std::FILE* err)
{
    if (request.action == QueuesRequest::wait)
        return wait_for_queues(out, err);
    // The report comes before any removal, so the user sees what the queues held even when they
    // are then deleted.
    bool all_open = true;
    for (const char* name : queue_names) {
        const QueueState state = inspect_queue(name);
        all_open = all_open && state.kind == QueueState::open;
        std::fprintf(out, "%s\n", describe(name, state).c_str());
    }
    if (request.action == QueuesRequest::look)
        return reported(out, all_open ? 0 : 1);
    std::fflush(out);
    // With even_if_open the search is skipped altogether, its warnings included. The answer covers
    // both queues: one holder of either keeps both in place.
    if (!request.even_if_open && in_use(err))
        return reported(out, 1);
    // One failure does not end the loop; the other queue is still tried, and the status tells that
    // not all are gone.
    bool all_gone = true;
    for (const char* name : queue_names) {
        bool gone = false;
        const std::string result = remove_queue(name, gone);
        std::fflush(out);
        std::fprintf(gone ? out : err, "%s\n", result.c_str());
        all_gone = all_gone && gone;
    }
    return reported(out, all_gone ? 0 : 1);
}

std::optional<std::string> enter_own_namespace()
{
    // Being set is enough, whatever the value. It is tested first because a process that has
    // entered a namespace would already have lost sight of the caller's queues.
    if (std::getenv("TOUR_NO_IPC_NAMESPACE") != nullptr)
        return "TOUR_NO_IPC_NAMESPACE is set";
    return runner::enter_private_ipc();
}

}  // namespace tour
