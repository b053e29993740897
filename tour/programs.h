// Where the tour finds the five programs: beside itself once installed, else
// where the build put them.
#pragma once

#include "scenarios.h"

#include <string>
#include <vector>

namespace tour {

struct Lookup {
    Programs programs;
    // For each program found nowhere: its name and every path tried.
    std::vector<std::string> missing;
};

Lookup find_programs(const std::string& beside, const Programs& built);

}  // namespace tour
