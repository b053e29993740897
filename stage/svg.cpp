#include "svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

namespace tour {

namespace {

std::string number(double v, int decimals)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The length of the UTF-8 sequence that starts text, or 0 if none does:
// overlong forms, surrogates and code points past U+10FFFF are no UTF-8.
std::size_t utf8_length(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b = byte(0);
    std::size_t n = 0;
    char32_t cp = 0;
    if (b < 0x80)
        return 1;
    if (b >= 0xc2 && b <= 0xdf) {
        n = 2;
        cp = b & 0x1fU;
    } else if (b >= 0xe0 && b <= 0xef) {
        n = 3;
        cp = b & 0x0fU;
    } else if (b >= 0xf0 && b <= 0xf4) {
        n = 4;
        cp = b & 0x07U;
    } else {
        return 0;
    }
    if (text.size() < n)
        return 0;
    for (std::size_t i = 1; i < n; i++) {
        if ((byte(i) & 0xc0U) != 0x80)
            return 0;
        cp = (cp << 6U) | (byte(i) & 0x3fU);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
        return 0;
    return n;
}

// A release drawn solid; a token left earlier dashed; one of several
// candidates dotted and grey.
std::string dash(const Arrow& a)
{
    if (a.candidate)
        return " stroke-dasharray=\"1 2\" stroke-opacity=\"0.6\"";
    return a.earlier ? " stroke-dasharray=\"3 2\"" : "";
}

}  // namespace

std::string escape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            const std::size_t n = utf8_length(text.substr(i));
            if (n == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD, the replacement character
            } else {
                out += text.substr(i, n);
                i += n - 1;
            }
            continue;
        }
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // Control bytes are not allowed in XML text.
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t')
                out += c;
        }
    }
    return out;
}

namespace {

// Sizes chosen so that the picture reads when projected: the lines' type is
// 14 pixels on a picture about 1,250 wide, about what a slide's smallest
// type is to its width.
constexpr double line_size = 14;  // the marks' texts
constexpr double wait_size = 13;  // the labels under the waits
constexpr double lane_size = 15;  // the lanes' names
constexpr double row = 19;        // from one stacked mark to the next
constexpr double dot = 4.5;       // a mark's radius
constexpr double gap = 8;         // kept clear after a label in its row

// How wide a text is drawn: the common monospace types give every character
// 0.6 of the type's size (0.61 leaves a little to spare). Bytes that continue
// a UTF-8 sequence take no room of their own.
double text_width(std::string_view text, double size)
{
    const auto shown = std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xc0U) != 0x80; });
    return 0.61 * size * static_cast<double>(shown);
}

// The rows of one lane's marks, row 0 on the lane's line and each further
// row one step above it. Marks closer than a few pixels are one moment and
// are stacked, the one written first at the top, the one written last
// lowest; a moment goes as low as it can while every label in it stays clear
// of those already placed, so a label that reaches past its neighbour's mark
// pushes that neighbour up a row rather than running into it.
std::vector<int> stack(const std::vector<double>& xs, const std::vector<double>& widths)
{
    std::vector<int> rows(xs.size(), 0);
    std::vector<double> free_from;  // for each row, where its last label ends
    for (std::size_t first = 0; first < xs.size();) {
        std::size_t end = first + 1;
        while (end < xs.size() && std::abs(xs[end] - xs[end - 1]) < 5)
            end++;
        const auto n = static_cast<int>(end - first);
        const auto clear = [&](int r) {
            return static_cast<std::size_t>(r) >= free_from.size() ||
                   free_from[static_cast<std::size_t>(r)] + gap <= xs[first] - dot;
        };
        int lowest = 0;
        for (int r = 0; r < lowest + n; r++) {
            if (!clear(r))
                lowest = r + 1;
        }
        free_from.resize(std::max(free_from.size(), static_cast<std::size_t>(lowest + n)), 0);
        for (std::size_t i = first; i < end; i++) {
            const int r = lowest + n - 1 - static_cast<int>(i - first);
            rows[i] = r;
            auto& edge = free_from[static_cast<std::size_t>(r)];
            edge = std::max(edge, xs[i] + dot + 3 + widths[i]);
        }
        first = end;
    }
    return rows;
}

constexpr double left = 130;  // the lanes' names
constexpr double top = 44;    // the title

