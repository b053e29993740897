// How a benchmark or the report ends early: on a failure, or on a signal
// that asks it to stop, leaving no file half written and no sitting running.
#pragma once

#include <sys/types.h>

#include <string>

namespace bench {

// Ends the whole program at once, with status 1: it may be called from any
// of a pass's threads while the others are still blocked in their queue.
// The benchmarks' own checks fail with a message alone...
[[noreturn]] void fail(const std::string& what);

// ...and a failed call with its error e in the perror form, "what: <description
// of e>", as the programs' fail(what, e) writes it. Given errno for the calls
// that set it, the result for those that return their error.
[[noreturn]] void fail(const char* what, int e);

// A file this process is writing and has not yet put in place, removed by
// fail() and by the signals below until it is kept. At most four at once.
void remove_at_end(const std::string& path);
void keep_at_end(const std::string& path);

// The sitting this process runs as a child now, ended by the signals below
// and waited for before this process ends; 0: none.
void set_running_child(pid_t pid);

// From now on SIGINT, SIGTERM and SIGHUP end the running child with the same
// signal, remove the file above, and then end this process by that signal.
void catch_signals();

}  // namespace bench
