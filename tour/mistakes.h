// tour --mistake: a classic mistake run beside the right program, until the
// tour's checks name the guarantee it breaks, and the model's story of it.
#pragma once

#include "programs.h"

#include <cstdio>
#include <string>
#include <vector>

namespace tour {

// Runs tour --mistake [NAME] [--faster N] with args as given after the
// program's name: lists the mistakes, or runs one. right: where the right
// programs are. The status for the tour to end with: 0 once the right
// program passed and the mistake's run showed its broken guarantee (or it is
// one that no run can show, as its entry says), 1 if not, 2 for arguments it
// does not take. Throws Interrupted as a scenario does.
int mistake_command(const std::vector<std::string>& args, const Lookup& right, std::FILE* out);

}  // namespace tour
