/*
 * Keeps message queues and the descriptors of several processes in two plain vectors, and carries
 * out open, close, send and receive on them without ever blocking. A descriptor stores the index
 * of its queue, so queues are only appended, and go all together in clear, while descriptors come
 * and go one by one. Waiting is left to the caller: send and receive rely on send_ready or
 * receive_ready having been true for the same arguments. Failures return -1 with an errno value in
 * the error argument. Messages are sorted as they go in, so a receive just takes the front one.
 */
#include "queue_model.h"

#include "hash.h"

#include <fcntl.h>
#include <mqueue.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace sched {

void QueueModel::clear()
{
    queues_.clear();
    descriptors_.clear();
}

// Appends without looking for the name, so the name must be new: find and open stop at the first
// match.
void QueueModel::leave(const std::string& name, QueueAttributes a, std::vector<Message> messages)
{
    queues_.push_back(Queue{name, a, {}});
    // Placed as sends would place them.
    auto& q = queues_.back().messages;
    // Stopping at the first lower priority keeps equal ones in order: priorities 1, 3, 1 end up as
    // 3, 1, 1, with the earlier 1 ahead of the later.
    for (Message& m : messages) {
        const auto at = std::find_if(
            q.begin(), q.end(), [&](const Message& held) { return held.priority < m.priority; });
        q.insert(at, std::move(m));
    }
}

// The pointer goes into the vector, so it holds only until a queue is added or the model is
// cleared.
const Queue* QueueModel::find(const std::string& name) const
{
    for (const Queue& q : queues_) {
        if (q.name == name)
            return &q;
    }
    return nullptr;
}

const QueueModel::Descriptor* QueueModel::descriptor(int process, int fd) const
{
    for (const Descriptor& d : descriptors_) {
        if (d.process == process && d.fd == fd)
            return &d;
    }
    return nullptr;
}

const Queue* QueueModel::queue_of(int process, int fd) const
{
    const Descriptor* d = descriptor(process, fd);
    return d == nullptr ? nullptr : &queues_[static_cast<std::size_t>(d->queue)];
}

int QueueModel::open(int process, const std::string& name, int oflag,
                     const std::optional<QueueAttributes>& a, int& error)
{
    // The name is one component after the slash.
    if (name.empty() || name[0] != '/') {
        error = EINVAL;
        return -1;
    }
    if (name.find('/', 1) != std::string::npos) {
        error = EACCES;
        return -1;
    }
    // The slash is not counted, so a name of NAME_MAX characters after it still passes.
    if (name.size() - 1 > NAME_MAX) {
        error = ENAMETOOLONG;
        return -1;
    }
    // The access modes are values, not separate flags, so they are masked out and compared whole;
    // the full mask is none of the three.
    const int access = oflag & O_ACCMODE;
    if (access == O_ACCMODE) {
        error = EINVAL;
        return -1;
    }
    auto it = std::find_if(queues_.begin(), queues_.end(),
                           [&](const Queue& q) { return q.name == name; });
    if (it != queues_.end() && (oflag & O_CREAT) != 0 && (oflag & O_EXCL) != 0) {
        error = EEXIST;
        return -1;
    }
    if (it == queues_.end()) {
        if ((oflag & O_CREAT) == 0) {
            error = ENOENT;
            return -1;
        }
        // Attributes are checked and used only on creation; without them the defaults of
        // QueueAttributes stand.
        QueueAttributes made;
        if (a) {
            if (a->max_messages <= 0 || a->message_size <= 0) {
                error = EINVAL;
                return -1;
            }
            made = *a;
        }
        queues_.push_back(Queue{name, made, {}});
        // The push_back may have moved the vector, so the iterator is taken afresh before the
        // index is computed from it.
        it = queues_.end() - 1;
    }
    // With 3 and 5 open in this process the result is 4; other processes' numbers do not count.
    int fd = 3;
    while (descriptor(process, fd) != nullptr)
        fd++;
    descriptors_.push_back(Descriptor{process, fd, static_cast<int>(it - queues_.begin()), access});
    return fd;
}

int QueueModel::close(int process, int fd, int& error)
{
    const auto it =
        std::find_if(descriptors_.begin(), descriptors_.end(),
                     [&](const Descriptor& d) { return d.process == process && d.fd == fd; });
    if (it == descriptors_.end()) {
        error = EBADF;
        return -1;
    }
    // Only the descriptor goes; the queue and its messages stay for later opens.
    descriptors_.erase(it);
    return 0;
}

