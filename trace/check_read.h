// What trace_check reads: the kernel's record that its perf took (perf
// script's lines), and each trace-event JSON file the run wrote, as the
// comparison in trace_check.cpp needs them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace check {

using Ns = std::int64_t;  // nanoseconds of CLOCK_MONOTONIC
constexpr Ns never = std::numeric_limits<Ns>::max();
constexpr Ns ms = 1000000;
constexpr Ns us = 1000;

enum class Sys { futex_wait, futex_wake, mq_send, mq_receive, wait4, exit };

// One system call of a thread: entered at enter, returned at leave (never
// if it did not return within the record, as an exit does not).
struct Syscall {
    Sys kind;
    Ns enter;
    Ns leave = never;
    std::uint64_t address = 0;  // the futex word
    std::uint64_t value = 0;    // the value a futex wait expects there; the pid a wait4 waits for
    long long result = 0;       // what it returned: -110 for ETIMEDOUT
};

struct Waking {
    Ns at;
    int waker;
};

struct Out {
    Ns at;
    char state;  // 'S', 'D', 'R', ...
};

struct Kernel {
    std::map<int, std::vector<Syscall>> calls;  // by thread, in the order they began
    std::map<int, std::vector<Waking>> woken;   // by the thread woken
    std::map<int, std::vector<Out>> outs;       // switched out
    std::map<int, std::vector<Ns>> ins;         // switched in
    std::map<int, int> process;                 // thread -> its process
    std::map<int, int> parent;                  // forked process -> the process that forked it
    std::map<int, Ns> born;                     // thread -> when it was forked
    std::map<int, Ns> exited;                   // thread -> when it exited
    std::size_t events = 0;
    Ns last = 0;  // the record's last event
};

// The kernel's record in perf_data, through perf script; nothing if perf
// could not read it.
std::optional<Kernel> read_kernel(const std::string& perf_data);

// The call thread tid was in at moment at, of those that can wake a
// sleeper (a futex call, a send or receive, the exit that wakes a join).
const Syscall* call_at(const Kernel& k, int tid, Ns at);

// A futex operation that may sleep (wait, wait on bits, lock a
// priority-inheriting mutex), not one that wakes.
bool sleeps(unsigned op);

// ---- the trace ----------------------------------------------------------------

struct Slice {
    int tid = 0;
    Ns begin = 0;
    Ns end = 0;
    std::string name;
    std::string cat;
    std::string call;  // a wait's call; empty for one that is no call of its own
    bool still = false;
    bool passed = false;
    std::string claim;
    std::optional<int> release;  // the tid the trace names
    std::vector<int> candidates;
};

struct Trace {
    std::string name;
    Ns first = never;
    std::map<int, std::string> threads;  // tid: "process: thread"
    std::map<int, int> process_of;       // tid: pid
    std::vector<Slice> waits;
    std::vector<Slice> calls;   // every call and sleep, by thread
    std::vector<Slice> unread;  // blockings the trace says it cannot read
};

// The claim of a wait that timed out, as the tracer's JSON names it.
constexpr std::string_view timed_out = "timed out: no call ended it";

// The trace in file, or nothing if it cannot be read.
std::optional<Trace> read_trace(const std::filesystem::path& file);

}  // namespace check