// Where the picture puts everything: the time scale, each event's mark, and
// each lane's band and line.
struct Layout {
    double duration;  // whole seconds, at least one
    double plot;      // pixels from time 0 to the end
    double below;     // under each lane's line: its waits, if any were traced
    struct Placed {
        double x;
        double y;
    };
    std::vector<Placed> placed;  // one for each event, in the record's order
    std::vector<double> tops;    // of each lane, in the record's order
    std::vector<double> bases;   // each lane's line
    double width;
    double axis;  // where the time axis runs, under the last lane
    double height;

    double x(double t) const { return left + t / duration * plot; }
};

// Each lane's marks placed in rows, and the lanes one under the other, each
// as high as its stack of rows.
Layout lay_out(const Record& record)
{
    Layout l{};
    l.duration = std::max(1.0, std::ceil(record.duration));
    // At least 84 pixels a second: the workers' lines, two seconds apart,
    // then keep to one row, each label clear of the next mark.
    l.plot = std::max(960.0, l.duration * 84);
    // Waits take room under each lane's line: a bar and its label.
    l.below = record.bars.empty() ? 18 : 44;
    l.placed.resize(record.events.size());
    l.width = left + l.plot + 40;
    double y = top;
    for (const std::string& lane : record.lanes) {
        std::vector<std::size_t> mine;
        std::vector<double> xs;
        std::vector<double> widths;
        for (std::size_t i = 0; i < record.events.size(); i++) {
            if (record.events[i].lane == lane) {
                mine.push_back(i);
                xs.push_back(l.x(record.events[i].at));
                widths.push_back(text_width(record.events[i].text, line_size));
            }
        }
        const std::vector<int> rows = stack(xs, widths);
        const int highest = rows.empty() ? 0 : *std::ranges::max_element(rows);
        const double base = y + row * highest + 34;
        for (std::size_t k = 0; k < mine.size(); k++) {
            l.placed[mine[k]] = {xs[k], base - row * rows[k]};
            l.width = std::max(l.width, xs[k] + dot + 3 + widths[k] + 10);
        }
        l.tops.push_back(y);
        l.bases.push_back(base);
        y = base + l.below;
    }
    l.axis = y;
    l.height = l.axis + 34;
    return l;
}

// The document's head, the arrowhead the releases share, the white ground
// and the title; then every other lane on a tinted band, so that a mark
// stacked high still reads as its lane's.
void ground(std::ostream& s, const Record& record, const Layout& l)
{
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << number(l.width, 0)
      << "\" height=\"" << number(l.height, 0) << "\" viewBox=\"0 0 " << number(l.width, 0) << " "
      << number(l.height, 0) << "\" font-family=\"monospace\">\n"
      << "<defs><marker id=\"head\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" "
         "markerWidth=\"7\" markerHeight=\"7\" orient=\"auto-start-reverse\">"
         "<path d=\"M 0 0 L 10 5 L 0 10 z\" fill=\"#444\"/></marker></defs>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"10\" y=\"28\" font-size=\"20\" font-weight=\"bold\">" << escape(record.title)
      << "</text>\n";
    for (std::size_t i = 1; i < record.lanes.size(); i += 2) {
        s << "<rect class=\"band\" x=\"0\" y=\"" << number(l.tops[i], 1) << "\" width=\""
          << number(l.width, 0) << "\" height=\"" << number(l.bases[i] + l.below - l.tops[i], 1)
          << "\" fill=\"#eef2f7\"/>\n";
    }
}

// The time axis, with a tick each second (each two or five on a long run).
void time_axis(std::ostream& s, const Layout& l)
{
    s << "<g class=\"axis\" font-size=\"13\" fill=\"#555\">\n"
      << "<line x1=\"" << left << "\" y1=\"" << l.axis << "\" x2=\"" << left + l.plot << "\" y2=\""
      << l.axis << "\" stroke=\"#555\"/>\n";
    const int step = l.duration > 30 ? 5 : (l.duration > 12 ? 2 : 1);
    for (int t = 0; t <= static_cast<int>(l.duration); t += step) {
        s << "<line x1=\"" << number(l.x(t), 1) << "\" y1=\"" << top << "\" x2=\""
          << number(l.x(t), 1) << "\" y2=\"" << l.axis + 4 << "\" stroke=\"#d8d8d8\"/>\n"
          << "<text x=\"" << number(l.x(t), 1) << "\" y=\"" << l.axis + 20
          << "\" text-anchor=\"middle\">" << t << " s</text>\n";
    }
    s << "</g>\n";
}

