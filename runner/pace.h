// The pace of the programs' own clocks. Their pauses (a second for baton's B,
// two for conveyor's workers) make the timing a learner watches; a test needs
// the same order of events, not the same seconds. libfaketime, preloaded into
// a program alone, makes every way it can sleep (sleep_for, sleep,
// nanosleep, clock_nanosleep, poll) last 1/scale of the time asked for.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace runner {

struct Pace {
    double scale = 1;

    // The real time that d of the programs' time takes.
    std::chrono::steady_clock::duration operator()(std::chrono::duration<double> d) const;
    // "NAME=value" entries for a program's environment (see Options::env):
    // the preload, with extra libraries to preload before it. Nothing at
    // scale 1 unless there is something extra to preload.
    std::vector<std::string> env(const std::string& extra_preload = "") const;
};

// Programs running scale times faster than real time, or nothing if this
// build found no libfaketime.
std::optional<Pace> faster(double scale);

// The pace of the end-to-end tests: TIME_SCALE from the environment (1 for
// real time), else as fast as this build allows (4 with libfaketime).
Pace test_pace();

}  // namespace runner
