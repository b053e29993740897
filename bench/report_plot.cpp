/*
 * Draws the panels as one SVG text. The scale is computed first from all the rows and shared by
 * each panel, so equal ratios line up down the whole plot. A cursor y is then handed from panel to
 * panel and moves down as they are drawn. The body is built before the svg element that encloses
 * it, because the height is known only once the last panel has moved y.
 */
#include "report_plot.h"

#include "svg.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

namespace bench {

namespace {

// Three columns side by side, labels, plot and figures, which add up to a width of 1050; row_h is
// the height of one row.
constexpr double label_w = 300;
constexpr double plot_w = 560;
constexpr double right_w = 190;
constexpr double row_h = 17;

// Where a ratio lies across the plot, on a log scale from lo to hi.
struct Scale {
    double lo;
    double hi;
    double operator()(double v) const
    {
        // lo falls at 300 and hi at 860. Equal factors take equal distances, so 0.5 and 2 lie
        // equally far from 1. The logarithm needs ratios above zero.
        return label_w + plot_w * (std::log(v) - std::log(lo)) / (std::log(hi) - std::log(lo));
    }
};

Scale scale_of(const std::vector<Panel>& panels)
{
    // Starting from the band's edges keeps the shaded band inside the plot whatever the rows hold.
    double lo = 0.95;
    double hi = 1.05;
    for (const Panel& p : panels) {
        for (const Row& r : p.rows) {
            lo = std::min({lo, r.cell.one.low, r.cell.two.low});
            hi = std::max({hi, r.cell.one.high, r.cell.two.high});
        }
    }
    // On a log scale the same factor on both sides gives margins of the same width.
    return {lo / 1.15, hi * 1.15};
}

// "99.9 %", the level of every interval drawn; each level if they differ.
std::string levels(const std::vector<Panel>& panels)
{
    // The set drops repeated levels and sorts the rest, so runs at one level yield a single entry.
    std::set<double> seen;
    for (const Panel& p : panels) {
        for (const Row& r : p.rows) {
            seen.insert(r.cell.one.confidence);
            seen.insert(r.cell.two.confidence);
        }
    }
    std::vector<std::string> named;
    named.reserve(seen.size());
    // A whole percentage loses its decimal: 0.95 gives "95 %" and 0.999 gives "99.9 %".
    for (const double l : seen)
        named.push_back(fixed(l * 100, l * 100 == std::round(l * 100) ? 0 : 1) + " %");
    return join(named, ", ", " or ");
}

void draw_row(std::ostream& rows, const Row& r, double y, const Scale& x)
{
    const Look shown = r.cell.shown(r.sense);
    rows << "<text x='24' y='" << y - 4 << "'>" << tour::escape(r.label) << "</text>\n";
    // Both whiskers share the row: at y = 100 run 1 lies at 88 and run 2 at 95.
    const std::pair<const Summary*, double> runs[] = {{&r.cell.one, y - row_h + 5},
                                                      {&r.cell.two, y - 5}};
    for (const auto& [s, mid] : runs) {
        // Each whisker takes the colour of its own run's verdict, while the figures on the right
        // take the joint one, so a disagreement shows as two whisker colours beside the colour of
        // disagree_look.
        const std::string c = look(decide(*s), r.sense).colour;
        rows << "<line x1='" << x(s->low) << "' x2='" << x(s->high) << "' y1='" << mid << "' y2='"
             << mid << "' stroke='" << c << "' stroke-width='2'/>\n"
             << "<circle cx='" << x(s->median) << "' cy='" << mid << "' r='3' fill='" << c
             << "'/>\n";
    }
    rows << "<text x='" << label_w + plot_w + 8 << "' y='" << y - 4 << "' fill='" << shown.colour
         << "'>" << ratio(r.cell.one.median) << ", " << ratio(r.cell.two.median) << " "
         << tour::escape(shown.mark) << "</text>\n";
}

// One panel: its title, the band, the ticks and its rows; y moves down.
void draw_panel(std::ostream& body, const Panel& p, double& y, const Scale& x)
{
    y += 18;
    body << "<text x='10' y='" << y << "' font-weight='bold'>" << tour::escape(p.title)
         << "</text>\n";
    y += 8;
    const double top = y;
    std::string group;
    // The rows are held back because the band and the tick lines need the bottom edge, known only
    // after the last row, yet must be written first: SVG paints later elements over earlier ones.
    std::ostringstream rows;
    for (const Row& r : p.rows) {
        // A heading appears whenever the group changes from the row before, so the rows of one
        // group must stand together or its heading repeats.
        if (r.group != group) {
            group = r.group;
            y += row_h;
            rows << "<text x='10' y='" << y - 3 << "' font-style='italic'>" << tour::escape(group)
                 << "</text>\n";
        }
        y += row_h;
        draw_row(rows, r, y, x);
    }
    const double bottom = y + 4;
    body << "<rect x='" << x(0.95) << "' y='" << top << "' width='" << x(1.05) - x(0.95)
         << "' height='" << bottom - top << "' fill='#e8e8e8'/>\n";
    for (const double t : {0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 50.0}) {
        if (t < x.lo || t > x.hi)
            continue;
        body << "<line x1='" << x(t) << "' x2='" << x(t) << "' y1='" << top << "' y2='" << bottom
             << "' stroke='" << (t == 1.0 ? "#000" : "#ccc") << "'/>\n"
             << "<text x='" << x(t) << "' y='" << bottom + 12 << "' text-anchor='middle'>" << t
             << "</text>\n";
    }
    body << rows.str();
    // The tick labels sit 12 below the bottom edge, so the cursor moves past them before the next
    // panel.
    y = bottom + 16;
}

}  // namespace

std::string plot(const std::vector<Panel>& panels)
{
    const Scale x = scale_of(panels);
    std::ostringstream body;
    double y = 40;
    body << "<text x='10' y='20' font-weight='bold'>Paired per-round ratios of two runs: median "
            "(dot) and its "
         << tour::escape(levels(panels))
         << " rank interval (whisker), run 1 above run 2; shaded: 0.95–1.05</text>\n";
    for (const Panel& p : panels)
        draw_panel(body, p, y, x);
    std::ostringstream svg;
    svg << "<svg xmlns='http://www.w3.org/2000/svg' width='" << label_w + plot_w + right_w
        << "' height='" << y + 10 << "' font-family='sans-serif' font-size='11'>\n"
        << "<rect width='100%' height='100%' fill='white'/>\n"
        << body.str() << "</svg>\n";
    return svg.str();
}

}  // namespace bench
