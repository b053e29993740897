// What tour --explore and tour --step are asked, parsed; shared by
// command.cpp and step.cpp.
#pragma once

#include "code.h"
#include "explore.h"
#include "scheduler.h"
#include "workloads.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace sched {

struct Request {
    bool step = false;    // --step: a learner chooses
    bool replay = false;  // --replay: the counterexample offered step by step
    const Subject* subject = nullptr;
    Bounds bounds;
    bool bounds_given[2] = {false, false};  // --preemptions, --spurious
    bool reduce = true;
    double seconds = 0;
    Setting setting;
    std::string guarantee;  // the mistake's, from its EXPLORE
};

// The request, or nothing after saying why on standard error.
std::optional<Request> parse_request(const std::vector<std::string>& args);

// The learner's loop: input from in, one key a step where in is a terminal.
int step_command(const Request& r, const Workload& w, std::FILE* in, std::FILE* out);

// The model's story of the same mistake, kept in docs/models/.
void print_story(std::FILE* out, std::string_view model);

// Finds the counterexample of r's mistake at its smallest bounds, quietly.
std::optional<Counterexample> find_counterexample(Machine& m, const Workload& w, const Request& r,
                                                  Bounds& found_at);

}  // namespace sched
