// The tour's arguments, read once for every way of running it: the whole
// tour or some scenarios, a classic mistake beside the right program, or a
// look at the machine's queues.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tour {

// Above this factor the tour's checks of conveyor fail on a correct
// program (a start can come before the stop has caught any item); the
// bound leaves a margin below the fastest factor at which every run passed.
constexpr double fastest = 100;

struct Arguments {
    enum Mode { whole, mistake_run, queues_look, live_run } mode = whole;
    std::vector<std::string> only;  // --only, in the order given
    // --svg: the folder of the pictures; with --mistake, the picture's file.
    std::string svg_dir;
    bool large = false;  // --large: the pictures' type sized for a projector
    std::string trace_dir;
    double faster = 1;
    std::string mistake;  // --mistake NAME; empty: list the mistakes
    std::string live;     // --live NAME
    // --queues: --remove [--even-if-open], or --wait
    bool remove = false;
    bool even_if_open = false;
    bool wait = false;
};

void usage(std::FILE* to);
void list_scenarios(std::FILE* to);

// Reads args (those after the program's name) into a. The status to end
// with at once, having said why (or, for --help, the usage on standard
// output), or nothing.
std::optional<int> parse(const std::vector<std::string>& args, Arguments& a);

}  // namespace tour
