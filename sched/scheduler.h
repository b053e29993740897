// The controlled scheduler: a program's own threads, each on a fiber of its
// own (fiber.h), run one at a time, and each stops at every synchronisation
// call it makes (a pthread mutex, condition variable or thread call, an
// unnamed semaphore, a message queue, a line printed, a sleep). The calls
// are redirected here at link time (wrap.cpp); what each does is modelled
// here, and which thread goes next, at every step, is a chooser's choice.
//
// A step is the chosen thread's pending call, done, and the thread's own code
// after it up to its next such call (or its end); the code between two calls
// touches only what the thread's mutexes guard, so no other thread can see a
// finer cut. A wait on a condition variable is three events: the wait, which
// gives the mutex up (a step of the waiter); the wake-up, by a signal or
// broadcast (part of the signaller's step; which waiter a signal wakes is a
// choice of its own) or spurious (a step of its own, as POSIX allows); and
// the re-taking of the mutex, a step of the woken thread.
#pragma once

#include "queue_model.h"

#include <pthread.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sched {

class Fiber;

enum class Kind : std::uint8_t {
    start,      // the thread's first step: its routine from the start
    lock,       // pthread_mutex_lock
    unlock,     // pthread_mutex_unlock
    wait,       // pthread_cond_wait: gives the mutex up, joins the waiters
    retake,     // the same wait, woken: takes the mutex back and returns
    signal,     // pthread_cond_signal
    broadcast,  // pthread_cond_broadcast
    sem_wait,   // sem_wait: waits while the count is 0, then takes one
    sem_post,   // sem_post
    create,     // pthread_create
    join,       // pthread_join
    print,      // a line (or part of one) to standard output or error
    sleep,      // nanosleep, sleep: a point where another thread may go first for free
    mq_open,    // the message-queue calls, over the model of queue_model.h
    mq_close,
    mq_send,
    mq_receive,
    await,  // the workload's own wait for a condition (the shell waits for the queues)
};

// Where a call was made: the return addresses of the innermost frames, read
// through the frame pointers. Turned into file and line only when a step is
// shown (lines.h).
struct Site {
    static constexpr int depth = 6;
    std::uintptr_t ret[depth] = {};
};

struct Op {
    Kind kind = Kind::start;
    const void* object = nullptr;  // the mutex, condition variable or semaphore
    const void* mutex = nullptr;   // a wait's mutex
    int target = -1;               // a join's thread, a queue call's descriptor
    std::string text;              // a print's text, an open's queue name
    bool to_stderr = false;        // a print to standard error
    // pthread_create
    void* (*routine)(void*) = nullptr;
    void* arg = nullptr;
    pthread_t* out = nullptr;
    void** value_out = nullptr;  // pthread_join's
    // the queue calls
    const char* send_buffer = nullptr;
    char* receive_buffer = nullptr;
    std::size_t length = 0;
    unsigned priority = 0;
    unsigned* priority_out = nullptr;
    int oflag = 0;
    std::optional<QueueAttributes> attributes;
    // await
    bool (*ready)() = nullptr;
    Site site;
};

enum class State : std::uint8_t {
    ready,    // stopped at op, which it does once chosen (if enabled)
    waiting,  // in a condition variable's waiters, not woken yet; op is its retake
    ended,
};

struct Thread {
    int id = 0;
    int process = 0;
    std::string name;
    State state = State::ready;
    Op op;
    long result = 0;  // what the call returns once done
    int error = 0;    // and the errno it sets
    void* (*routine)(void*) = nullptr;
    void* arg = nullptr;
    void* value = nullptr;              // what the routine returned
    const char* frames = nullptr;       // the caller's frames start here, up to the stack's top
    std::uint64_t frames_hash[2] = {};  // hash of those frames, taken as it stopped
    int role = 0;                       // the workload's: what the thread is doing
};

// One choice at a step: a thread's pending call, or a spurious wake-up of a
// waiting thread. A signal with several waiters has one choice per waiter.
struct Choice {
    int thread = -1;
    int wakes = -1;         // the waiter a signal wakes, or -1
    bool spurious = false;  // a spurious wake-up of thread
    bool preempts = false;  // takes the turn from a thread that could have gone on
    bool operator==(const Choice& o) const
    {
        return thread == o.thread && wakes == o.wakes && spurious == o.spurious;
    }
};

// A guarantee broken: its short name (the key the mistakes' list uses) and
// what broke, in a sentence.
struct Violation {
    std::string guarantee;
    std::string text;
};

// What a step did, kept for showing a schedule.
struct Step {
    Choice choice;
    Kind kind = Kind::start;
    std::string call;  // the call as shown: "pthread_mutex_lock(mutex)"
    Site site;
    std::string state;      // the workload's state after the step
    std::size_t lines = 0;  // lines printed by the end of the step
};

struct Line {
    int process = 0;
    int thread = 0;
    bool to_stderr = false;
    std::string text;
};

class Machine;

