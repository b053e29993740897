// The search chooser: every schedule of a workload within bounds, depth
// first, each schedule run from the start with the choices of the one
// before up to the last choice left open (stateless: nothing of a run is
// saved but its choices).
//
// Bounds: at most K preemptions a schedule (a switch away from a thread
// that could have gone on; a switch where it blocks, ends or sleeps is
// free), and at most S spurious wake-ups (Musuvathi and Qadeer, PLDI 2007).
//
// Reduction: a schedule that reaches a state reached before, with at least
// as many preemptions and spurious wake-ups left then as now, goes no
// further: every way on from here was taken from there. Schedules that
// differ only in the order of independent steps reach the same state, and
// so are followed once. The state is every thread's frames above its
// pending call and that call, the objects (mutex holders, waiters,
// counts), the queues, the lines each process printed, the workload's own
// records, and the thread that ran last. It keeps the search exhaustive
// within the bounds, where sleep sets and dynamic partial-order reduction
// need changes of their own to stay so under a preemption bound (Coons,
// Musuvathi and McKinley, OOPSLA 2013).
#pragma once

#include "scheduler.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace sched {

struct Search {
    Bounds bounds;
    bool reduce = true;
    double seconds = 0;  // 0: no limit; else ends unfinished after that long
};

struct Counterexample {
    Violation violation;
    std::vector<Choice> choices;  // the schedule, step by step
    std::uint64_t schedule = 0;   // its number in the search, from 1
    double seconds = 0;           // when it was found
};

struct Explored {
    std::uint64_t schedules = 0;  // runs: each to its end, or to a state explored before
    std::uint64_t ended = 0;      // of them, run to their end
    std::uint64_t states = 0;     // distinct states met (with the reduction)
    double seconds = 0;
    bool finished = false;  // every schedule within the bounds explored
    std::optional<Counterexample> found;
};

Explored explore(Machine& m, const Workload& w, const Search& s);

// The same search with the bounds raised step by step from 0, 0 up to
// those of s (fewer preemptions first at each total), so that a
// counterexample is found at the smallest bounds that have one: the bounds
// it was found at are put into found_at.
Explored explore_smallest(Machine& m, const Workload& w, const Search& s, Bounds& found_at);

// Runs the schedule given with each step recorded.
End replay(Machine& m, const Workload& w, const Bounds& b, const std::vector<Choice>& choices);

// Prints the recorded steps of m as numbered lines: thread, call, source
// line, and the workload's state after each.
void print_steps(std::FILE* out, const Machine& m, std::size_t from = 0);

// tour --explore TECHNIQUE [--mistake NAME] [--preemptions K] [--spurious S]
// [NAME=VALUE...], with args as given after --explore, and
// tour --step TECHNIQUE [--mistake NAME] [--replay] ... with step true. The
// status: 0 when every schedule within the bounds kept every guarantee, or
// when a mistake's counterexample was found; 1 when not; 2 for arguments
// it does not take.
int explore_command(const std::vector<std::string>& args, std::FILE* out);

}  // namespace sched
