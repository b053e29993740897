// The report's plot: every comparison's paired ratios in both runs, the
// median as a dot and its interval as a whisker, on a log scale around 1.
#pragma once

#include "report_format.h"

#include <string>
#include <vector>

namespace bench {

// One row of the plot: run 1 above run 2.
struct Row {
    std::string group;  // drawn as a heading when it changes
    std::string label;
    Cell cell;
    Sense sense;
};

struct Panel {
    std::string title;
    std::vector<Row> rows;
};

// The SVG. Its caption names the level of the intervals it draws, read
// from the intervals themselves.
std::string plot(const std::vector<Panel>& panels);

}  // namespace bench
