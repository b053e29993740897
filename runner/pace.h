// The pace of the programs' own clocks. Their pauses (a second for baton's B,
// two for conveyor's workers) make the timing a learner watches; a test needs
// the same order of events, not the same seconds. libfaketime, preloaded into
// a program alone, makes every way it can sleep (sleep_for, sleep,
// nanosleep, clock_nanosleep, poll) last 1/scale of the time asked for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace runner {

struct Pace {
    double scale = 1;

    // The real time that d of the programs' time takes.
    std::chrono::steady_clock::duration operator()(std::chrono::duration<double> d) const;
    // A deadline for something the programs' pauses pace: d of their time
    // from now, and then 5 s for a loaded machine.
    std::chrono::steady_clock::time_point within(std::chrono::duration<double> d) const;
    // "NAME=value" entries for a program's environment (see Options::env):
    // the preload, with extra libraries to preload before it. Nothing at
    // scale 1 unless there is something extra to preload.
    std::vector<std::string> env(const std::string& extra_preload = "") const;
};

// Whether a program with this environment (its entries as "NAME=value")
// runs on libfaketime's clock.
bool fakes_clock(const std::vector<std::string>& env);

// libfaketime shares its clock with the programs that a paced program
// starts, through a semaphore and a shared memory object named for the
// program's pid (in /dev/shm: sem.faketime_sem_PID, faketime_shm_PID). It
// removes them when the program ends through exit, but not when it ends by
// _Exit or a signal. This removes both. Call it only once the process has
// ended and before it is reaped: while its pid is not free for another
// process, the names can only be the ended program's own.
void remove_shared_clock(pid_t pid);

// What runs that ended without a chance to call remove_shared_clock (a
// caller killed by SIGKILL) left in dir: this user's libfaketime files of
// processes that are gone.
void remove_stale_clocks(const std::string& dir = "/dev/shm");

// Programs running scale times faster than real time, or nothing if this
// build found no libfaketime. Removes stale clocks first.
std::optional<Pace> faster(double scale);

// The pace of the end-to-end tests: TIME_SCALE from the environment (1 for
// real time), else as fast as this build allows (4 with libfaketime).
Pace test_pace();

}  // namespace runner
