/*
 * Builds the view first, because that call also fills the panels plot() draws.
 */
#include "report_render.h"

#include "report_view.h"
#include "template.h"

namespace bench {

Rendered render_report(const Data& d)
{
    std::vector<Panel> panels;
    const json view = report_view(d, panels);
    return {render(report_template, view), plot(panels)};
}

}  // namespace bench
