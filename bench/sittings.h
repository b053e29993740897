// A full run taken in sittings: the run starts this program again once per
// sitting, one process after the other, each doing every row for its share
// of the budget, and merges their rounds, each marked with its sitting.
//
// A sitting hands its data to the run through a pipe (sitting_data_fd) and
// its standard error through another, which the run copies on as it comes:
// no file is left anywhere when either is killed. A sitting ends with its
// run (the kernel sends it SIGTERM when the run dies, and the run passes on
// SIGINT, SIGTERM and SIGHUP before it ends; see fail.h).
#pragma once

#include <nlohmann/json.hpp>

namespace bench {

// Runs the sittings of the program argv names and merges them into `out`.
// A sitting whose pass stalled or was slow ends early with a record of it
// (watchdog.h): the run keeps the record in out["sittings_ended"], leaves
// that sitting's rows out and goes on with the next, so that one
// contender's stall costs one sitting, not the run, and the report names
// it. Any other end of a sitting (a wrong result, a signal, no data) ends
// the run at once with "sitting N: " and the reason; so does a run whose
// every sitting ended early.
void run_sittings(int argc, char** argv, int sittings, nlohmann::json& out);

// Adds sitting s's groups to the run's: the first sitting's as they are,
// every later one's rounds after them, each round marked with its sitting.
void merge_sitting(nlohmann::json& out, const nlohmann::json& part, int s);

}  // namespace bench
