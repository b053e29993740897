// tour --queues: a look at the barrier's two message queues in the caller's
// own IPC namespace, and their removal, for the user whose interrupted run
// left arrivals or releases behind. Works without /dev/mqueue mounted: on
// Linux a queue descriptor is a file descriptor, so fstat gives owner and
// mode, and mq_getattr the rest.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tour {

struct QueueState {
    enum Kind {
        missing,       // no queue of that name
        open,          // there, and the fields below are known
        inaccessible,  // there, but the caller may not open it (error says why)
        unknown,       // could not be opened for another reason (error says why)
    } kind = missing;
    int error = 0;
    uid_t owner = 0;
    mode_t mode = 0;
    long max_messages = 0;
    long message_size = 0;
    long messages = 0;  // held now
};

// Opens the queue without taking anything out of it.
QueueState inspect_queue(const char* name);

// "/server.mq: exists; owner root, mode 0700; at most 5 messages of 4
// bytes; holds 1 message", "/client.mq: does not exist", ...
std::string describe(const char* name, const QueueState& state);

// Removes the queue; "/server.mq: removed", "/server.mq: nothing to
// remove", "/server.mq: could not remove: Permission denied". gone tells
// whether no queue of that name is left.
std::string remove_queue(const char* name, bool& gone);

// A process that has the queue open, as far as this user can see: Linux
// shows every queue descriptor under /proc/PID/fd.
struct Holder {
    pid_t pid;
    std::string command;  // as /proc/PID/comm gives it
};
struct Holders {
    std::vector<Holder> seen;
    // The processes whose descriptors this user may not look at (another
    // user's, for a user who is not root): any of them may hold it.
    int unchecked = 0;
};
// Nothing if no one has it open, or if this user cannot open it to know it.
Holders holders(const char* name);

// How long tour --queues --wait waits for the queues to appear.
constexpr int queue_wait_seconds = 10;

struct QueuesRequest {
    enum Action {
        look,    // report them
        remove,  // report them, then remove them
        wait,    // wait until both are there and open to the caller
    } action = look;
    // With remove: also when a process has one open, whom it strands.
    bool even_if_open = false;
};

// Reports both queues on out and does what was asked; what failed, and why
// nothing was removed, go to err. Returns the exit status: 0 when both
// queues are there and open to the caller (with remove, when neither is
// left), 1 otherwise.
int queues_command(const QueuesRequest& request, std::FILE* out, std::FILE* err);

// Why the tour cannot have an IPC namespace of its own, or nothing once it
// has entered one: the tour, and every program it starts, then has message
// queues of its own, and the user's are never touched. Called before any
// thread starts. TOUR_NO_IPC_NAMESPACE makes it do without, as on a system
// that grants none: the tests run that fallback inside a namespace of their
// own.
std::optional<std::string> enter_own_namespace();

}  // namespace tour
