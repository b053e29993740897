// The waits of a traced run: every wait a thread made in its recording (in
// which call, on which object) and what the recordings decide about its
// end: the call that ended it, or every call that could have. Each kind of
// object has a rule of its own, in a file of its own (wait_*.cpp); the
// sleeps, which are no waits, beside them.
#pragma once

#include "claims.h"
#include "recording.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trace {

// A call by another thread (on a queue, maybe of another process) that could
// have ended a wait: a post, signal, broadcast or send on the wait's object, a
// receive that made room for a blocked send, an unlock of a contended
// mutex, the end of a joined thread.
struct Release {
    int pid = 0;
    int tid = 0;
    std::string process;
    std::string thread;
    std::string call;         // "sem_post", "pthread_cond_signal", "mq_send", ..., "thread end",
                              // "process end"
    std::string in;           // the function it was made in: "extract", "thread_b", "body"
    Clock::time_point at;     // when the call began (a thread's end: its last record)
    Clock::time_point until;  // when it ended
};

// A thread blocked in one call. Sleeps are not waits.
struct Wait {
    int pid = 0;
    int tid = 0;
    std::string process;
    std::string thread;
    std::string call;    // "sem_wait", "pthread_cond_wait", "mq_receive", "mq_send", "puts",
                         // "pthread_mutex_lock", "pthread_join", "waitpid", "futex",
                         // "getchar" (a read of a key), "sem_timedwait", ..., or empty
                         // for a call uftrace had not written at the end
    std::string in;      // the function it waited in: "insert", "start", "thread_a", "synch"
    std::string object;  // "canInsert", "drained", "sa", "/client.mq", "mutex", "standard input",
                         // "the standard output lock", "mutex 0x00005601c8cfb100"
    std::string label;   // "insert waits on canInsert", "A waits on sa",
                         // "client 2 waits on /client.mq", "console waits for a key",
                         // "insert re-acquires mutex after canInsert"
    Clock::time_point begin;
    Clock::time_point end;      // the recording's end for a wait still going then
    bool ended = true;          // false: still waiting when the recording stopped
    Claim claim = Claim::none;  // its rule and words: claims.h
    // Every call that could have ended it, in the order they began; more
    // than one when the recording does not decide between them.
    std::vector<Release> candidates;
    // What ended it, only when the recording decides it (Claim::only,
    // Claim::queue_rule).
    std::optional<Release> release;
    // The wait did not block: the token it took (a post, a message) was
    // there before it began. earlier is the call that left it, when the
    // recording decides which one did.
    bool passed = false;
    std::optional<Release> earlier;
    // The re-acquisition of the mutex after a condition wait, a wait of
    // its own inside the same call: begins at the first call that could
    // have woken the thread.
    bool reacquire = false;
    // A call that gives up at a time it is given (pthread_cond_timedwait,
    // sem_timedwait, mq_timedreceive, a futex wait with a timeout), and
    // whether it did: it returned the timeout, and no call ended it.
    bool timed = false;
    bool timed_out = false;
};

// A call shorter than this did not sleep: a lock, a wait or a join that
// blocks goes to sleep in the kernel and is woken by another thread, which
// takes longer than a call that finds its way free, or that the kernel
// turns back at once because the lock changed while it went in. Measured
// against the kernel's scheduler events under uftrace: locks that did not
// sleep took up to 7.2 us, the shortest that slept 12.6 us.
constexpr std::chrono::microseconds sleep_floor{10};
// The same for a send, which takes longer without sleeping: it wakes the
// receiver it hands its message to (up to 46 us measured).
constexpr std::chrono::microseconds send_floor{100};

