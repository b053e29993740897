// What server and client agree on: the two message queues of the barrier, how
// they are made, and the message that crosses them. Included by server.cpp
// and client.cpp.
//
// The queue names are global to the machine (to its IPC namespace), and the
// queues outlive a run: whatever a run leaves in them, the next run finds.
#pragma once

#include <mqueue.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

// Reports a failed call in the perror form and ends the process at once.
[[noreturn]] inline void fail(const char* message)
{
    std::perror(message);
    std::exit(-1);  // NOLINT(concurrency-mt-unsafe): these programs have one thread
}

// The errno of the first line of narration that could not be written, or 0
// while every line has gone out.
inline int output_error = 0;

// Takes the result of a printf or puts to standard output. A line that could
// not be written does not stop the run: it is remembered, and finish() then
// makes the end a failure.
inline void note_write(int result)
{
    if (result < 0 && output_error == 0)
        output_error = errno;
}

// At the end of a run that went through: narration that could not be written
// makes it a failure all the same.
inline void finish()
{
    if (output_error != 0) {
        errno = output_error;
        fail("Could not write standard output");
    }
}
