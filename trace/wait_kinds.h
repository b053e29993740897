// What the rules of the kinds of wait share, for the files of the waits
// alone (waits.cpp and wait_*.cpp): the objects of a scenario with every
// call made on each, the rule of each kind, and the kernel's record. A new
// kind of wait is a Kind, a rule in a file of its own, and its calls and
// its rule in the tables of waits.cpp.
#pragma once

#include "recording.h"
#include "waits.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace trace::rules {

enum class Kind {
    semaphore,  // sem_wait takes a token that sem_post leaves
    queue,      // mq_receive takes a message that mq_send leaves
    condition,  // pthread_cond_wait, woken by a signal or a broadcast
    mutex,      // pthread_mutex_lock, a wait only when it slept
    join,       // pthread_join, ended by the end of a thread
    key,        // a read of a key: nothing in the trace ends it
    child,      // waitpid and wait, ended by the end of a child process
    barrier,    // pthread_barrier_wait, ended by the last arrival
    futex,      // a futex word, woken by a futex wake of it
};

// One call on an object.
struct Use {
    const Thread* thread;
    const Call* call;
    std::string in;  // the function it was made in
    // A release made as the call begins, not during all of it: the unlock
    // of the mutex inside a condition wait.
    bool at_begin = false;
    bool timed = false;      // a timed form of its call
    bool timed_out = false;  // that returned its timeout
};

// Everything done to one object in the scenario.
struct Object {
    Kind kind;
    std::string name;   // "sa", "notEmpty", "/client.mq", "lock", "mutex 0x00005601c8cfb100"
    std::string mutex;  // a condition variable's: the key of the mutex its waits re-acquire
    std::vector<Use> waits;
    std::vector<Use> releases;
};

// By a key unique across the scenario: addresses and descriptors are per
// process, a queue's name is not.
using Objects = std::map<std::string, Object>;

// A kind's rule: the waits on the object o, each with what the calls
// decide about its end, added to found. all holds every object of the
// scenario, for a rule that needs another (a condition variable's mutex).
using Match = void (*)(const Object& o, const Objects& all, std::vector<Wait>& found);
void match_semaphore(const Object& o, const Objects& all, std::vector<Wait>& found);
void match_queue(const Object& o, const Objects& all, std::vector<Wait>& found);
void match_condition(const Object& o, const Objects& all, std::vector<Wait>& found);
void match_mutex(const Object& o, const Objects& all, std::vector<Wait>& found);
void match_join(const Object& o, const Objects& all, std::vector<Wait>& found);
void match_key(const Object& o, const Objects& all, std::vector<Wait>& found);
void match_child(const Object& o, const Objects& all, std::vector<Wait>& found);
void match_barrier(const Object& o, const Objects& all, std::vector<Wait>& found);
void match_futex(const Object& o, const Objects& all, std::vector<Wait>& found);

// The call u as the release of a wait, made at at (its begin, unless
// given).
Release release_of(const Use& u, Clock::time_point at);
Release release_of(const Use& u);
// The call u as a wait on object, with its label; a timed call's label
// says so, and one that timed out is decided: it did (Claim::timed_out).
Wait wait_of(const Use& u, const std::string& object, const std::string& label);
Clock::duration length(const Call& c);
// The calls of other threads that overlap the wait: any of them could have
// ended it, and none other could.
std::vector<Release> during(const Wait& w, const std::vector<Use>& releases);
// Puts what the candidates decide into the wait: one names its release
// (with the claim single), several are only candidates.
void decide(Wait& w, std::vector<Release> candidates, Claim single = Claim::only);

// The kernel's record (wait_kernel.cpp). The processes it follows:
std::set<int> kernel_recorded(const std::vector<Recording>& recordings);
// The kernel's last wake-up of u's thread during its call, or none.
const Wakeup* last_wakeup(const Recording& r, const Use& u);
// The innermost call thread t was in at moment at, as the release of a
// wait made then, or nothing.
std::optional<Release> call_at(const Thread& t, Clock::time_point at);
// Where the kernel's record is there: the candidate whose call made the
// last wake-up of the sleep released it (for a lock, any call of another
// of the program's threads that did), and a lock it never woke from is no
// wait.
void from_kernel(const std::vector<Recording>& recordings, std::vector<Wait>& found);
// Whether a wait is on a lock (a mutex, a read-write lock), of any of its
// calls.
bool is_lock(const Wait& w);

// What the calls alone cannot tell of a condition variable's waits
// (wait_condition.cpp): an unlock during a re-acquisition without the
// kernel's record, and a signal or a broadcast that slept, which only the
// kernel's record shows. signals holds each signal and broadcast with the
// name of its object.
void unsure_reacquisitions(const std::vector<Recording>& recordings, std::vector<Wait>& found);
void signal_waits(const std::vector<Recording>& recordings,
                  const std::vector<std::pair<Use, std::string>>& signals,
                  std::vector<Wait>& found);

// The standard output lock (wait_output.cpp), which only the kernel's
// record shows.
void output_waits(const std::vector<Recording>& recordings, std::vector<Wait>& found);

}  // namespace trace::rules
