// What the benchmarks share: their options, the machine's facts as read at
// run time, and the harness that runs every contender of a comparison under
// one discipline:
//   - each pass creates its threads first and holds them at a start gate,
//     so the clock times the work and not the thread creation;
//   - one warm-up pass of every contender is thrown away;
//   - a round is one pass of every contender, in an order rotated from
//     round to round, so no contender always meets the machine first;
//   - each peer's figure for a round is divided by the baseline's of the
//     same round, and the verdict (summary.h) is read from the median of
//     those paired ratios and its rank interval over every round;
//   - each row of a benchmark starts rounds for a time budget of its own,
//     the same for every row, and keeps every round: a row whose passes
//     are longer gets fewer rounds and may run past its budget;
//   - a full run is taken in sittings (sittings.h): the program runs itself
//     again as several processes, one after the other, each doing every
//     row for its share of the budget, so that every row meets the machine
//     at several moments of the run and in several processes;
//   - every pass is watched (watchdog.h): one that stalls or is slow ends
//     its sitting with every thread's stack in the run's data.
#pragma once

#include "counters.h"
#include "fail.h"
#include "machine.h"
#include "options.h"
#include "output.h"
#include "summary.h"
#include "watchdog.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using nlohmann::json;

inline double seconds_since(std::chrono::steady_clock::time_point begun)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

// One pass over `work` units (items, round trips); it verifies its own
// result and ends the program if it is wrong.
struct Contender {
    std::string name;
    std::function<Pass(long work)> pass;
};

// How a round's figure is read from the work it did: as units per second
// (throughput), or as microseconds per unit (a round trip's time).
enum class Figure { per_second, micros_per_unit };

// Each row runs at least min_rounds rounds, then goes on while its own
// budget lasts, up to max_rounds.
struct Plan {
    int min_rounds = 1;
    int max_rounds = 1;
    double row_budget_seconds = 0;
    Figure figure = Figure::per_second;
    bool counts_futex = false;  // a counted pass of every contender after the rounds
};

json plan_json(const Plan& p, double pass_seconds, const Limits& limits);

const char* verdict_mark(Verdict v);

// Whether a pass counts its futex calls (see run_paired).
extern bool counting_futex;

// Runs every contender under the discipline above; the first contender is
// the baseline. A disturbance of the machine shorter than a round falls on
// some contenders and not others, and shows as a round whose ratios stray:
// the median and its rank interval give such a round no more weight than
// any other. Returns the group as JSON, with every round of every contender.
json run_paired(const std::string& group, const std::vector<Contender>& contenders, long work,
                const Plan& plan);

// How many sittings a run is taken in: as given, else one for a smoke run
// or a single sitting's own process, else `full_run`.
int sittings_of(const Options& o, int full_run);

// What one sitting of a run does: its share of each row's budget, and
// enough rounds for a median of its own.
Plan sitting_plan(Plan whole, int sittings);

// The run's verdicts, as the report reads them, for every row.
void print_verdicts(const json& out);

}  // namespace bench
