#include "queues.h"

#include "system.h"

#include <fcntl.h>
#include <mqueue.h>
#include <pwd.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

namespace tour {

namespace {

const std::array<const char*, 2> queue_names = {"/server.mq", "/client.mq"};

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
        state.error = errno;
    }
    mq_close(q);
    state.owner = st.st_uid;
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
    gone = errno == ENOENT;
    if (gone)
        return n + ": nothing to remove";
    return n + ": could not remove: " + runner::error_text(errno);
}

int queues_command(bool remove, std::FILE* out)
{
    bool all_open = true;
    for (const char* name : queue_names) {
        const QueueState state = inspect_queue(name);
        all_open = all_open && state.kind == QueueState::open;
        std::fprintf(out, "%s\n", describe(name, state).c_str());
    }
    bool all_gone = true;
    if (remove) {
        for (const char* name : queue_names) {
            bool gone = false;
            std::fprintf(out, "%s\n", remove_queue(name, gone).c_str());
            all_gone = all_gone && gone;
        }
    }
    // A report that never reached its reader is a failure, not a success.
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        std::perror("tour: could not write the report");
        return 1;
    }
    return (remove ? all_gone : all_open) ? 0 : 1;
}

}  // namespace tour
