// The benchmarks' options, and how long a pass may take before the harness
// ends its sitting. Shared by queues, handoff and waiting.
#pragma once

#include <chrono>
#include <string>

namespace bench {

// How long one pass of a smoke run may take. A pass takes milliseconds; the
// bound leaves room for a machine loaded many times over, and still fails
// well inside CTest's timeout.
constexpr int smoke_deadline = 20;  // seconds

// How long the threads of a pass may use no CPU at all, none of them
// runnable, before the pass is called stalled: a full run's and a smoke
// run's. Every pass keeps a core busy for all of its length, so seconds
// without any CPU are never a pass that is merely slow.
constexpr int full_run_stall = 10;  // seconds
constexpr int smoke_stall = 5;      // seconds

struct Options {
    bool smoke = false;  // a tiny run that proves the benchmark builds, runs and verifies
    bool free = false;   // threads left to roam instead of pinned to named cores
    std::string only;    // run only the groups whose name contains this
    std::string json_path;
    double pass_seconds = 0;   // the baseline's pass after calibration; 0: the benchmark's own
    int deadline_seconds = 0;  // how long a pass may take; 0: the benchmark's own
    int stall_seconds = 0;     // how long without CPU is a stall; 0: full_run_stall or smoke_stall
    std::string command;       // as run, with paths inside the checkout made relative to it
    int sittings = 0;          // processes a full run is taken in; 0: the benchmark's own
    int sitting = 0;           // which of them this process is, from 1; 0: the run itself
};

// The limits a pass is watched by (see watchdog.h).
struct Limits {
    std::chrono::seconds deadline;  // the longest a pass may take
    std::chrono::seconds stall;     // the longest its threads may use no CPU
};

// As given, else the smoke run's, else the benchmark's own deadline
// (full_run_seconds); the stall as given, else the run's default, and never
// longer than the deadline.
Limits pass_limits(const Options& o, int full_run_seconds);

// A path as it reads from the checkout's top folder, when it lies inside
// it: the data then says how to run it again from any clone.
std::string from_checkout(const std::string& path);

// Ends the program with the usage line on anything it does not know.
Options parse_options(int argc, char** argv);

}  // namespace bench
