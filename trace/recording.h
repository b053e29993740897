// What one recording of a traced run holds, read back: the process, its
// threads and every call they made, the kernel's wake-ups beside it, and
// the program's names for its objects. Every part of the tracer shares it:
// reading (read.h) makes it, the waits (waits.h), the JSON
// (chrome_json.h) and the picture (picture.h) read it.
//
// The programs must be built with -finstrument-functions (the trace preset)
// so that uftrace sees their own functions; their library calls it sees
// through the PLT, with the arguments named in record_command (record.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trace {

// uftrace stamps its records with CLOCK_MONOTONIC, the clock of
// std::chrono::steady_clock: trace times and the runner's line stamps compare
// as they are.
using Clock = std::chrono::steady_clock;

// One call a thread made, as uftrace recorded it.
struct Call {
    std::string name;  // "sem_wait", "CircularArray::insert", "_GLOBAL__N_1::producer"
    Clock::time_point begin;
    Clock::time_point end;  // the recording's end if the call never returned
    // false: still running when the recording stopped. The call that was
    // last of its thread then is missing altogether (uftrace writes an entry
    // with the thread's next record): a thread blocked when the program ends
    // shows the function it blocked in, unfinished, but not the wait itself,
    // unless something made it record once more (the mistakes' programs of
    // the traced build, asked by the guard before the recorder is stopped).
    bool ended = true;
    int depth = 0;                  // 0 for the thread's outermost function
    std::vector<std::string> args;  // "0x00005601c8cfb188", "/server.mq", "5566dbbb20a0 (&sa)"
    std::string retval;             // as recorded, or empty
    std::string caller;             // the function it was called from, or empty
};

struct Thread {
    int pid = 0;
    int tid = 0;
    Clock::time_point created;  // when uftrace saw it start
    Clock::time_point last;     // its last record, or created if it has none
    std::string process;        // the process's name, as the caller gave it
    std::string name;           // "producer 2", "console", "A", "client 3"
    std::string routine;        // its outermost function: "producer", "thread_a", "main"
    std::vector<Call> calls;    // in the order they began
};

// A wake-up the kernel recorded: thread waker made thread woken runnable.
struct Wakeup {
    Clock::time_point at;
    int waker = 0;
    int woken = 0;
};

// A time the kernel recorded a thread asleep: switched out in state S (a
// sleep it may be woken from) or D (one it may not, as for a page read from
// disk) until switched in again, or until the record ended.
struct Asleep {
    int tid = 0;
    Clock::time_point from;
    Clock::time_point to;
    char state = 'S';
};

// One process's recording. A recording of a program that forks holds one
// for each process, the program's first.
struct Recording {
    std::string process;  // "server", "client 3", "conveyor", "forker child 1"
    std::string program;  // the executable's file name
    int pid = 0;
    // The process the recording began with, the same for every process
    // forked from it: a process-shared object is at one address in all.
    int session = 0;
    int parent = 0;               // the process that forked it, or 0 for the first
    std::vector<Thread> threads;  // the main thread first, the others as they were created
    // The last record of any of its threads: the recording's end, to which a
    // call still running then is drawn.
    Clock::time_point end;
    // The wake-ups of its threads, and the times they were asleep, from the
    // kernel's record beside it (dir + ".perf"), or none.
    std::vector<Wakeup> wakeups;
    std::vector<Asleep> asleep;
    bool kernel = false;  // whether the kernel's record was read

    // The program's names of its objects, by run-time address, from its
    // debug information (object_names.h): those at fixed addresses, and
    // those a condition wait relates. A semaphore, condition variable or
    // mutex at one of them takes its name ("canInsert", "mutex", "lock"),
    // any other its address ("condition variable 0x00005601c8cfb188").
    std::map<std::uint64_t, std::string> objects;
};

// Names of threads by their start routine ("main" for the main thread), for
// the threads whose routine does not say what they are to a reader:
// {{"main", "console"}}. A routine's name takes the routine's place in the
// numbered names ({{"producer", "maker"}}: "maker 1", "maker 2"); the main
// thread's is its name.
using ThreadNames = std::map<std::string, std::string>;

}  // namespace trace
