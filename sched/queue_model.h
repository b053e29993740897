// A model of POSIX message queues with the kernel's rules, for running the
// barrier's server and clients as fibers of one process: the real queues
// would block the whole process, and could not be reset to the same state
// for every schedule. What it keeps to (Linux, mq_overview(7)):
//   - a queue exists from the open that creates it (O_CREAT) until the run
//     ends; an open without O_CREAT of a queue that does not exist fails
//     with ENOENT, one with O_CREAT | O_EXCL of one that exists with EEXIST;
//     an open of an existing queue keeps its attributes and its messages;
//   - each process has its own descriptors, the lowest free number from 3 up
//     (0, 1 and 2 are its standard streams);
//   - a send longer than the queue's message size fails at once (EMSGSIZE),
//     as does a receive into a buffer shorter than it; a send on a
//     descriptor not open for writing, or a receive on one not open for
//     reading, fails with EBADF; a priority from MQ_PRIO_MAX up with EINVAL;
//   - a send waits while the queue is full, a receive while it is empty;
//   - messages come out highest priority first, and in the order sent among
//     equal priorities.
// Tested against the real queues (tests/queue_model_test.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sched {

struct QueueAttributes {
    long max_messages = 10;  // Linux's defaults for an open without attributes
    long message_size = 8192;
};

struct Message {
    std::string bytes;
    unsigned priority = 0;
};

struct Queue {
    std::string name;
    QueueAttributes attributes;
    std::vector<Message> messages;  // in the order they come out
};

class QueueModel {
public:
    // Every queue gone, every descriptor closed.
    void clear();
    // A queue as an earlier run left it.
    void leave(const std::string& name, QueueAttributes a, std::vector<Message> messages);

    // The descriptor, or -1 with error set.
    int open(int process, const std::string& name, int oflag,
             const std::optional<QueueAttributes>& a, int& error);
    int close(int process, int fd, int& error);
    // Whether the call can be made now: it would not wait (it may fail).
    bool send_ready(int process, int fd, std::size_t length) const;
    bool receive_ready(int process, int fd, std::size_t length) const;
    // 0, or -1 with error set; receive gives the message's length.
    int send(int process, int fd, const char* bytes, std::size_t length, unsigned priority,
             int& error);
    long receive(int process, int fd, char* buffer, std::size_t length, unsigned* priority,
                 int& error);
    // Closes every descriptor of the process, as its end does.
    void end(int process);

    const Queue* find(const std::string& name) const;
    const std::vector<Queue>& queues() const { return queues_; }
    // Which queue a descriptor of the process is, or null.
    const Queue* queue_of(int process, int fd) const;
    void hash(std::uint64_t (&h)[2]) const;
    // "/server.mq: 2 of 5, /client.mq: 0 of 5"
    std::string describe() const;

private:
    struct Descriptor {
        int process = 0;
        int fd = 0;
        int queue = 0;
        int access = 0;  // O_RDONLY, O_WRONLY or O_RDWR
    };
    const Descriptor* descriptor(int process, int fd) const;
    std::vector<Queue> queues_;
    std::vector<Descriptor> descriptors_;
};

}  // namespace sched
