/*
 * Turns a finished record of a run into one SVG document, returned as a string. Layout sizes are
 * worked out first from the record's lane count, duration and whether it has any bars; two small
 * functions then map a time to a horizontal position and a lane name to the height of its line.
 * The document is written in painting order: background, title, time axis, each lane with its
 * marks and waits, and last the arrows. Text from the record goes through the escaping step, which
 * relies on the UTF-8 check to keep the XML well formed. The record is only read.
 */
#include "svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace tour {

namespace {

// Fixed notation with a set number of decimals, so 12.3456 with 1 gives "12.3"; a stream's default
// format would vary the digits and could switch to an exponent.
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
    // Plain char may be signed, and then bytes from 0x80 up would compare as negative; the cast
    // makes the range tests below work. The text must not be empty, since byte 0 is read at once.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b = byte(0);
    std::size_t n = 0;
    char32_t cp = 0;
    if (b < 0x80)
        return 1;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of values under
    // 0x80.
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
    // A sequence cut off by the end of the text is refused here, before the loop reads its later
    // bytes.
    if (text.size() < n)
        return 0;
    for (std::size_t i = 1; i < n; i++) {
        if ((byte(i) & 0xc0U) != 0x80)
            return 0;
        cp = (cp << 6U) | (byte(i) & 0x3fU);
    }
    // Indexed by the sequence length: the smallest code point that needs that many bytes. For
    // example e0 80 80 decodes to 0, below 0x800, so it is refused as overlong, and f4 90 80 80
    // decodes to 0x110000, past the limit.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
        return 0;
    return n;
}

