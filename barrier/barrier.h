// What server and client agree on: the two message queues of the barrier, how
// they are made, the message that crosses them and the parties it gathers.
// Included by server.cpp and client.cpp, the two programs of the barrier;
// the tour and the tests include it too, to make, fill and look at the same
// queues rather than spell their names again.
//
// The queue names are global to the machine (to its IPC namespace), and the
// queues outlive a run: whatever a run leaves in them, the next run finds.
#pragma once

#include <mqueue.h>
#include <sys/types.h>

#include <cstddef>

// Arrivals, client to server. The server reads it; each client writes once.
constexpr const char* server_queue_name = "/server.mq";
// Releases, server to client. The server writes it; each client reads once.
constexpr const char* client_queue_name = "/client.mq";

// Only the server creates the queues, and only where they do not exist yet:
// an existing queue is opened as it is, with its own attributes and messages.
constexpr mode_t queue_mode = 0700;
constexpr long queue_max_messages = 5;

// The token: 4 bytes that no side interprets. Every receive reads into a
// buffer of this size, so it fails on a queue whose messages may be longer.
constexpr std::size_t token_size = 4;
constexpr unsigned int arrival_priority = 5;

// The parties the server gathers before it releases them.
constexpr int barrier_parties = 4;

// The attributes the server makes both queues with: operations block, room
// for queue_max_messages tokens.
inline mq_attr queue_attributes()
{
    mq_attr attr{};
    attr.mq_flags = 0;  // blocking
    attr.mq_maxmsg = queue_max_messages;
    attr.mq_msgsize = static_cast<long>(token_size);
    return attr;
}