// What a workload gives the scheduler: its first thread, and its checks.
struct Workload {
    std::string title;
    void* (*main)(void*) = nullptr;
    std::string main_name = "main";
    std::function<void(Machine&)> reset;  // before each schedule
    // After each step: a guarantee broken by the state as it now is.
    std::function<std::optional<Violation>(const Machine&)> check;
    // When no thread can move: a thread left waiting for no reason, a
    // guarantee the whole run had to keep.
    std::function<std::optional<Violation>(const Machine&)> at_end;
    // Folds what the workload keeps outside the threads' stacks (shared
    // objects, its checker's records) into the state's hash.
    std::function<void(const Machine&, std::uint64_t (&)[2])> hash;
    // The state shown after each step: "count 1/2, stopped 0, ...".
    std::function<std::string(const Machine&)> state;
    // A name for a synchronisation object ("canInsert"), or "".
    std::function<std::string(const void*)> name;
};

struct Bounds {
    int preemptions = 2;
    int spurious = 1;
    int steps = 2000;  // longer schedules are reported, as a livelock would be
};

// Chooses the next step among the choices the bounds allow; nothing ends
// the schedule there (a state explored before, or a learner who quits).
using Chooser = std::function<std::optional<std::size_t>(Machine&, const std::vector<Choice>&)>;

enum class End : std::uint8_t {
    done,    // no thread can move, and every guarantee held
    broken,  // a guarantee broke: see violation
    cut,     // the chooser ended it
};

class Machine {
public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
    Machine(Machine&&) = delete;
    Machine& operator=(Machine&&) = delete;

    // Runs one schedule of w from its start. With record, each step is kept
    // in steps() with its state.
    End run(const Workload& w, const Bounds& b, const Chooser& choose, bool record);

    // During a run, from the workload's own code: a guarantee broken by
    // what the calling thread just did; the run ends after this step.
    void violate(std::string guarantee, std::string text);
    // The thread that is running (in the workload's code), or null.
    Thread* running() const { return running_; }
    // The calls: each stops the running thread at op until it is chosen.
    long call(Op op, const char* frames);
    // Ends the process of the running thread (_Exit), every thread of it.
    [[noreturn]] void exit_process(int status);
    // Objects initialised and destroyed (not steps).
    void init_mutex(const void* m);
    void init_cond(const void* c);
    void init_semaphore(const void* s, unsigned value);
    int sem_value(const void* s) const;
    // Every semaphore and its count, in the order first used.
    std::vector<std::pair<const void*, int>> semaphores() const;
    // Output of a process, kept by line.
    void write(const Thread& t, const std::string& text, bool to_stderr);

    const std::vector<std::unique_ptr<Thread>>& threads() const { return threads_; }
    const std::vector<Step>& steps() const { return steps_; }
    const std::vector<Line>& lines() const { return lines_; }
    const std::optional<Violation>& violation() const { return violation_; }
    QueueModel& queues() { return queues_; }
    const QueueModel& queues() const { return queues_; }
    // The holder of mutex m, or -1; the threads waiting on c, not yet woken.
    int owner(const void* m) const;
    std::vector<int> waiters(const void* c) const;
    // A process's exit status, once it has ended.
    std::optional<int> status(int process) const;
    // Makes the next thread created start a process of its own (the barrier's
    // programs), named name.
    void next_is_process(std::string name);
    void name_next(std::string name) { next_name_ = std::move(name); }
    int preemptions() const { return preemptions_; }
    int spurious() const { return spurious_; }
    // The state's hash: the threads' frames and calls, the objects, the
    // queues, the workload's own; and the thread that ran last.
    void state_hash(std::uint64_t (&h)[2]) const;
    // How a thread's pending call is shown: "pthread_mutex_lock(mutex)".
    std::string describe(const Thread& t) const;
    std::string describe(const Choice& c) const;
    int current() const { return current_; }
    // Whether the last step printed something: the checks of the lines
    // need looking only then.
    bool printed() const { return printed_; }

private:
    struct Object;
    bool enabled(const Thread& t) const;
    std::vector<Choice> choices(const Bounds& b) const;
    void begin(const Workload& w, bool record);
    void execute(const Choice& c);
    void create(const Thread& parent, const Op& op);
    void resume(Thread& t);
    Object& object(const void* p, int kind);
    const Object* find(const void* p) const;
    static void entry();
    void end_thread();
    bool is_yield(const Thread& t) const;

    const Workload* workload_ = nullptr;
    std::vector<std::unique_ptr<Thread>> threads_;
    std::vector<std::unique_ptr<Fiber>> fibers_;  // kept from run to run, one per thread number
    std::unique_ptr<Fiber> home_;                 // the scheduler's own context
    std::vector<std::unique_ptr<Object>> objects_;
    std::vector<Step> steps_;
    std::vector<Line> lines_;
    std::vector<std::string> partial_;                      // each process's line not yet ended
    std::vector<std::array<std::uint64_t, 2>> lines_hash_;  // each process's lines, hashed in order
    std::vector<std::optional<int>> statuses_;
    std::vector<std::string> process_names_;
    QueueModel queues_;
    std::optional<Violation> violation_;
    Thread* running_ = nullptr;
    int current_ = -1;  // the thread of the last step
    int preemptions_ = 0;
    int spurious_ = 0;
    bool next_process_ = false;
    std::string next_name_;
    bool record_ = false;
    bool printed_ = false;
};

// The machine of the calling thread while it runs a schedule, else null:
// the redirected calls pass through to the C library without one.
Machine* active();

// For a workload's own threads: stops the running thread until ready()
// holds, a step shown as what ("waits until the server has made both
// queues").
void await(const char* what, bool (*ready)());

}  // namespace sched