// Every wait in the recordings of one scenario, in the order they ended,
// each with what the recording decides about its end. Where the recordings
// hold the kernel's wake-ups, a wait whose last wake-up came from inside one
// of its candidates' calls names that one, as Claim::kernel, whatever the
// rules below say; a lock whose last wake-up came from another thread of
// the program inside a call that releases the mutex (an unlock, a
// condition wait) names that call, a candidate or not. A call is a
// wait by a table from its name to its kind, and each kind has its own
// rule; the timed forms of each call are waits of its kind, and one that
// returned its timeout timed out (Claim::timed_out), whatever was called
// during it:
// - a semaphore: every post by another thread during the wait could have
//   ended it; a wait shorter than sleep_floor did not block, it took a
//   token already there.
// - a queue: its messages go, highest priority first, to the receivers in
//   the order they blocked; a receive that began after its message was
//   sent passed at once. A receive takes a message of its own stretch of
//   the queue (between moments when as many sends had begun as receives
//   had returned). Receivers that entered within 20 ms of each other (a
//   preempted thread sleeps in the kernel later than it entered), or whose
//   sends overlapped, may have changed places: each has the sends of the
//   others in its stretch that began before it returned as candidates. A
//   send is a wait only when it found messages waiting (the queue may have
//   been full) and slept (send_floor) while another thread received from
//   the queue.
// - a condition variable: every signal or broadcast by another thread
//   during the wait could have woken it; an unlock of its mutex by another
//   thread after the first of them is a re-acquisition, a wait of its own,
//   if there was time for a sleep in between (sleep_floor).
// - a mutex (or a read-write lock): a lock is a wait only if it slept
//   (sleep_floor) and another thread released the mutex during it; each
//   such release is a candidate: an unlock, or a condition wait on the
//   mutex that began then, which unlocks it as it goes to sleep.
// - pthread_join (under std::thread::join too): every thread of the process
//   that ended during it; a join during which none ended is no wait (the
//   thread had returned before).
// - waitpid and wait: the end of the child process waited for, or of any
//   child for wait, that ended during it; one that slept though no child
//   the recordings hold ended then is a wait without candidates.
// - pthread_barrier_wait: the other threads' arrivals at the barrier
//   during it (the last arrival releases the others); the last arrival
//   does not block.
// - a futex word (libstdc++'s semaphores, latches and barriers wait on one
//   themselves): a futex wait that slept, woken by any wake of the word by
//   another thread during it.
// - the standard output lock: a puts whose thread the kernel's record has
//   woken, inside it, by another thread inside a puts of its own waited
//   for the stream's lock, up to that wake-up; without the kernel's record
//   none is claimed.
// - a thread that had not returned from a call when the recording ended is
//   still waiting in it; if the call is one uftrace had not yet written (it
//   writes an entry with the thread's next record), the wait is of the
//   innermost function that was written, with an empty call.
std::vector<Wait> waits(const std::vector<Recording>& recordings);

// Whether a call is a sleep: nanosleep, clock_nanosleep (under
// std::this_thread::sleep_for and sleep), sleep, usleep. A sleep is no
// wait: no other thread ends it.
bool is_sleep(std::string_view call);

// A thread asleep in one such call, which the picture draws as a bar of its
// own kind, so that a lane is not empty while its thread lives.
struct Sleep {
    std::string process;
    std::string thread;
    std::string call;  // "nanosleep"
    Clock::time_point begin;
    Clock::time_point end;  // the recording's end for a sleep still going then
    bool ended = true;
};

// Every sleep in the recordings, thread by thread, in the order they began.
// A thread asleep when the recording ended shows only if uftrace had
// written the call's entry.
std::vector<Sleep> sleeps(const std::vector<Recording>& recordings);

// A blocking that no wait or sleep of the trace covers: the trace does not
// read the call it happened in (unread.cpp).
struct Unread {
    int pid = 0;
    int tid = 0;
    std::string process;
    std::string thread;
    std::string in;  // the innermost recorded call then: "poll", "std::shared_mutex::lock"
    Clock::time_point begin;
    Clock::time_point end;
    // The kernel's record shows the thread asleep then ('S'); without it
    // (0), a call that lasted that long, in which the thread may have
    // blocked or not.
    char state = 0;
};

// Longer than this, a blocking the trace does not cover is said: the
// kernel check (trace_check) counts the same ones as missing.
constexpr std::chrono::milliseconds unread_floor{1};

// Where a recording holds the kernel's record of when its threads slept:
// every time a thread was asleep (in S: woken by another thread or process,
// or a timer; D is the kernel's own waiting) for more than unread_floor
// between its
// first recorded call and the end of its last, and the waits and sleeps
// found leave more than unread_floor of it uncovered. Without the kernel's
// record: every call that lasted longer than unread_floor and made no call
// the recording holds, and that no wait or sleep covers, nor is a write of
// a line (a print may be held up by its reader). In the order they began.
std::vector<Unread> unread(const std::vector<Recording>& recordings,
                           const std::vector<Wait>& waits);

}  // namespace trace
