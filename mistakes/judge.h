// How the tour plays a program with a mistake, try after try, and what it
// makes of what the program told: the judge that tour --mistake plugs into
// the scenario of the mistake's program. The scenario plays its story as for
// the right program; the judge says how its programs are provoked, which
// keys it presses beyond the story's, and what a line on standard error
// (the watch of a mistake's conveyor) says is broken.
#pragma once

#include "narration.h"

#include <mistake_list.h>

#include <string_view>
#include <vector>

namespace mistakes {

struct Judge {
    // A library preloaded into every program of the run, the right
    // program's too, so that it is provoked the same way; or empty.
    std::string_view preload;
    // How that provokes the mistake, as the run's heading says it:
    // ", every pause of it a random part of its length".
    std::string_view provoked_as;
    // conveyor: once the producers go again after the start, b once more,
    // on the running buffer; that start must return at once.
    bool start_running = false;
};

Judge judge_of(const Mistake& m);

const Mistake* find(std::string_view name);

// The list of the mistakes, as tour --mistake prints it: a line of heading,
// then a line each, its name, its program and what it breaks.
std::string listed();

// What a line that a program wrote on standard error says is broken: a
// line of the watch tells its kind by its first words (watch_says.h); any
// other is the program's own report of a failure.
narration::Fault told(std::string_view program, std::string_view line);

// Whether the faults found in a run of the mistake's program show it.
bool shown(const Mistake& m, const std::vector<narration::Fault>& faults);

}  // namespace mistakes