// Each event of the lane a mark where it was placed, its text beside it and
// its time and who printed it in its title.
void marks(std::ostream& s, const Record& record, const Layout& l, const std::string& lane,
           const char* colour)
{
    for (std::size_t k = 0; k < record.events.size(); k++) {
        const Event& e = record.events[k];
        if (e.lane != lane)
            continue;
        const auto [ex, ey] = l.placed[k];
        s << "<g class=\"mark\"><title>" << number(e.at, 3) << " s  " << escape(e.who) << "  "
          << escape(e.text) << "</title>"
          << "<circle cx=\"" << number(ex, 1) << "\" cy=\"" << number(ey, 1) << "\" r=\"" << dot
          << "\" fill=\"" << colour << "\"/>"
          << "<text x=\"" << number(ex + dot + 3, 1) << "\" y=\"" << number(ey + 5, 1)
          << "\" font-size=\"" << line_size << "\">" << escape(e.text) << "</text></g>\n";
    }
}

// Each wait of the lane a bar under its line at base, its label under the
// bar when there is room for it; a wait that did not block a tick.
void waits(std::ostream& s, const Record& record, const Layout& l, const std::string& lane,
           double base, const char* colour)
{
    for (const Bar& b : record.bars) {
        if (b.lane != lane)
            continue;
        const double bx = l.x(b.from);
        const double bw = std::max(1.5, l.x(b.to) - bx);
        s << "<g class=\"" << (b.sleep ? "sleep" : (b.output ? "output" : "wait")) << "\"><title>"
          << number(b.from, 3) << "-" << number(b.to, 3) << " s  " << escape(b.label)
          << (b.passed ? " (did not block)" : "") << "</title>";
        if (b.sleep) {
            // Grey and thin, under the waits' colour: asleep, not held.
            s << "<rect x=\"" << number(bx, 1) << "\" y=\"" << number(base + 11, 1) << "\" width=\""
              << number(bw, 1) << "\" height=\"4\" fill=\"#999\" "
              << "fill-opacity=\"0.5\"/>";
        } else if (b.output) {
            // Black, taller than the others: microseconds long, it must
            // show at all.
            s << "<rect x=\"" << number(bx, 1) << "\" y=\"" << number(base + 7, 1) << "\" width=\""
              << number(std::max(bw, 3.0), 1) << "\" height=\"12\" fill=\"#222\"/>";
        } else if (b.passed) {
            s << "<line x1=\"" << number(bx, 1) << "\" y1=\"" << number(base + 8, 1) << "\" x2=\""
              << number(bx, 1) << "\" y2=\"" << number(base + 18, 1) << "\" stroke=\"" << colour
              << "\" stroke-width=\"2\"/>";
        } else {
            s << "<rect x=\"" << number(bx, 1) << "\" y=\"" << number(base + 9, 1) << "\" width=\""
              << number(bw, 1) << "\" height=\"8\" fill=\"" << colour
              << "\" fill-opacity=\"0.35\" stroke=\"" << colour << "\"/>";
        }
        if (b.passed || bw > text_width(b.label, wait_size)) {
            s << "<text x=\"" << number(bx + 1, 1) << "\" y=\"" << number(base + 32, 1)
              << "\" font-size=\"" << wait_size << "\">" << escape(b.label) << "</text>";
        }
        s << "</g>\n";
    }
}

// Each lane in its colour: its name, its line, its marks and its waits.
void lanes(std::ostream& s, const Record& record, const Layout& l)
{
    const char* const colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e"};
    for (std::size_t i = 0; i < record.lanes.size(); i++) {
        const std::string& lane = record.lanes[i];
        const double base = l.bases[i];
        const char* colour = colours[i % 5];
        s << "<g class=\"lane\" data-lane=\"" << escape(lane) << "\">\n"
          << "<text x=\"10\" y=\"" << base + 5 << "\" font-size=\"" << lane_size << "\">"
          << escape(lane) << "</text>\n"
          << "<line x1=\"" << left << "\" y1=\"" << base << "\" x2=\"" << left + l.plot
          << "\" y2=\"" << base << "\" stroke=\"#ccc\"/>\n";
        marks(s, record, l, lane, colour);
        waits(s, record, l, lane, base, colour);
        s << "</g>\n";
    }
}

