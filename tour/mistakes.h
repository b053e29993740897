// tour --mistake: a classic mistake run beside the right program, until the
// tour's checks name the guarantee it breaks, and the model's story of it.
#pragma once

#include "arguments.h"
#include "programs.h"

#include <cstdio>
#include <string>
#include <vector>

namespace tour {

// Runs tour --mistake [NAME] [--faster N | --trace DIR] as parsed: lists
// the mistakes, or runs one. right: where the right programs are. The
// status for the tour to end with: 0 once the right program passed and the
// mistake's run showed its kind of fault (or it is one that no run can
// show, as its entry says), 1 if not, 2 for a name or a setting it does not
// take. Throws Interrupted as a scenario does.
int mistake_command(const Arguments& a, const Lookup& right, std::FILE* out);

}  // namespace tour
