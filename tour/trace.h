// Traced runs: records a program with uftrace, reads the recording back as
// threads and their calls, and finds in them every wait a thread made (in
// which call, on which object) and the post, signal, broadcast or send that
// released it. Several recordings, one per process, merge on one clock into
// one trace-event JSON file that Perfetto and chrome://tracing open.
//
// The programs must be built with -finstrument-functions (the trace preset)
// so that uftrace sees their own functions; their library calls it sees
// through the PLT, with the arguments named in record_command.
#pragma once

#include "process_runner.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trace {

// uftrace stamps its records with CLOCK_MONOTONIC, the clock of
// std::chrono::steady_clock: trace times and the runner's line stamps compare
// as they are.
using Clock = std::chrono::steady_clock;

// Where the uftrace program is, found on PATH, or nothing.
std::optional<std::string> uftrace_path();
// Nothing when uftrace is there; otherwise what is missing and how to
// install it, as one line for the user.
std::optional<std::string> missing();

// The command that runs argv under uftrace and records it into the data
// directory dir (uftrace makes it, and renames an old one to dir.old);
// uftrace's own messages go to dir + ".log", never to the program's
// streams. Start it with runner::Options::own_group set: killing uftrace
// alone leaves the program running.
std::vector<std::string> record_command(const std::string& dir,
                                        const std::vector<std::string>& argv);

// How the recorded program ended, from `uftrace info`: uftrace itself ends
// with its own status (1 for a program's 255). Nothing if the recording
// says nothing of it (the recording was cut off).
std::optional<runner::Status> program_status(const std::string& dir);

// One call a thread made, as uftrace recorded it.
struct Call {
    std::string name;  // "sem_wait", "CircularArray::insert", "_GLOBAL__N_1::producer"
    Clock::time_point begin;
    Clock::time_point end;  // the thread's last record if the call never returned
    // false: still running when the recording stopped. The call that was
    // last of its thread then is missing altogether (uftrace writes an entry
    // with the thread's next record): a thread blocked when the program ends
    // shows the function it blocked in, unfinished, but not the wait itself.
    bool ended = true;
    int depth = 0;                  // 0 for the thread's outermost function
    std::vector<std::string> args;  // "0x00005601c8cfb188", "/server.mq", "5566dbbb20a0 (&sa)"
    std::string retval;             // as recorded, or empty
    std::string caller;             // the function it was called from, or empty
};

struct Thread {
    int pid = 0;
    int tid = 0;
    std::string process;      // the process's name, as the caller gave it
    std::string name;         // "producer 2", "console", "A", "client 3"
    std::string routine;      // its outermost function: "producer", "thread_a", "main"
    std::vector<Call> calls;  // in the order they began
};

// One process's recording.
struct Recording {
    std::string process;  // "server", "client 3", "conveyor"
    std::string program;  // the executable's file name
    int pid = 0;
    std::vector<Thread> threads;  // the main thread first, the others as they were created
};

// Reads the recording in dir (through `uftrace dump`) as the process called
// process. Threads are named from their start routine in the order they
// were created ("producer 1" ... "producer 4", "consumer 1", "A", "B"); a
// main thread takes the process's name, conveyor's is the "console". Throws
// std::runtime_error if the recording cannot be read or holds no function
// of the program's own (a program built without the instrumentation).
Recording load(const std::string& dir, const std::string& process);

// The same from the text of `uftrace dump` and of the recording's task.txt.
Recording parse(std::string_view dump, std::string_view tasks, const std::string& process);

// The call by another thread (or, on a queue, another process) that ended a
// wait: a post, signal, broadcast or send on the wait's object, a receive
// that made room for a blocked send, an unlock of a contended mutex.
struct Release {
    int pid = 0;
    int tid = 0;
    std::string process;
    std::string thread;
    std::string call;      // "sem_post", "pthread_cond_signal", "mq_send", ...
    std::string in;        // the function it was made in: "extract", "thread_b", "body"
    Clock::time_point at;  // when the call began
};

// A thread blocked in one call. Sleeps are not waits.
struct Wait {
    int pid = 0;
    int tid = 0;
    std::string process;
    std::string thread;
    std::string call;    // "sem_wait", "pthread_cond_wait", "mq_receive", "mq_send",
                         // "pthread_mutex_lock", "getchar" (the console's read of a key)
    std::string in;      // the function it waited in: "insert", "start", "thread_a", "synch"
    std::string object;  // "canInsert", "drained", "sa", "/client.mq", "mutex", "standard input"
    std::string label;   // "insert waits on canInsert", "A waits on sa",
                         // "client 2 waits on /client.mq", "console waits for a key"
    Clock::time_point begin;
    Clock::time_point end;
    bool ended = true;  // false: still waiting when the recording stopped
    // What ended it; empty for a wait that passed at once, for a key, and
    // for a wait whose release the recording lacks.
    std::optional<Release> release;
    // The wait did not block: the token it took (a post, a message) was
    // there before it began. earlier is the call that left it.
    bool passed = false;
    std::optional<Release> earlier;
};

// Every wait in the recordings of one scenario, in the order they ended,
// each matched to its release.
//
// The rule, per object:
// - a semaphore or a queue holds tokens, taken first in, first out: the
//   waits, in the order they ended, take the posts (sends) in the order
//   they were made, each wait the first one not yet taken that began before
//   it ended. A wait whose token was made before it began passed at once.
//   A receive is a release for a blocked send the same way: it makes room.
// - a condition variable keeps nothing: a wait is ended by the first signal
//   not yet taken, or by any broadcast, made while it waited.
// - a mutex: a lock is a wait only if another thread unlocked the mutex
//   while it was in pthread_mutex_lock; the last such unlock released it.
// A send is a wait only when it blocked (a receive released it).
std::vector<Wait> waits(const std::vector<Recording>& recordings);

// One trace-event JSON document with every recording on the common clock:
// process_name and thread_name metadata for every process and thread, each
// call as a complete event, a wait's named by its label with its object
// and release in its arguments, and a flow (an arrow) from each release to
// the wait it ended.
std::string chrome_json(const std::vector<Recording>& recordings, const std::vector<Wait>& waits);

// Trace-event time stamps: microseconds of CLOCK_MONOTONIC.
double micros(Clock::time_point t);

}  // namespace trace
