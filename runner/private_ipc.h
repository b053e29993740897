// A private IPC namespace, for running programs that use fixed, machine-wide
// message-queue names without touching the queues of the machine's user.
#pragma once

#include <optional>
#include <string>

namespace runner {

// Puts the calling thread, and every process it starts from then on, into a
// new IPC namespace: new, empty queues under the same names. Returns why it
// could not, or nothing.
//
// As root it needs nothing else. Without privilege it first enters a user
// namespace of its own, which needs a process that has a single thread at
// the first call.
std::optional<std::string> enter_private_ipc();

// Whether a queue of that name exists in this namespace, including one that
// this user may not open.
bool queue_exists(const char* name);

}  // namespace runner
