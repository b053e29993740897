#include "svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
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

double text_width(std::string_view text, double size)
{
    const auto shown = std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xc0U) != 0x80; });
    return 0.61 * size * static_cast<double>(shown);
}

namespace {

// Every length of the picture, at its scale. At scale 1 the lines' type is
// 14 pixels on a picture at most about 1,540 wide; at tour::large it is 28
// on one as wide, where more lines are stacked.
struct Sizes {
    explicit Sizes(double scale)
        : s(scale), line(14 * s), wait(13 * s), lane(15 * s), note(13 * s), title(20 * s),
          caption(16 * s), row(19 * s), dot(4.5 * s), gap(6 * s), moment(5 * s)
    {
    }
    double s;
    double line;     // the marks' texts
    double wait;     // the labels under the waits, and the axes' seconds
    double lane;     // the lanes' names
    double note;     // the sentences under the title
    double title;    // the picture's title
    double caption;  // each run's title, where a picture shows several
    double row;      // from one stacked mark to the next
    double dot;      // a mark's radius
    double gap;      // kept clear after a label in its row
    double moment;   // marks closer than this are written at one moment
};

// Where a moment is drawn: px pixels a second from the second from, which
// is drawn at left.
struct Scale {
    double left;
    double from;
    double px;
    double x(double t) const { return left + (t - from) * px; }
};

const char* const colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e"};

const char* colour(std::size_t lane)
{
    return colours[lane % 5];
}

// The rows of one lane's marks, given in time order: row 0 on the lane's
// line and each further row one step below it. Marks closer than a few
// pixels are one moment and are stacked in the order written, the first
// on top. A moment goes on the lane's line where it has room there, and
// otherwise under every earlier label that reaches it: a label that
// reaches past its neighbour's mark pushes that neighbour down a row, under
// it, never above, so that none is drawn on another and the lane reads from
// the top down in the order written. ends: where each mark's label ends, or
// its dot where it has none.
std::vector<int> stack(const std::vector<double>& xs, const std::vector<double>& ends,
                       const Sizes& z)
{
    std::vector<int> rows(xs.size(), 0);
    std::vector<double> free_from;  // for each row, where its last label ends
    for (std::size_t first = 0; first < xs.size();) {
        std::size_t end = first + 1;
        while (end < xs.size() && xs[end] - xs[first] < z.moment)
            end++;
        const std::size_t n = end - first;
        const auto blocked = [&](std::size_t r) {
            return r < free_from.size() && free_from[r] + z.gap > xs[first] - z.dot;
        };
        // On the line where it has room there (all of its rows, for a
        // moment of several lines, so that none is above a label that
        // reaches it); else off the line, under every label that reaches it.
        bool on_line = !blocked(0);
        for (std::size_t r = 1; n > 1 && r < free_from.size(); r++)
            on_line = on_line && !blocked(r);
        std::size_t highest = 0;
        for (std::size_t r = free_from.size(); !on_line && r-- > 0;) {
            if (blocked(r)) {
                highest = r + 1;
                break;
            }
        }
        for (std::size_t i = first; i < end; i++) {
            const std::size_t r = highest + (i - first);
            rows[i] = static_cast<int>(r);
            free_from.resize(std::max(free_from.size(), r + 1), 0);
            free_from[r] = std::max(free_from[r], ends[i]);
        }
        first = end;
    }
    return rows;
}

// One lane of a run: where its band begins, its line (the row of its first
// marks), the lowest row of its marks, under which its waits are drawn,
// and where it ends.
struct LaneBox {
    double top;
    double base;
    double bars;
    double bottom;
};

// A moment whose releases crowd one place of the plot, drawn again under
// the run, wider.
struct Inset {
    double from;  // seconds
    double to;
    double top;
    Scale scale;
    std::vector<double> ys;  // each lane's line
    double axis;
};

// Where a run of the picture puts everything.
struct RunLayout {
    const Record* run;
    double caption = 0;  // its title's baseline, where the picture shows several runs
    struct Placed {
        double x;
        double y;
        bool labelled;
    };
    std::vector<Placed> placed;  // one for each event, in the record's order
    std::vector<LaneBox> lanes;  // in the record's order
    double axis = 0;             // the time axis, under the last lane
    std::optional<Inset> inset;
    double bottom = 0;
    double right = 0;  // where its furthest label ends
    bool unlabelled = false;
};

// Each lane's events, in time order.
std::vector<std::size_t> events_of(const Record& r, const std::string& lane)
{
    std::vector<std::size_t> mine;
    for (std::size_t i = 0; i < r.events.size(); i++) {
        if (r.events[i].lane == lane)
            mine.push_back(i);
    }
    std::ranges::stable_sort(
        mine, [&](std::size_t a, std::size_t b) { return r.events[a].at < r.events[b].at; });
    return mine;
}

// The widest a picture is drawn, unless its run is long: its type then
// stays at least 1/110 of its width at scale 1, and larger at a larger one.
constexpr double widest = 1540;

// Pixels a second: enough for a lane's lines to keep clear of each other
// where they come closer than their texts are wide, as long as the picture,
// its last texts included, stays within the widest; past that they are
// stacked. At least 960 pixels for the whole run, unless its texts would
// then reach past the widest, and at least 84 a second at scale 1, so that a
// worker's line every two seconds stays clear of its next (fewer at a
// larger scale, where its texts are stacked): a long run is drawn wider.
double pixels_a_second(const std::vector<const Record*>& runs, double duration, double left,
                       const Sizes& z)
{
    double need = 960 / duration;
    double most = (widest - left - 30 * z.s) / duration;
    for (const Record* r : runs) {
        for (const Event& e : r->events) {
            const double w = z.dot + 3 * z.s + text_width(e.text, z.line) + 10 * z.s;
            if (e.at > 0.5)
                most = std::min(most, (widest - left - w) / e.at);
        }
        for (const std::string& lane : r->lanes) {
            const std::vector<std::size_t> mine = events_of(*r, lane);
            for (std::size_t k = 1; k < mine.size(); k++) {
                const Event& a = r->events[mine[k - 1]];
                const double dt = r->events[mine[k]].at - a.at;
                if (dt >= 0.2) {
                    need = std::max(
                        need, (2 * z.dot + 3 * z.s + text_width(a.text, z.line) + z.gap) / dt);
                }
            }
        }
    }
    return std::max(std::min(need, most), 84 / z.s);
}

// The moment, if any, whose releases the plot draws within a few pixels of
// each other, one after the next, six or more of them: from the first of
// them to the last. Of several such moments, the one with the most.
std::optional<std::pair<double, double>> crowded(const Record& r, const Scale& sc, const Sizes& z)
{
    std::vector<std::pair<double, double>> spans;
    for (const Arrow& a : r.arrows)
        spans.emplace_back(std::min(a.from, a.to), std::max(a.from, a.to));
    std::ranges::sort(spans);
    const double within = 12 * z.s / sc.px;
    std::size_t best = 0;
    std::optional<std::pair<double, double>> found;
    for (std::size_t i = 0; i < spans.size();) {
        double last = spans[i].second;
        std::size_t j = i + 1;
        while (j < spans.size() && spans[j].first - last <= within) {
            last = std::max(last, spans[j].second);
            j++;
        }
        if (j - i >= 6 && j - i > best) {
            best = j - i;
            found = {spans[i].first, last};
        }
        i = j;
    }
    return found;
}

// The inset of the crowded moment, if any, under the run's axis.
std::optional<Inset> inset_of(const Record& r, const Scale& sc, double plot, double top,
                              const Sizes& z)
{
    const auto moment = crowded(r, sc, z);
    if (!moment)
        return std::nullopt;
    const double pad = std::max(0.25 * (moment->second - moment->first), 0.0001);
    Inset in{moment->first - pad, moment->second + pad, top, {}, {}, 0};
    in.scale = {sc.left, in.from, plot / (in.to - in.from)};
    double y = top + 40 * z.s;
    for (std::size_t i = 0; i < r.lanes.size(); i++) {
        in.ys.push_back(y);
        y += 24 * z.s;
    }
    in.axis = y - 6 * z.s;
    return in;
}

// Which marks of a lane carry their text: every one, except a line that
// repeats the one before it in its lane where its text would reach the
// next mark; it is drawn as a dot alone.
std::vector<bool> labelled(const Record& r, const std::vector<std::size_t>& mine,
                           const std::vector<double>& xs, const Sizes& z)
{
    std::vector<bool> with_text(mine.size(), true);
    for (std::size_t k = 1; k < mine.size(); k++) {
        if (r.events[mine[k]].text != r.events[mine[k - 1]].text)
            continue;
        std::size_t next = k + 1;
        while (next < mine.size() && xs[next] - xs[k] < z.moment)
            next++;
        const double end = xs[k] + z.dot + 3 * z.s + text_width(r.events[mine[k]].text, z.line);
        if (next < mine.size() && end + z.gap > xs[next] - z.dot)
            with_text[k] = false;
    }
    return with_text;
}

// Each lane's marks placed in rows, and the lanes one under the other from
// y, each as high as its stack of rows; then the run's time axis, and the
// inset of its crowded moment.
RunLayout lay_out(const Record& r, const Scale& sc, double plot, double y, bool captioned,
                  const Sizes& z)
{
    RunLayout l;
    l.run = &r;
    if (captioned) {
        l.caption = y + z.caption;
        y = l.caption + 4 * z.s;
    }
    l.placed.resize(r.events.size());
    // Waits take room under each lane's marks: a bar and its label.
    const double below = (r.bars.empty() ? 18 : 44) * z.s;
    for (const std::string& lane : r.lanes) {
        const std::vector<std::size_t> mine = events_of(r, lane);
        std::vector<double> xs;
        xs.reserve(mine.size());
        for (const std::size_t i : mine)
            xs.push_back(sc.x(r.events[i].at));
        const std::vector<bool> with_text = labelled(r, mine, xs, z);
        std::vector<double> ends;
        for (std::size_t k = 0; k < mine.size(); k++) {
            ends.push_back(with_text[k] ? xs[k] + z.dot + 3 * z.s +
                                              text_width(r.events[mine[k]].text, z.line)
                                        : xs[k] + z.dot);
            l.unlabelled = l.unlabelled || !with_text[k];
            l.right = std::max(l.right, ends.back());
        }
        const std::vector<int> rows = stack(xs, ends, z);
        const int lowest = rows.empty() ? 0 : *std::ranges::max_element(rows);
        LaneBox b{y, y + 30 * z.s, 0, 0};
        b.bars = b.base + z.row * lowest;
        b.bottom = b.bars + below;
        for (std::size_t k = 0; k < mine.size(); k++)
            l.placed[mine[k]] = {xs[k], b.base + z.row * rows[k], with_text[k]};
        l.lanes.push_back(b);
        y = b.bottom;
    }
    l.axis = y;
    l.bottom = l.axis + 34 * z.s;
    l.inset = inset_of(r, sc, plot, l.bottom, z);
    if (l.inset)
        l.bottom = l.inset->axis + 30 * z.s;
    return l;
}

// The run's lanes on alternate tinted bands, so that a mark stacked low
// still reads as its lane's.
void bands(std::ostream& s, const RunLayout& l, double width)
{
    for (std::size_t i = 1; i < l.lanes.size(); i += 2) {
        s << "<rect class=\"band\" x=\"0\" y=\"" << number(l.lanes[i].top, 1) << "\" width=\""
          << number(width, 0) << "\" height=\"" << number(l.lanes[i].bottom - l.lanes[i].top, 1)
          << "\" fill=\"#eef2f7\"/>\n";
    }
}

// A time axis at y with a grid line up to top at each step from the second
// from to the second to, each labelled with decimals.
void axis(std::ostream& s, const Scale& sc, double from, double to, double step, int decimals,
          double top, double y, const Sizes& z)
{
    s << "<g class=\"axis\" font-size=\"" << number(z.wait, 1) << "\" fill=\"#555\">\n"
      << "<line x1=\"" << number(sc.x(from), 1) << "\" y1=\"" << number(y, 1) << "\" x2=\""
      << number(sc.x(to), 1) << "\" y2=\"" << number(y, 1) << "\" stroke=\"#555\"/>\n";
    const auto first = static_cast<long>(std::ceil(from / step - 1e-9));
    for (long k = first; static_cast<double>(k) * step <= to + 1e-9; k++) {
        const double t = static_cast<double>(k) * step;
        s << "<line x1=\"" << number(sc.x(t), 1) << "\" y1=\"" << number(top, 1) << "\" x2=\""
          << number(sc.x(t), 1) << "\" y2=\"" << number(y + 4 * z.s, 1)
          << "\" stroke=\"#d8d8d8\"/>\n"
          << "<text x=\"" << number(sc.x(t), 1) << "\" y=\"" << number(y + 20 * z.s, 1)
          << "\" text-anchor=\"middle\">" << number(t, decimals) << " s</text>\n";
    }
    s << "</g>\n";
}

// Each event of the lane a mark where it was placed, its text beside it
// unless it is a dot alone, and its time, who printed it and its text in
// its title.
void marks(std::ostream& s, const Record& r, const RunLayout& l, const std::string& lane,
           const char* fill, const Sizes& z)
{
    for (std::size_t k = 0; k < r.events.size(); k++) {
        const Event& e = r.events[k];
        if (e.lane != lane)
            continue;
        const auto [ex, ey, with_text] = l.placed[k];
        s << "<g class=\"mark\"><title>" << number(e.at, 3) << " s  " << escape(e.who) << "  "
          << escape(e.text) << "</title>"
          << "<circle cx=\"" << number(ex, 1) << "\" cy=\"" << number(ey, 1) << "\" r=\""
          << number(z.dot, 1) << "\" fill=\"" << fill << "\"/>";
        if (with_text) {
            s << "<text x=\"" << number(ex + z.dot + 3 * z.s, 1) << "\" y=\""
              << number(ey + 5 * z.s, 1) << "\" font-size=\"" << number(z.line, 1) << "\">"
              << escape(e.text) << "</text>";
        }
        s << "</g>\n";
    }
}

// Each wait of the lane, within the seconds from to to, a bar under the
// row at y; its label under the bar where labels are drawn, there is room
// for it in the bar (a wait that did not block, a tick, always has) and it
// keeps clear of the lane's labels before it.
void waits(std::ostream& s, const Record& r, const std::string& lane, const Scale& sc, double from,
           double to, double y, const char* fill, bool labels, const Sizes& z)
{
    std::vector<const Bar*> mine;
    for (const Bar& b : r.bars) {
        if (b.lane == lane && b.to >= from && b.from <= to)
            mine.push_back(&b);
    }
    std::ranges::stable_sort(mine, [](const Bar* a, const Bar* b) { return a->from < b->from; });
    double free_from = -1e9;
    for (const Bar* p : mine) {
        const Bar& b = *p;
        const double bx = sc.x(std::max(b.from, from));
        const double bw = std::max(1.5 * z.s, sc.x(std::min(b.to, to)) - bx);
        s << "<g class=\""
          << (b.sleep    ? "sleep"
              : b.output ? "output"
              : b.unread ? "unread"
                         : "wait")
          << "\"><title>" << number(b.from, 3) << "-" << number(b.to, 3) << " s  "
          << escape(b.label) << (b.passed ? " (did not block)" : "") << "</title>";
        const auto rect = [&](double dy, double width, double height, const std::string& look) {
            s << "<rect x=\"" << number(bx, 1) << "\" y=\"" << number(y + dy * z.s, 1)
              << "\" width=\"" << number(width, 1) << "\" height=\"" << number(height * z.s, 1)
              << "\" " << look << "/>";
        };
        if (b.sleep) {
            // Grey and thin, under the waits' colour: asleep, not held.
            rect(11, bw, 4, "fill=\"#999\" fill-opacity=\"0.5\"");
        } else if (b.output) {
            // Black, taller than the others: microseconds long, it must
            // show at all.
            rect(7, std::max(bw, 3 * z.s), 12, "fill=\"#222\"");
        } else if (b.passed) {
            s << "<line x1=\"" << number(bx, 1) << "\" y1=\"" << number(y + 8 * z.s, 1)
              << "\" x2=\"" << number(bx, 1) << "\" y2=\"" << number(y + 18 * z.s, 1)
              << "\" stroke=\"" << fill << "\" stroke-width=\"" << number(2 * z.s, 1) << "\"/>";
        } else if (b.unread) {
            // Outlined only, dotted: the thread was blocked, on nothing the
            // trace knows.
            rect(9, bw, 8,
                 std::string("fill=\"none\" stroke=\"") + fill + "\" stroke-dasharray=\"1,2\"");
        } else {
            // A timed wait dashed; one that gave up ends in a bar across.
            rect(9, bw, 8,
                 std::string("fill=\"") + fill + "\" fill-opacity=\"0.35\" stroke=\"" + fill +
                     "\"" + (b.timed ? " stroke-dasharray=\"3,2\"" : ""));
            if (b.timed_out && b.to <= to) {
                s << "<line x1=\"" << number(bx + bw, 1) << "\" y1=\"" << number(y + 5 * z.s, 1)
                  << "\" x2=\"" << number(bx + bw, 1) << "\" y2=\"" << number(y + 21 * z.s, 1)
                  << "\" stroke=\"" << fill << "\" stroke-width=\"" << number(2 * z.s, 1) << "\"/>";
            }
        }
        const double lw = text_width(b.label, z.wait);
        const double lx = bx + 1 * z.s;
        if (labels && (b.passed || bw > lw) && lx >= free_from + z.gap) {
            s << "<text x=\"" << number(lx, 1) << "\" y=\"" << number(y + 32 * z.s, 1)
              << "\" font-size=\"" << number(z.wait, 1) << "\">" << escape(b.label) << "</text>";
            free_from = lx + lw;
        }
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

// The releases within the seconds from to to, each an arrow from the call
// that ended a wait to the wait's end, drawn over every lane, each moved
// sideways by its shift. y: where a lane's arrows meet it.
template <typename Y>
void releases(std::ostream& s, const Record& r, const Scale& sc, double from, double to, const Y& y)
{
    std::vector<Arrow> within;
    for (const Arrow& a : r.arrows) {
        if (std::min(a.from, a.to) >= from && std::max(a.from, a.to) <= to)
            within.push_back(a);
    }
    const auto x = [&](double t) { return sc.x(t); };
    const std::vector<double> shifts = apart(within, x, y);
    for (std::size_t i = 0; i < within.size(); i++) {
        const Arrow& a = within[i];
        s << "<g class=\"release\"><title>" << escape(a.label) << "</title>"
          << "<line x1=\"" << number(sc.x(a.from) + shifts[i], 1) << "\" y1=\""
          << number(y(a.from_lane), 1) << "\" x2=\"" << number(sc.x(a.to) + shifts[i], 1)
          << "\" y2=\"" << number(y(a.to_lane), 1)
          << "\" stroke=\"#444\" stroke-width=\"1\" marker-end=\"url(#head)\"" << dash(a)
          << "/></g>\n";
    }
}

// The lane of a record by its name.
std::size_t lane_index(const Record& r, std::string_view lane)
{
    return static_cast<std::size_t>(std::ranges::find(r.lanes, lane) - r.lanes.begin());
}

// The step of an axis from from to to seconds, drawn px pixels a second with
// labels of the type size: at most ten ticks, and each label clear of the
// next. And the decimals its labels need.
std::pair<double, int> step_of(double from, double to, double px, double size)
{
    for (const double step :
         {0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5}) {
        const int decimals = step < 0.001 ? 4 : (step < 0.01 ? 3 : (step < 0.1 ? 2 : 1));
        const double label = text_width(number(to, decimals) + " s", size);
        if ((to - from) / step <= 10 && step * px >= label + size)
            return {step, decimals};
    }
    return {1, 0};
}

// The crowded moment again, wider, under the run: every lane a thin line
// with its waits and the releases between them, and on the plot a frame
// round the moment it shows.
void inset(std::ostream& s, const RunLayout& l, const Scale& sc, const Sizes& z)
{
    const Inset& in = *l.inset;
    const Record& r = *l.run;
    s << "<rect class=\"zoomed\" x=\"" << number(sc.x(in.from) - 2, 1) << "\" y=\""
      << number(l.lanes.front().top, 1) << "\" width=\""
      << number(sc.x(in.to) - sc.x(in.from) + 4, 1) << "\" height=\""
      << number(l.axis - l.lanes.front().top, 1)
      << "\" fill=\"none\" stroke=\"#888\" stroke-dasharray=\"4 3\"/>\n"
      << "<g class=\"inset\">\n<text x=\"" << number(10 * z.s, 1) << "\" y=\""
      << number(in.top + 20 * z.s, 1) << "\" font-size=\"" << number(z.note, 1) << "\">"
      << escape("The framed moment, " + number(in.from, 4) + " to " + number(in.to, 4) +
                " s, drawn " + number(sc.px > 0 ? in.scale.px / sc.px : 0, 0) + " times wider:")
      << "</text>\n";
    for (std::size_t i = 0; i < r.lanes.size(); i++) {
        const double y = in.ys[i];
        s << "<text x=\"" << number(10 * z.s, 1) << "\" y=\"" << number(y + 4 * z.s, 1)
          << "\" font-size=\"" << number(z.wait, 1) << "\">" << escape(r.lanes[i]) << "</text>\n"
          << "<line x1=\"" << number(in.scale.x(in.from), 1) << "\" y1=\"" << number(y, 1)
          << "\" x2=\"" << number(in.scale.x(in.to), 1) << "\" y2=\"" << number(y, 1)
          << "\" stroke=\"#ccc\"/>\n";
        waits(s, r, r.lanes[i], in.scale, in.from, in.to, y - 13 * z.s, colour(i), false, z);
    }
    const auto [step, decimals] = step_of(in.from, in.to, in.scale.px, z.wait);
    axis(s, in.scale, in.from, in.to, step, decimals, in.ys.front() - 12 * z.s, in.axis, z);
    releases(s, r, in.scale, in.from, in.to,
             [&](std::string_view lane) { return in.ys[lane_index(r, lane)]; });
    s << "</g>\n";
}

// One run: its title where the picture shows several, each lane in its
// colour with its name, its line, its marks and its waits; the time axis,
// the releases, drawn last over every lane, and the inset.
void draw_run(std::ostream& s, const RunLayout& l, const Scale& sc, double duration, const Sizes& z)
{
    const Record& r = *l.run;
    if (l.caption > 0) {
        s << "<text class=\"caption\" x=\"" << number(10 * z.s, 1) << "\" y=\""
          << number(l.caption, 1) << "\" font-size=\"" << number(z.caption, 1)
          << "\" font-weight=\"bold\">" << escape(r.title) << "</text>\n";
    }
    const double top = l.lanes.empty() ? l.axis : l.lanes.front().top;
    const int step = duration > 30 ? 5 : (duration > 12 ? 2 : 1);
    axis(s, sc, 0, duration, step, 0, top, l.axis, z);
    for (std::size_t i = 0; i < r.lanes.size(); i++) {
        const std::string& lane = r.lanes[i];
        const LaneBox& b = l.lanes[i];
        s << "<g class=\"lane\" data-lane=\"" << escape(lane) << "\">\n"
          << "<text x=\"" << number(10 * z.s, 1) << "\" y=\"" << number(b.base + 5 * z.s, 1)
          << "\" font-size=\"" << number(z.lane, 1) << "\">" << escape(lane) << "</text>\n"
          << "<line x1=\"" << number(sc.x(0), 1) << "\" y1=\"" << number(b.base, 1) << "\" x2=\""
          << number(sc.x(duration), 1) << "\" y2=\"" << number(b.base, 1)
          << "\" stroke=\"#ccc\"/>\n";
        marks(s, r, l, lane, colour(i), z);
        waits(s, r, lane, sc, 0, 1e300, b.bars, colour(i), true, z);
        s << "</g>\n";
    }
    releases(s, r, sc, 0, 1e300,
             [&](std::string_view lane) { return l.lanes[lane_index(r, lane)].bars + 13 * z.s; });
    if (l.inset)
        inset(s, l, sc, z);
}

// The sentences folded to lines no wider than width.
std::vector<std::string> fold(const std::vector<std::string>& notes, double width, double size)
{
    std::vector<std::string> lines;
    for (const std::string& note : notes) {
        std::istringstream words(note);
        std::string word;
        std::string line;
        while (words >> word) {
            if (!line.empty() && text_width(line, size) + text_width(" " + word, size) > width) {
                lines.push_back(line);
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
        }
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// What the picture shows, said under its title.
std::vector<std::string> legend(const std::vector<const Record*>& runs, bool unlabelled)
{
    const bool traced = std::ranges::any_of(runs, [](const Record* r) { return !r->bars.empty(); });
    std::vector<std::string> notes = {
        traced ? "Each dot a line a program printed, in the lane of the thread that printed it. "
                 "Under a lane, each bar a wait (grey: asleep; black: for the output lock; "
                 "dashed: a timed wait, ended by a bar across where it timed out; dotted, "
                 "unfilled: blocked in a call the trace does not read); each "
                 "arrow from the call that ended a wait (dashed: a token left earlier; dotted: "
                 "one of several calls that could have)."
               : "Each dot a line a program printed, at the moment the tour read it, in the lane "
                 "of the thread or process that printed it."};
    if (unlabelled)
        notes.emplace_back("A dot without a text repeats the line before it in its lane.");
    for (const Record* r : runs) {
        for (const std::string& n : r->notes) {
            if (std::ranges::find(notes, n) == notes.end())
                notes.push_back(n);
        }
    }
    return notes;
}

}  // namespace

std::string svg(const Sheet& sheet, double scale)
{
    const Sizes z(scale);
    double duration = 1;
    double names = 0;
    for (const Record* r : sheet.runs) {
        duration = std::max(duration, std::ceil(r->duration));
        for (const std::string& lane : r->lanes)
            names = std::max(names, text_width(lane, z.lane));
    }
    const double left = std::max(130 * z.s, 10 * z.s + names + 20 * z.s);
    const double plot = duration * pixels_a_second(sheet.runs, duration, left, z);
    const Scale sc{left, 0, plot / duration};
    const bool captioned = sheet.runs.size() > 1;
    // Laid out once to learn which marks go without their texts, and
    // again under the sentences that say so.
    const auto runs_from = [&](double y) {
        std::vector<RunLayout> laid;
        for (const Record* r : sheet.runs) {
            laid.push_back(lay_out(*r, sc, plot, y, captioned, z));
            y = laid.back().bottom + 10 * z.s;
        }
        return laid;
    };
    double width = sc.left + plot + 30 * z.s;
    bool unlabelled = false;
    for (const RunLayout& l : runs_from(0)) {
        unlabelled = unlabelled || l.unlabelled;
        width = std::max(width, l.right + 10 * z.s);
    }
    for (const std::string& c : sheet.code)
        width = std::max(width, text_width(c, z.note) + 20 * z.s);
    const std::vector<std::string> title = fold({sheet.title}, width - 20 * z.s, z.title);
    // The sheet's own sentences, its lines as they are, then the legend.
    std::vector<std::string> lines = fold(sheet.notes, width - 20 * z.s, z.note);
    const std::size_t code_from = lines.size();
    lines.insert(lines.end(), sheet.code.begin(), sheet.code.end());
    const std::size_t code_to = lines.size();
    const std::vector<std::string> said =
        fold(legend(sheet.runs, unlabelled), width - 20 * z.s, z.note);
    lines.insert(lines.end(), said.begin(), said.end());
    const double below_title = 28 * z.s + 26 * z.s * static_cast<double>(title.size() - 1);
    const double heading = below_title + 19 * z.s * static_cast<double>(lines.size()) + 10 * z.s;
    const std::vector<RunLayout> laid = runs_from(heading);
    const double height = laid.empty() ? heading : laid.back().bottom;

    std::ostringstream s;
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << number(width, 0) << "\" height=\""
      << number(height, 0) << "\" viewBox=\"0 0 " << number(width, 0) << " " << number(height, 0)
      << "\" font-family=\"monospace\">\n"
      << "<defs><marker id=\"head\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" "
         "markerWidth=\"7\" markerHeight=\"7\" orient=\"auto-start-reverse\">"
         "<path d=\"M 0 0 L 10 5 L 0 10 z\" fill=\"#444\"/></marker></defs>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    for (std::size_t i = 0; i < title.size(); i++) {
        s << "<text class=\"title\" x=\"" << number(10 * z.s, 1) << "\" y=\""
          << number(28 * z.s + 26 * z.s * static_cast<double>(i), 1) << "\" font-size=\""
          << number(z.title, 1) << "\" font-weight=\"bold\">" << escape(title[i]) << "</text>\n";
    }
    for (std::size_t i = 0; i < lines.size(); i++) {
        s << "<text class=\"note\" x=\"" << number(10 * z.s, 1) << "\" y=\""
          << number(below_title + 19 * z.s * static_cast<double>(i + 1), 1) << "\" font-size=\""
          << number(z.note, 1) << "\" fill=\"#333\""
          << (i >= code_from && i < code_to ? " xml:space=\"preserve\"" : "") << ">"
          << escape(lines[i]) << "</text>\n";
    }
    for (const RunLayout& l : laid)
        bands(s, l, width);
    for (const RunLayout& l : laid)
        draw_run(s, l, sc, duration, z);
    s << "</svg>\n";
    return s.str();
}

std::string svg(const Record& record, double scale)
{
    const std::string shows = record.bars.empty() ? ", each line as it was printed"
                                                  : ", each line and wait as uftrace recorded them";
    return svg(Sheet{record.title + shows, {}, {&record}}, scale);
}

}  // namespace tour
