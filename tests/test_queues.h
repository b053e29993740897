// The barrier queues as a test makes them, in the private IPC namespace of
// PrivateIpcTest: as the server would make them, or with the attributes and
// mode a case needs, and with messages already in them; and what a test
// finds in them afterwards.
#pragma once

#include "barrier.h"
#include "system.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

// A queue's attributes and mode: as the server makes it, unless a case says
// otherwise.
struct QueueShape {
    long max_messages = queue_max_messages;
    long message_size = static_cast<long>(token_size);
    mode_t mode = queue_mode;
};

// Makes the queue, which must not exist yet, with exactly that shape (the
// umask set aside), and puts the messages in it at a client's priority,
// without waiting. A failure fails the test.
inline void make_queue(const char* name, QueueShape shape = {},
                       const std::vector<std::string>& messages = {})
{
    mq_attr attr{};
    attr.mq_maxmsg = shape.max_messages;
    attr.mq_msgsize = shape.message_size;
    const mode_t old_mask = umask(0);
    const mqd_t q = mq_open(name, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, shape.mode, &attr);
    umask(old_mask);
    ASSERT_NE(q, static_cast<mqd_t>(-1)) << "making " << name << ": " << runner::error_text();
    for (const std::string& m : messages)
        EXPECT_EQ(mq_send(q, m.data(), m.size(), arrival_priority), 0) << runner::error_text();
    mq_close(q);
}

// Both queues as the server makes them, empty.
inline void make_server_queues()
{
    make_queue(server_queue_name);
    make_queue(client_queue_name);
}

// The queue's attributes as a reader finds them, or nothing if it cannot be
// opened (there is none, or it is not this user's to read).
inline std::optional<mq_attr> queue_attributes(const char* name)
{
    const mqd_t q = mq_open(name, O_RDONLY);
    if (q == static_cast<mqd_t>(-1))
        return std::nullopt;
    mq_attr attr{};
    mq_getattr(q, &attr);
    mq_close(q);
    return attr;
}

// How many messages the queue holds, or nothing if there is no queue.
inline std::optional<long> held(const char* name)
{
    const std::optional<mq_attr> attr = queue_attributes(name);
    return attr ? std::optional<long>(attr->mq_curmsgs) : std::nullopt;
}
