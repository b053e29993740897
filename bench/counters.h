// What the benchmarks count about a pass beside its time: the context
// switches and CPU time of its threads, and the futex calls they make.
#pragma once

namespace bench {

// What one pass of one contender took: wall time, the process's CPU time
// meanwhile, the context switches of the pass's own threads (from
// getrusage(RUSAGE_THREAD) in each), and the wake-ups the contender itself
// counted (-1 where it cannot count them).
struct Pass {
    double seconds = 0;
    double cpu_seconds = 0;
    long voluntary = 0;    // a thread gave up its core: it slept in a wait
    long involuntary = 0;  // a thread was preempted
    long signals = -1;
    long futex_calls = -1;  // futex system calls of the pass's threads; -1: not counted
    long futex_wakes = -1;  // of them, the calls that wake a waiter
    // The CPU time of the pass's own threads, in user space and in the
    // kernel; -1: not measured. The kernel splits a thread's exact time
    // between the two by where its ticks found it.
    double user_seconds = -1;
    double system_seconds = -1;
    // The items the queue could hold, as the queue itself reported it
    // during the pass; -1: not asked.
    long capacity_read_back = -1;
};

// Counts the futex system calls made by the calling thread and by every
// thread it creates from then on, through the kernel's tracepoint at the
// entry of the call: one counter for every call, one for the calls whose
// operation wakes (FUTEX_WAKE, FUTEX_WAKE_OP, FUTEX_WAKE_BITSET, private or
// not). The threads' counts are added to the creator's as they exit, so
// read() is exact once they have been joined. Where the kernel refuses
// (no tracefs, no permission), it counts nothing and read() gives -1.
class FutexCounter {
public:
    FutexCounter();
    ~FutexCounter();
    FutexCounter(const FutexCounter&) = delete;
    FutexCounter& operator=(const FutexCounter&) = delete;
    FutexCounter(FutexCounter&&) = delete;
    FutexCounter& operator=(FutexCounter&&) = delete;

    // Enabling and disabling reach the threads created meanwhile too.
    void start() const;
    void stop() const;
    long calls() const;
    long wakes() const;

private:
    void control(unsigned long request) const;
    void close_both();
    int all_ = -1;
    int wakes_ = -1;
};

// The context switches and CPU time of the calling thread so far.
struct Switches {
    long voluntary = 0;
    long involuntary = 0;
    long user_micros = 0;
    long system_micros = 0;
};

Switches thread_switches();

// The CPU time of the whole process so far, every thread's.
double process_cpu_seconds();

}  // namespace bench