void QueueModel::end(int process)
{
    std::erase_if(descriptors_, [&](const Descriptor& d) { return d.process == process; });
}

// A call bound to fail on its descriptor or length counts as ready, so that the caller gets its
// error instead of waiting for room.
bool QueueModel::send_ready(int process, int fd, std::size_t length) const
{
    const Descriptor* d = descriptor(process, fd);
    if (d == nullptr || d->access == O_RDONLY)
        return true;  // fails at once
    const Queue& q = queues_[static_cast<std::size_t>(d->queue)];
    return length > static_cast<std::size_t>(q.attributes.message_size) ||
           static_cast<long>(q.messages.size()) < q.attributes.max_messages;
}

bool QueueModel::receive_ready(int process, int fd, std::size_t length) const
{
    const Descriptor* d = descriptor(process, fd);
    if (d == nullptr || d->access == O_WRONLY)
        return true;
    const Queue& q = queues_[static_cast<std::size_t>(d->queue)];
    return length < static_cast<std::size_t>(q.attributes.message_size) || !q.messages.empty();
}

// Room is not tested here: on a full queue the message would still go in, beyond max_messages.
int QueueModel::send(int process, int fd, const char* bytes, std::size_t length, unsigned priority,
                     int& error)
{
    const Descriptor* d = descriptor(process, fd);
    if (d == nullptr || d->access == O_RDONLY) {
        error = EBADF;
        return -1;
    }
    Queue& q = queues_[static_cast<std::size_t>(d->queue)];
    if (length > static_cast<std::size_t>(q.attributes.message_size)) {
        error = EMSGSIZE;
        return -1;
    }
    if (priority >= MQ_PRIO_MAX) {
        error = EINVAL;
        return -1;
    }
    // After every message of the same or a higher priority.
    const auto at = std::find_if(q.messages.begin(), q.messages.end(),
                                 [&](const Message& m) { return m.priority < priority; });
    q.messages.insert(at, Message{std::string(bytes, length), priority});
    return 0;
}

long QueueModel::receive(int process, int fd, char* buffer, std::size_t length, unsigned* priority,
                         int& error)
{
    const Descriptor* d = descriptor(process, fd);
    if (d == nullptr || d->access == O_WRONLY) {
        error = EBADF;
        return -1;
    }
    Queue& q = queues_[static_cast<std::size_t>(d->queue)];
    // The buffer is measured against the queue's message size, not the next message's: with a size
    // of 8, a buffer of 4 fails even for a message of 2 bytes.
    if (length < static_cast<std::size_t>(q.attributes.message_size)) {
        error = EMSGSIZE;
        return -1;
    }
    // Copied before the erase, which would invalidate a reference; the queue must not be empty
    // here.
    const Message m = q.messages.front();
    q.messages.erase(q.messages.begin());
    std::copy(m.bytes.begin(), m.bytes.end(), buffer);
    if (priority != nullptr)
        *priority = m.priority;
    return static_cast<long>(m.bytes.size());
}

void QueueModel::hash(std::uint64_t (&h)[2]) const
{
    for (const Queue& q : queues_) {
        mix(h, q.name);
        mix(h, static_cast<std::uint64_t>(q.attributes.max_messages));
        mix(h, static_cast<std::uint64_t>(q.attributes.message_size));
        for (const Message& m : q.messages) {
            mix(h, m.bytes);
            mix(h, m.priority);
        }
        // Closes each queue's run of messages, so that its end is marked before the next queue or
        // the descriptors.
        mix(h, 0xfeedULL);
    }
    for (const Descriptor& d : descriptors_) {
        mix(h, static_cast<std::uint64_t>(d.process));
        mix(h, static_cast<std::uint64_t>(d.fd));
        mix(h, static_cast<std::uint64_t>(d.queue));
        mix(h, static_cast<std::uint64_t>(d.access));
    }
}

std::string QueueModel::describe() const
{
    std::string s;
    for (const Queue& q : queues_) {
        if (!s.empty())
            s += ", ";
        s += q.name + " " + std::to_string(q.messages.size()) + " of " +
             std::to_string(q.attributes.max_messages);
    }
    return s.empty() ? "no queues yet" : s;
}

}  // namespace sched