// How far each arrow is moved sideways, in pixels. Upright arrows of one
// moment that share a stretch of height (the consumer's signal of drained
// going up to the console, the console's broadcast going down past it) are
// drawn side by side, a few pixels apart, the moment's arrows kept centred
// on it, so that none hides another. Arrows from one call (a broadcast to
// each of its waiters) start at one point and stay together; every other
// arrow stays where its times put it.
template <typename X, typename Y>
std::vector<double> apart(const std::vector<Arrow>& arrows, const X& x, const Y& y)
{
    constexpr double near = 3;    // pixels: one vertical line
    constexpr double spread = 5;  // pixels between two arrows drawn apart
    std::vector<std::size_t> upright;
    for (std::size_t i = 0; i < arrows.size(); i++) {
        if (std::abs(x(arrows[i].from) - x(arrows[i].to)) < near)
            upright.push_back(i);
    }
    std::ranges::stable_sort(upright, [&](std::size_t a, std::size_t b) {
        return x(arrows[a].from) < x(arrows[b].from);
    });
    const auto low = [&](const Arrow& a) { return std::min(y(a.from_lane), y(a.to_lane)); };
    const auto high = [&](const Arrow& a) { return std::max(y(a.from_lane), y(a.to_lane)); };
    const auto together = [&](const Arrow& a, const Arrow& b) {
        return a.from_lane == b.from_lane && std::abs(x(a.from) - x(b.from)) < 0.5 &&
               (y(a.to_lane) > y(a.from_lane)) == (y(b.to_lane) > y(b.from_lane));
    };
    std::vector<double> shifts(arrows.size(), 0);
    for (std::size_t first = 0; first < upright.size();) {
        std::size_t end = first + 1;
        while (end < upright.size() &&
               x(arrows[upright[end]].from) - x(arrows[upright[first]].from) < near)
            end++;
        // Each arrow into the first column where nothing it would cross is.
        std::vector<std::vector<std::size_t>> columns;
        std::vector<std::size_t> column_of(end - first);
        for (std::size_t k = first; k < end; k++) {
            const Arrow& a = arrows[upright[k]];
            std::size_t c = 0;
            for (; c < columns.size(); c++) {
                const bool clear = std::ranges::all_of(columns[c], [&](std::size_t o) {
                    const Arrow& b = arrows[o];
                    return together(a, b) || high(a) <= low(b) || high(b) <= low(a);
                });
                if (clear)
                    break;
            }
            if (c == columns.size())
                columns.emplace_back();
            columns[c].push_back(upright[k]);
            column_of[k - first] = c;
        }
        const double middle = static_cast<double>(columns.size() - 1) / 2;
        for (std::size_t k = first; k < end; k++)
            shifts[upright[k]] = (static_cast<double>(column_of[k - first]) - middle) * spread;
        first = end;
    }
    return shifts;
}

// The releases, each an arrow from the call that ended a wait to the wait's
// end, drawn last, over every lane, each moved sideways by its shift.
void arrows(std::ostream& s, const Record& record, const Layout& l)
{
    const auto base_of = [&](std::string_view lane) -> double {
        const auto it = std::find(record.lanes.begin(), record.lanes.end(), lane);
        return l.bases[static_cast<std::size_t>(it - record.lanes.begin())];
    };
    const auto x = [&](double t) { return l.x(t); };
    const std::vector<double> shifts = apart(record.arrows, x, base_of);
    for (std::size_t i = 0; i < record.arrows.size(); i++) {
        const Arrow& a = record.arrows[i];
        const double y1 = base_of(a.from_lane) + 13;
        const double y2 = base_of(a.to_lane) + 13;
        s << "<g class=\"release\"><title>" << escape(a.label) << "</title>"
          << "<line x1=\"" << number(l.x(a.from) + shifts[i], 1) << "\" y1=\"" << number(y1, 1)
          << "\" x2=\"" << number(l.x(a.to) + shifts[i], 1) << "\" y2=\"" << number(y2, 1)
          << "\" stroke=\"#444\" stroke-width=\"1\" marker-end=\"url(#head)\"" << dash(a)
          << "/></g>\n";
    }
}

}  // namespace

std::string svg(const Record& record)
{
    const Layout l = lay_out(record);
    std::ostringstream s;
    ground(s, record, l);
    time_axis(s, l);
    lanes(s, record, l);
    arrows(s, record, l);
    s << "</svg>\n";
    return s.str();
}

}  // namespace tour
