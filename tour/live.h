// tour --live conveyor: the program run for a class, with the tour's times
// and names on every line, the teacher's keys passed to it as they are
// typed, and the monitor's guarantees checked on what it printed.
#pragma once

#include "arguments.h"
#include "programs.h"

#include <cstdio>

namespace tour {

// The status to end with: 0 once the run ended and its lines kept their
// guarantees, 1 if not, 2 for a program that takes no keys. Throws
// Interrupted as a scenario does, the terminal as it was.
int live_command(const Arguments& a, const Programs& programs, std::FILE* out);

}  // namespace tour
