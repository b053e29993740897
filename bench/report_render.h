// The report as text: the Markdown rendered from the template and the view,
// and the plot, for the renderer and for the tests that render the report
// from altered data.
#pragma once

#include "report_data.h"

#include <string>

namespace bench {

// The template report.md.tmpl, as built into the renderer.
extern const char* const report_template;

struct Rendered {
    std::string markdown;
    std::string svg;
};

Rendered render_report(const Data& d);

}  // namespace bench