// A release drawn solid; a token left earlier dashed; one of several
// candidates dotted and grey.
std::string dash(const Arrow& a)
{
    // Being a candidate wins over being earlier. The leading space matters, as the result is
    // appended straight after another attribute.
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
                // Only the one bad byte is replaced and the scan resumes at the next, so a
                // three-byte sequence cut to two bytes yields two replacement characters.
                out += "\xEF\xBF\xBD";  // U+FFFD, the replacement character
            } else {
                out += text.substr(i, n);
                // The loop's own increment adds the last step, so a three-byte sequence moves on
                // by 2 here and 1 there.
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

std::string svg(const Record& record)
{
    constexpr double left = 110;
    constexpr double right = 180;  // room for the labels of the last marks
    constexpr double top = 50;
    // Waits take room under each lane's line: a bar and its label.
    const bool waits = !record.bars.empty();
    // Both layouts leave 76 pixels above the line (110 - 34 and 90 - 14); waits only add room
    // below it.
    const double lane_height = waits ? 110 : 90;
    const double below = waits ? 34 : 14;
    // Rounded up to whole seconds and at least 1, so the time mapping never divides by zero for an
    // empty run.
    const double duration = std::max(1.0, std::ceil(record.duration));
    const double height = top + lane_height * static_cast<double>(record.lanes.size()) + 40;
    // At least 50 pixels a second: marks two seconds apart keep their labels
    // apart.
    const double plot = std::max(960.0, duration * 50);
    const double width = left + plot + right;
    const auto x = [&](double t) { return left + t / duration * plot; };
    const auto base_of = [&](std::string_view lane) -> double {
        const auto it = std::find(record.lanes.begin(), record.lanes.end(), lane);
        const auto i = static_cast<double>(it - record.lanes.begin());
        return top + lane_height * i + lane_height - below;
    };

    std::ostringstream s;
    // The marker's reference point is the tip of its triangle, so an arrow's tip lands exactly on
    // the line's end.
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << width << " " << height << "\" font-family=\"monospace\">\n"
      << "<defs><marker id=\"head\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" "
         "markerWidth=\"7\" markerHeight=\"7\" orient=\"auto-start-reverse\">"
         "<path d=\"M 0 0 L 10 5 L 0 10 z\" fill=\"#444\"/></marker></defs>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"10\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" << escape(record.title)
      << "</text>\n";
    // The time axis, with a tick each second.
    const double axis = top + lane_height * static_cast<double>(record.lanes.size());
    s << "<g class=\"axis\" font-size=\"10\" fill=\"#555\">\n"
      << "<line x1=\"" << left << "\" y1=\"" << axis << "\" x2=\"" << width - right << "\" y2=\""
      << axis << "\" stroke=\"#555\"/>\n";
    // Ticks thin out as runs grow: 12 seconds has one each second, 13 one every 2, and 31 one
    // every 5.
    const int step = duration > 30 ? 5 : (duration > 12 ? 2 : 1);
    for (int t = 0; t <= static_cast<int>(duration); t += step) {
        s << "<line x1=\"" << number(x(t), 1) << "\" y1=\"" << top << "\" x2=\"" << number(x(t), 1)
          << "\" y2=\"" << axis + 4 << "\" stroke=\"#eee\"/>\n"
          << "<text x=\"" << number(x(t), 1) << "\" y=\"" << axis + 16
          << "\" text-anchor=\"middle\">" << t << " s</text>\n";
    }
    s << "</g>\n";

    const char* const colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e"};
    for (std::size_t i = 0; i < record.lanes.size(); i++) {
        const std::string& lane = record.lanes[i];
        const double base = base_of(lane);
        // Colours repeat from the sixth lane on.
        const char* colour = colours[i % 5];
        s << "<g class=\"lane\" data-lane=\"" << escape(lane) << "\">\n"
          << "<text x=\"10\" y=\"" << base + 4 << "\" font-size=\"12\">" << escape(lane)
          << "</text>\n"
          << "<line x1=\"" << left << "\" y1=\"" << base << "\" x2=\"" << width - right
          << "\" y2=\"" << base << "\" stroke=\"#ccc\"/>\n";
        // Marks closer than a few pixels stack upwards, so that lines printed
        // at one moment stay apart.
        double last_x = -100;
        int stacked = 0;
        for (const Event& e : record.events) {
            if (e.lane != lane)
                continue;
            const double ex = x(e.at);
            // Closeness is measured from the previous mark, not the first of the stack: marks at
            // 200, 204 and 208 get levels 0, 1 and 2. The cap of 5 keeps the stack within 55
            // pixels, inside the lane's room above the line.
            stacked = ex - last_x < 5 ? std::min(stacked + 1, 5) : 0;
            last_x = ex;
            const double ey = base - 11.0 * stacked;
            s << "<g class=\"mark\"><title>" << number(e.at, 3) << " s  " << escape(e.who) << "  "
              << escape(e.text) << "</title>"
              << "<circle cx=\"" << number(ex, 1) << "\" cy=\"" << number(ey, 1)
              << "\" r=\"3.5\" fill=\"" << colour << "\"/>"
              << "<text x=\"" << number(ex + 6, 1) << "\" y=\"" << number(ey + 3, 1)
              << "\" font-size=\"9\">" << escape(e.text) << "</text></g>\n";
        }
        // Each wait a bar under the line, its label under the bar when there
        // is room for it; a wait that did not block a tick.
        for (const Bar& b : record.bars) {
            if (b.lane != lane)
                continue;
            const double bx = x(b.from);
            // A minimum width keeps a very short wait visible.
            const double bw = std::max(1.5, x(b.to) - bx);
            s << "<g class=\"wait\"><title>" << number(b.from, 3) << "-" << number(b.to, 3)
              << " s  " << escape(b.label) << (b.passed ? " (did not block)" : "") << "</title>";
            if (b.passed) {
                s << "<line x1=\"" << number(bx, 1) << "\" y1=\"" << number(base + 3, 1)
                  << "\" x2=\"" << number(bx, 1) << "\" y2=\"" << number(base + 13, 1)
                  << "\" stroke=\"" << colour << "\" stroke-width=\"2\"/>";
            } else {
                s << "<rect x=\"" << number(bx, 1) << "\" y=\"" << number(base + 4, 1)
                  << "\" width=\"" << number(bw, 1) << "\" height=\"8\" fill=\"" << colour
                  << "\" fill-opacity=\"0.35\" stroke=\"" << colour << "\"/>";
            }
            // Allows 6 pixels a character, so a 4-letter label needs a bar wider than 24. A label
            // left out can still be read in the title.
            if (b.passed || bw > 6.0 * static_cast<double>(b.label.size())) {
                s << "<text x=\"" << number(bx + 1, 1) << "\" y=\"" << number(base + 22, 1)
                  << "\" font-size=\"8\">" << escape(b.label) << "</text>";
            }
            s << "</g>\n";
        }
        s << "</g>\n";
    }
    // The arrows last, over every lane.
    for (const Arrow& a : record.arrows) {
        // 8 below the line is the middle of a wait's bar, which spans 4 to 12, so arrows run from
        // bar to bar.
        const double y1 = base_of(a.from_lane) + 8;
        const double y2 = base_of(a.to_lane) + 8;
        s << "<g class=\"release\"><title>" << escape(a.label) << "</title>"
          << "<line x1=\"" << number(x(a.from), 1) << "\" y1=\"" << number(y1, 1) << "\" x2=\""
          << number(x(a.to), 1) << "\" y2=\"" << number(y2, 1)
          << "\" stroke=\"#444\" stroke-width=\"1\" marker-end=\"url(#head)\"" << dash(a)
          << "/></g>\n";
    }
    s << "</svg>\n";
    return s.str();
}

}  // namespace tour
