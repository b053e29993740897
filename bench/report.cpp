// Renders BENCHMARKS.md and its plot of the ratios from the JSON that the
// benchmarks wrote: every figure, every machine fact and every sentence of
// the report comes from that data, so a claim cannot outlive its figures.
//
//   report RUN1_DIR RUN2_DIR MARKDOWN_FILE SVG_FILE [LONGER_PASS_DIR]
//
// Each run's folder holds queues.json, handoff.json and waiting.json, the
// longer passes' folder queues.json alone. Each section of the report is a
// function of its own, and each sentence is written where its figures are
// read from the data.
#include "summary.h"
#include "svg.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bench::Summary;
using bench::Verdict;
using nlohmann::json;
namespace fs = std::filesystem;

// Ends the process with status 1 after one line on stderr. `[[noreturn]]` lets lookups such as
// `contender` finish with this call where they have no value to return. `std::exit` does not
// unwind the stack, so destructors of local objects in the callers do not run.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "report: %s\n", what.c_str());
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): the renderer has one thread
}

// Reads one benchmark's file whole. A parse error is caught here and not left to the handler in
// `main`, because here the path is still known and can go in front of the parser's message.
json load(const fs::path& path)
{
    std::ifstream in(path);
    // Tested before parsing, so that a missing file is reported as unreadable and not as a syntax
    // error at the start of empty input.
    if (!in)
        fail("cannot read " + path.string());
    try {
        return json::parse(in);
    } catch (const json::exception& e) {
        fail(path.string() + ": " + e.what());
    }
}

// Formats with the number of decimals given at run time, through the `*` precision: `fixed(1.2345,
// 2)` gives "1.23". `snprintf` cuts the text at the buffer's 64 bytes and still terminates it.
std::string fixed(double v, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// The limits lie a little outside the band 0.95–1.05, so that a value just beyond an edge gets the
// third decimal too. 0.948 lies outside the band, but with two decimals it would print as 0.95 and
// seem to sit on the edge.
bool near_one(double v)
{
    return v > 0.94 && v < 1.06;
}

// Three decimals near 1, where the rule's edges (0.95, 1, 1.05) lie, and
// four below 0.1, where two would leave one significant figure.
int decimals_for(double v)
{
    // 0.0432 is printed with four decimals, 0.948 with three and 1.37 with two. The two tests
    // cannot both hold, so their order does not matter.
    return v < 0.1 ? 4 : near_one(v) ? 3 : 2;
}

std::string ratio(double v)
{
    return fixed(v, decimals_for(v));
}

// One number of decimals for the three figures of an interval, the largest that any of them asks
// for. A median of 1.08 with low 1.04 and high 1.20 gives 2, 3 and 2, so all three are printed
// with 3 and can be compared digit by digit.
int ratio_decimals(const Summary& s)
{
    return std::max({decimals_for(s.median), decimals_for(s.low), decimals_for(s.high)});
}

std::string rounds(int n)
{
    return std::to_string(n) + (n == 1 ? " round" : " rounds");
}

// Three significant figures, in k or M.
std::string rate(double v)
{
    // The thresholds go from the largest down and the first that fits decides both unit and
    // decimals: 12,345,678 gives "12.3 M", 1,234,567 gives "1.23 M" and 123,456 gives "123 k". A
    // figure below 1,000 has no prefix. The callers add " items/s".
    if (v >= 1e6)
        return fixed(v / 1e6, v >= 1e7 ? 1 : 2) + " M";
    if (v >= 1e3)
        return fixed(v / 1e3, v >= 1e5 ? 0 : 1) + " k";
    return fixed(v, 0);
}

std::string plain(double v, int decimals)
{
    return fixed(v, decimals);
}

// The median with the smallest and largest value in brackets. This is the full range of the
// rounds, unlike `interval`, whose square brackets hold the rank interval; the waiting table uses
// this form.
std::string cell(const Summary& s, int decimals)
{
    return plain(s.median, decimals) + " (" + plain(s.min, decimals) + "–" +
           plain(s.max, decimals) + ")";
}

// For figures that are not ratios, such as items per second or microseconds. The conversion throws
// if the JSON value is not an array of numbers, and the exception ends the program through the
// handler in `main`.
Summary series(const json& values)
{
    return bench::summarise(values.get<std::vector<double>>());
}

// A comparison's paired ratios as its run decides them.
Summary ratios_of(const json& contender)
{
    // Verdicts in the tables, the plot, the goals and the pass-length section start from this
    // summary, so they are all read at one level; `ratios_at_95` is the one exception. The key
    // must be there: `operator[]` on a const json does not check for a missing key, which is why
    // optional keys in this program are read with `value` or `contains`.
    return bench::summarise_ratios(contender["ratios"].get<std::vector<double>>());
}

// The same rounds read at the usual 95 %, to show what the level changes.
Summary ratios_at_95(const json& contender)
{
    // Feeds the `old_agree_95` and `hand_agree_95` counts and nothing else. No verdict that the
    // report shows for a comparison comes from it.
    return bench::summarise(contender["ratios"].get<std::vector<double>>(), 0.95);
}

// Finds a contender by name, so its position in the list does not matter. The result is a
// reference into `group` and is valid as long as that JSON is. A missing name ends the program, so
// a caller for whom absence is normal must ask `has_contender` first.
const json& contender(const json& group, const std::string& name)
{
    for (const json& c : group["contenders"]) {
        if (c["name"] == name)
            return c;
    }
    fail("no contender " + name + " in " + group["name"].get<std::string>());
}

// The question to ask before `contender` where a row may lack the name. The callers ask it of one
// run's group only; if the other run then lacks the contender, `contender` ends the program rather
// than compare one run with nothing.
bool has_contender(const json& group, const std::string& name)
{
    for (const json& c : group["contenders"]) {
        if (c["name"] == name)
            return true;
    }
    return false;
}

std::string join(const std::vector<std::string>& parts, const std::string& between = ", ",
                 const std::string& last = " and ")
{
    // An empty list gives an empty string and a single part stands alone. With the defaults, two
    // parts give "a and b" and three give "a, b and c". Callers whose parts contain "and" or
    // commas themselves pass "; " for both separators.
    std::string out;
    for (std::size_t i = 0; i < parts.size(); i++) {
        // The separator goes in front of a part, so the first has none, and the last part, at
        // index size − 1, gets `last` in place of `between`.
        if (i > 0)
            out += i + 1 == parts.size() ? last : between;
        out += parts[i];
    }
    return out;
}

// The verdict as a reader of the table should take it: for throughput
// above 1 is faster, for a round-trip time above 1 is slower.
enum class Sense { higher_is_faster, higher_is_slower };

// How a verdict shows: its word, its mark in a table cell, its colour in the
// plot. A cell whose two runs disagree has a look of its own.
struct Look {
    const char* word;
    // Goes into the Markdown cells as it is and into the SVG through `xml`. The pointers of a Look
    // are set from string literals, so a Look can be copied and returned without regard to
    // ownership.
    const char* mark;
    const char* colour;
};

Look look(Verdict v, Sense sense)
{
    // "The same" and "undecided" read alike whichever way the ratio points, so they are settled
    // before `sense` is looked at.
    if (v == Verdict::same)
        return {"the same (within 0.95–1.05)", "=", "#555555"};
    if (v == Verdict::undecided)
        return {"undecided", "?", "#d08000"};
    // True when the ratio points the good way. Above 1 for throughput gives true == true, faster;
    // below 1 for a round trip gives false == false, also faster; above 1 for a round trip gives
    // true == false, slower.
    const bool faster = (v == Verdict::above) == (sense == Sense::higher_is_faster);
    return faster ? Look{"faster", "faster", "#1a8a4a"} : Look{"slower", "slower", "#c03030"};
}

// Kept apart from `look` because it belongs to a pair of runs and not to one verdict;
// `Cell::shown` is where it is chosen.
const Look disagree_look = {"the runs disagree", "runs disagree", "#8a2be2"};

// A comparison's two runs: each run's summary, and the verdict that both
// give, if they give the same.
struct Cell {
    Summary one;
    Summary two;
    // Compares the verdicts and not the figures: two intervals may differ a good deal and still
    // agree, and two undecided runs agree as well. Code that counts decided comparisons has to
    // look at the undecided ones separately, as the tallies do.
    bool agree() const { return bench::decide(one) == bench::decide(two); }
    Look shown(Sense sense) const
    {
        // When the runs agree, run 1's verdict stands for both, so it makes no difference which
        // one is looked up.
        return agree() ? look(bench::decide(one), sense) : disagree_look;
    }
};

// Median first, then the rank interval, as in "1.080 [1.040–1.200]". The decimals are chosen once
// for all three figures by `ratio_decimals`.
std::string interval(const Summary& s)
{
    return fixed(s.median, ratio_decimals(s)) + " [" + fixed(s.low, ratio_decimals(s)) + "–" +
           fixed(s.high, ratio_decimals(s)) + "]";
}

// Text made fit for the SVG, by the tour's own escaping: markup escaped and
// anything that is not UTF-8 replaced.
std::string xml(const std::string& s)
{
    return tour::escape(s);
}

// One row of the plot: each run's median as a dot and its interval as a
// whisker, run 1 above run 2.
struct Row {
    std::string group;  // drawn as a heading when it changes
    std::string label;
    Cell cell;
    // Held by each row because `plot` draws throughput and round-trip panels with the same code,
    // and the colour of a ratio above 1 depends on which of the two it is.
    Sense sense;
};

struct Panel {
    std::string title;
    std::vector<Row> rows;
};

// Draws all panels below one another on one shared logarithmic axis, so a ratio sits at the same
// place in each panel and 0.5 and 2 lie equally far from 1. `y` is a cursor that moves down the
// page as headings and rows are laid out. The logarithm needs the ratios and their interval ends
// to be above zero.
std::string plot(const std::vector<Panel>& panels)
{
    // Starting from the edges of the band keeps the shaded area on the axis even if all intervals
    // are narrower than it, or if there are no rows at all. The loop can only widen the range.
    double lo = 0.95;
    double hi = 1.05;
    for (const Panel& p : panels) {
        for (const Row& r : p.rows) {
            lo = std::min({lo, r.cell.one.low, r.cell.two.low});
            hi = std::max({hi, r.cell.one.high, r.cell.two.high});
        }
    }
    // A margin of 15 % as a factor, which on a logarithmic axis is the same distance on both
    // sides. With nothing outside the band the axis runs from about 0.826 to 1.2075, so whiskers
    // do not touch the labels.
    lo /= 1.15;
    hi *= 1.15;
    const double label_w = 300;
    const double plot_w = 560;
    const double right_w = 190;
    const double row_h = 17;
    const double width = label_w + plot_w + right_w;
    // Maps `lo` to 300, the right edge of the label column, and `hi` to 860, the left edge of the
    // column of figures. With lo = 0.5 and hi = 2, a ratio of 1 falls halfway, at 300 + 560 / 2 =
    // 580.
    const auto x = [&](double v) {
        return label_w + plot_w * (std::log(v) - std::log(lo)) / (std::log(hi) - std::log(lo));
    };
    std::ostringstream body;
    // Leaves room for the title, which has its baseline at 20.
    double y = 40;
    body << "<text x='10' y='20' font-weight='bold'>Paired per-round ratios of two runs: median "
            "(dot) and its 95 % rank interval (whisker), run 1 above run 2; shaded: "
            "0.95–1.05</text>\n";
    for (const Panel& p : panels) {
        y += 18;
        body << "<text x='10' y='" << y << "' font-weight='bold'>" << xml(p.title) << "</text>\n";
        y += 8;
        // The upper end of this panel's shading and grid lines. It is taken before the first group
        // heading, so these run behind the headings as well as the rows.
        const double top = y;
        std::string group;
        // The rows are collected apart from `body` because SVG paints in document order. The
        // shading and the grid need the panel's lower end, known only after the last row, yet have
        // to be written before the rows to lie beneath them.
        std::ostringstream rows;
        for (const Row& r : p.rows) {
            // A heading takes a row's height of its own. The comparison is with the previous row
            // only, so rows of one group must stand next to each other; if a group came back
            // later, its heading would be drawn again.
            if (r.group != group) {
                group = r.group;
                y += row_h;
                rows << "<text x='10' y='" << y - 3 << "' font-style='italic'>" << xml(group)
                     << "</text>\n";
            }
            // The cursor moves first, so from here on the row occupies the 17 units above `y`, and
            // the offsets below are subtracted from it.
            y += row_h;
            const Look shown = r.cell.shown(r.sense);
            rows << "<text x='24' y='" << y - 4 << "'>" << xml(r.label) << "</text>\n";
            // The two centre lines of the row: run 1 at y − 12 and run 2 at y − 5, so the whiskers
            // lie 7 units apart and their dots of radius 3 do not overlap. The pointers refer to
            // the row in `panels`, which outlives the loop.
            const std::pair<const Summary*, double> runs[] = {{&r.cell.one, y - row_h + 5},
                                                              {&r.cell.two, y - 5}};
            for (const auto& [s, mid] : runs) {
                // Each whisker has the colour of its own run's verdict, while the text at the
                // right has the colour of the joint one. Where the runs disagree, the whiskers
                // therefore show what each of them said.
                const std::string c = look(bench::decide(*s), r.sense).colour;
                rows << "<line x1='" << x(s->low) << "' x2='" << x(s->high) << "' y1='" << mid
                     << "' y2='" << mid << "' stroke='" << c << "' stroke-width='2'/>\n"
                     << "<circle cx='" << x(s->median) << "' cy='" << mid << "' r='3' fill='" << c
                     << "'/>\n";
            }
            rows << "<text x='" << label_w + plot_w + 8 << "' y='" << y - 4 << "' fill='"
                 << shown.colour << "'>" << ratio(r.cell.one.median) << ", "
                 << ratio(r.cell.two.median) << " " << xml(shown.mark) << "</text>\n";
        }
        // Fixed before the shading is written, as both the rectangle and the tick lines end here;
        // the tick labels go 12 units lower.
        const double bottom = y + 4;
        // On a logarithmic axis a width cannot be scaled from 0.1 directly, so it is the distance
        // between the mapped edges. The same formula holds however wide the axis is.
        body << "<rect x='" << x(0.95) << "' y='" << top << "' width='" << x(1.05) - x(0.95)
             << "' height='" << bottom - top << "' fill='#e8e8e8'/>\n";
        // Candidate ticks, of which those outside the axis are skipped. The exact comparison with
        // 1.0 is sound because `t` comes from that very literal and is not computed; it gives the
        // line of equal performance its black stroke.
        for (const double t : {0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 50.0}) {
            if (t < lo || t > hi)
                continue;
            body << "<line x1='" << x(t) << "' x2='" << x(t) << "' y1='" << top << "' y2='"
                 << bottom << "' stroke='" << (t == 1.0 ? "#000" : "#ccc") << "'/>\n"
                 << "<text x='" << x(t) << "' y='" << bottom + 12 << "' text-anchor='middle'>" << t
                 << "</text>\n";
        }
        body << rows.str();
        // 16 units below the rows clear the tick labels at bottom + 12 before the next panel
        // begins.
        y = bottom + 16;
    }
    std::ostringstream svg;
    // The root element is written last because its height depends on where the cursor ended. The
    // white rectangle comes before the body so that it is painted behind everything else.
    svg << "<svg xmlns='http://www.w3.org/2000/svg' width='" << width << "' height='" << y + 10
        << "' font-family='sans-serif' font-size='11'>\n"
        << "<rect width='100%' height='100%' fill='white'/>\n"
        << body.str() << "</svg>\n";
    return svg.str();
}

// Turns the list of caches into one table cell. A level of "1" with type "Data" becomes "L1d",
// with "Instruction" it becomes "L1i", and a cache of another type keeps the bare level, as in
// "L2". The size and the CPU list are printed as the benchmark recorded them.
std::string cache_line(const json& caches)
{
    std::vector<std::string> parts;
    for (const json& c : caches) {
        std::string type = c["type"];
        const std::string level = c["level"];
        const std::string name = "L" + level +
                                 (type == "Data"          ? "d"
                                  : type == "Instruction" ? "i"
                                                          : "");
        parts.push_back(name + " " + c["size"].get<std::string>() + " (shared by CPUs " +
                        c["shared_cpu_list"].get<std::string>() + ")");
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); i++)
        out += (i == 0 ? "" : ", ") + parts[i];
    return out;
}

// Replaces the whole file, since opening an `ofstream` this way truncates what was there.
void write(const fs::path& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    // Closed before the test, because buffered text may reach the disk only now and a full disk
    // would show only then. The one test after it covers a failed open, write or flush, since the
    // stream keeps its error state.
    out.close();
    if (!out)
        fail("cannot write " + path.string());
}

// Pairs a row with its counterpart in another file by name and not by index, so the files may list
// their groups in different orders. It returns a reference into `benchmark`, and a group that
// cannot be found ends the program.
const json& group_named(const json& benchmark, const std::string& name)
{
    for (const json& g : benchmark["groups"]) {
        if (g["name"] == name)
            return g;
    }
    fail("no group " + name + " in the second run of " + benchmark["benchmark"].get<std::string>());
}

// The counterpart of `group_named` for the waits, with the same outcome for a missing name.
const json& wait_named(const json& waiting, const std::string& name)
{
    for (const json& w : waiting["waits"]) {
        if (w["name"] == name)
            return w;
    }
    fail("no wait " + name + " in the second run");
}

// ", in N sittings" for a group taken in sittings; nothing for one that
// was not.
std::string in_sittings(const json& group)
{
    // The number is the length of the recorded array, so it is what the run really took and not
    // what its plan asked for.
    if (!group.contains("sittings"))
        return "";
    return " in " + std::to_string(group["sittings"].size()) + " sittings";
}

// A per-round series of one contender, over both runs' rounds together.
Summary pooled(const json& a, const json& b, const std::string& key)
{
    // The median is that of all rounds together and not the mean of two medians: rounds 1, 2, 9
    // and rounds 3, 4 give 3. A run with more rounds therefore weighs more. A key that a run lacks
    // counts as an empty list, so where that matters the caller checks for it first.
    std::vector<double> all = a.value(key, json::array()).get<std::vector<double>>();
    const std::vector<double> more = b.value(key, json::array()).get<std::vector<double>>();
    all.insert(all.end(), more.begin(), more.end());
    return bench::summarise(all);
}

// The median over both runs of a count that the kernel made, or "–" where
// it could not count.
std::string counted_cell(const json& a, const json& b, const std::string& key)
{
    // Both runs must have the count. With one alone the figure would still look like one over two
    // runs, as the column promises.
    if (!a.contains(key) || !b.contains(key))
        return "–";
    return plain(pooled(a, b, key).median, 3);
}

// What the report is rendered from: two runs of the three benchmarks, one
// after the other, and the queues once more with longer passes where that
// run was made; and where the report and its plot go.
struct Data {
    fs::path dir1;
    fs::path dir2;
    json q1;
    json h1;
    json w1;
    json q2;
    json h2;
    json w2;
    // Set when the longer passes were given and found. `write_pass_length` leaves its whole
    // section out without it, and `write_reproduce` leaves out the command.
    bool have_longer = false;
    // An empty object and not the default null, because `value` throws on null. `rounds_minutes`
    // and `write_ended_sittings` can thus go through this run like the others and find nothing in
    // it.
    json longer = json::object();
    fs::path md_dir;  // links are written relative to it
    fs::path svg;
};

// Expects that `main` has checked the number of arguments, so argv[1] to argv[4] exist. The six
// files of the two runs are required, and the first that cannot be read or parsed ends the
// program.
Data load_all(int argc, char** argv)
{
    Data d;
    d.dir1 = argv[1];
    d.dir2 = argv[2];
    d.q1 = load(d.dir1 / "queues.json");
    d.h1 = load(d.dir1 / "handoff.json");
    d.w1 = load(d.dir1 / "waiting.json");
    d.q2 = load(d.dir2 / "queues.json");
    d.h2 = load(d.dir2 / "handoff.json");
    d.w2 = load(d.dir2 / "waiting.json");
    // The count is tested first, so argv[5] is not touched when it was not given. A folder without
    // queues.json is treated as if no folder had been named, not as an error.
    d.have_longer = argc == 6 && fs::exists(fs::path(argv[5]) / "queues.json");
    if (d.have_longer)
        d.longer = load(fs::path(argv[5]) / "queues.json");
    // Made absolute before the parent is taken: for a bare file name such as "report.md" the
    // parent path would be empty, and links could not be worked out from it.
    d.md_dir = fs::absolute(argv[3]).parent_path();
    d.svg = argv[4];
    return d;
}

// Both sides are made absolute first, so the result does not depend on how the paths were typed.
// With the report in /work and data in /work/data/run1, the link is "data/run1/queues.json".
// `generic_string` gives forward slashes, which links need on any platform.
std::string relative(const Data& d, const fs::path& p)
{
    return fs::relative(fs::absolute(p), d.md_dir).generic_string();
}

std::string link(const Data& d, const fs::path& p)
{
    const std::string l = relative(d, p);
    return "[" + l + "](" + l + ")";
}

// The comparisons as the sections count them, for the closing section:
// how many there are, in how many the two runs agree, and which differ.
struct Tally {
    // Names of the comparisons whose runs disagree, ready to be joined into a sentence. Its length
    // equals the disagreements of both sections together: queue_cells − queue_agree plus
    // hand_cells − hand_agree. It is filled in the order of the tables.
    std::vector<std::string> differ;
    // Counts comparisons and not table rows, as the baseline's row has no ratio: 3 configurations
    // with a baseline and 5 peers give 15.
    int queue_cells = 0;
    int queue_agree = 0;
    int old_cells = 0;  // the peers of the earlier report, without the counted variant
    int old_agree = 0;
    int hand_cells = 0;
    int hand_agree = 0;
    int queue_undecided = 0;  // agreeing cells whose runs both gave "?"
    int hand_undecided = 0;
    // Shared by the queues and the hand-off, and at most the length of `differ`. What remains of
    // `differ` are cells where exactly one run was undecided, since two undecided runs would have
    // agreed.
    int flips = 0;         // cells decided in both runs, differently
    int old_agree_95 = 0;  // as old_agree and hand_agree, read at 95 %
    int hand_agree_95 = 0;
};

// Compared with the names in the JSON character by character, so it has to change together with
// the name that the benchmark writes. If it did not match, `write_queues` would count the variant
// among the older peers and `write_counting` would skip its rows.
const std::string counted = "CircularArray, counted waiters";

// The monitor's like-for-like peers: the other monitors, a mutex and
// condition variables around a buffer, that sleep at once.
const std::vector<std::string> like = {"ring, notify under lock", "ring, notify after unlock",
                                       "std::deque, notify under lock",
                                       "boost::sync_bounded_queue"};

void write_opening(std::ostream& md, const Data& d)
{
    md << "# Benchmarks\n\n"
       << "How `CircularArray` and the semaphore hand-off of `baton` and `tandem` compare with "
          "what an engineer would otherwise use. This file is written by `bench/report` from "
          "the data of two runs of the benchmarks, one after the other ("
       << link(d, d.dir1 / "queues.json") << ", " << link(d, d.dir1 / "handoff.json") << ", "
       << link(d, d.dir1 / "waiting.json") << "; " << link(d, d.dir2 / "queues.json") << ", "
       << link(d, d.dir2 / "handoff.json") << ", " << link(d, d.dir2 / "waiting.json")
       << "); every figure and every sentence below is rendered from it, so edit the "
          "benchmarks or the renderer, not this file.\n\n";
}

void write_machine(std::ostream& md, const Data& d)
{
    // The machine is described from run 1 of the queues alone; only the rows with date and load
    // come from all six files. Strings are taken out with `get<std::string>()` because a JSON
    // string sent to a stream keeps its quotation marks, while numbers such as `cores_online` can
    // be streamed directly.
    const json& m = d.q1["machine"];
    md << "## The machine\n\nRead by the benchmarks as they ran:\n\n"
       << "| | |\n|---|---|\n"
       << "| CPU | " << m["cpu_model"].get<std::string>() << ", " << m["cpu_mhz"].get<std::string>()
       << " MHz |\n"
       << "| cores | " << m["cores_online"] << " online; the benchmarks could use "
       << m["cores_allowed_count"] << " (" << m["cores_allowed"].get<std::string>() << ") |\n"
       << "| caches (CPU 0) | " << cache_line(m["caches"]) << " |\n"
       << "| memory | " << m["memory"].get<std::string>() << " |\n"
       << "| kernel | " << m["kernel"].get<std::string>() << " |\n"
       << "| system | " << m.value("os", std::string("unknown")) << " |\n"
       << "| compiler | " << m["compiler"].get<std::string>() << ", "
       << m.value("build", std::string("build type unknown")) << " |\n";
    std::vector<std::string> versions;
    for (const auto& [name, v] : d.q1["versions"].items())
        versions.push_back(name + " " + v.get<std::string>());
    if (!versions.empty())
        md << "| libraries | " << join(versions, ", ") << " |\n";
    int run_number = 1;
    // Three rows a run, one for each benchmark, because date and load average belong to a
    // benchmark's process and not to the run as a whole.
    for (const std::vector<const json*>& run :
         std::vector<std::vector<const json*>>{{&d.q1, &d.h1, &d.w1}, {&d.q2, &d.h2, &d.w2}}) {
        for (const json* j : run) {
            md << "| run " << run_number << ", " << (*j)["benchmark"].get<std::string>() << " | "
               << (*j)["date"].get<std::string>() << "; load average before "
               << (*j)["load_average_before"].get<std::string>() << ", after "
               << (*j)["load_average_after"].get<std::string>() << " |\n";
        }
        run_number++;
    }
    // Placed directly under the machine table, ahead of all results. The flag is read from run 1
    // of the queues only.
    if (d.q1["smoke"].get<bool>())
        md << "\n**These are the figures of a smoke run: too short to mean anything.**\n";
}

// The time the rounds of the queues and the hand-off took in these runs.
double rounds_minutes(const Data& d)
{
    double seconds = 0;
    // The waiting benchmark is not in the sum. The longer passes are, and without them the empty
    // object yields no groups and adds nothing. 5,400 seconds over all groups come out as 90
    // minutes.
    for (const json* j : {&d.q1, &d.h1, &d.q2, &d.h2, &d.longer}) {
        for (const json& g : j->value("groups", json::array()))
            seconds += g["seconds"].get<double>();
    }
    return seconds / 60;
}

// Both blocks are commands a reader can paste, and neither is run by the
// check of the Markdown pages: the first is the whole benchmark run, the
// second rewrites the committed data.
void write_reproduce(std::ostream& md, const Data& d)
{
    md << "\n## To reproduce\n\n"
       << "<!-- not run: the whole benchmark run; the rounds of the queues and the hand-off "
          "alone took "
       << plain(rounds_minutes(d), 0) << " minutes in the runs below -->\n"
       << "```sh\ncmake --workflow --preset bench\n```\n\n"
       << "builds into `build/bench/`, runs the three benchmarks one after the other, then all "
          "three again, and then this renderer. The benchmarks ran as:\n\n"
       << "<!-- not run: each line is one benchmark of the run above, and writes over its "
          "committed data -->\n```sh\n";
    // The commands are printed as the benchmarks recorded them, in the order of the runs, and not
    // put together here, so changed options show up without a change to this function.
    for (const json* j : {&d.q1, &d.h1, &d.w1, &d.q2, &d.h2, &d.w2})
        md << (*j)["command"].get<std::string>() << "\n";
    if (d.have_longer)
        md << d.longer["command"].get<std::string>() << "\n";
    md << "```\n\n";
}

// The range of the pass lengths of one run of a benchmark.
Summary pass_range(const json& benchmark)
{
    // Flattens the pass times of all groups and contenders into one list. `write_method` takes
    // only the smallest and the largest from the summary; the median would mix rows of different
    // work and say little.
    std::vector<double> all;
    for (const json& g : benchmark["groups"]) {
        for (const json& c : g["contenders"]) {
            for (const json& v : c["pass_seconds"])
                all.push_back(v.get<double>());
        }
    }
    return bench::summarise(all);
}

void write_method(std::ostream& md, const Data& d)
{
    // The plan is what the benchmarks were set to do, and is read from run 1 of each. The text
    // speaks for both runs, so it holds only while both are made with the same settings.
    const json& qplan = d.q1["plan"];
    const json& hplan = d.h1["plan"];
    const Summary qpass = pass_range(d.q1);
    const Summary hpass = pass_range(d.h1);
    // Taken from the queues' plan and used for the hand-off too, as the sentences name one number
    // for both. A plan without the entry counts as a single sitting.
    const int sittings = qplan.value("sittings", 1);
    // A plan without a part for the sitting is itself the plan of its one sitting, so the minimum
    // of rounds and the time budget are then read from the whole plan. The sentence below then
    // names the same budget for a sitting and for the run.
    const json qsit = qplan.value("sitting", qplan);
    const json hsit = hplan.value("sitting", hplan);
    // The durations in the data are seconds and are multiplied by 1,000 for the text: a target of
    // 0.05 prints as 50 ms. The confidence is a fraction and is printed as a percentage from the
    // constant itself, so the prose follows a change of level. The description of the rounds and
    // the gate is fixed text and has to be kept in step with the benchmarks by hand.
    md << "## How each comparison is measured\n\n"
       << "Every contender of a comparison runs under the same discipline. A pass creates its "
          "threads first and holds them at a start gate; the clock starts when the gate opens "
          "and stops when the last thread is done, so thread creation is never timed. One "
          "warm-up pass of every contender is thrown away in each sitting (below). A round is "
          "then one pass of every "
          "contender, in an order rotated from round to round. Each peer's figure in a round "
          "is divided by the baseline's of the same round. A slow spell of the machine that "
          "lasts a whole round falls on every contender of that round, though not "
          "necessarily in proportion; a shorter one falls on some contenders and not others. "
          "Either shows as a round whose ratios stray, and the median and its interval give "
          "such a round no more weight than any other.\n\n"
       << "Each run is taken in " << sittings << " sittings: the benchmark runs itself again as "
       << sittings
       << " processes, one after the other, and each of them does every row (a "
          "configuration of the queues, a placement of the hand-off) for its share of the "
          "row's time budget: one warm-up pass of every contender, at least "
       << qsit["min_rounds"] << " rounds, then more while "
       << plain(qsit["row_budget_seconds"].get<double>(), 1) << " s (queues) or "
       << plain(hsit["row_budget_seconds"].get<double>(), 1)
       << " s (hand-off) have not passed since its first round; "
       << plain(qplan["row_budget_seconds"].get<double>(), 0) << " s and "
       << plain(hplan["row_budget_seconds"].get<double>(), 0)
       << " s a row over the run. So every row has the same time to decide, and meets the "
          "machine at "
       << sittings
       << " moments of the run and in as many processes, whose memory placement differs; "
          "every round of every sitting is kept in the data with its sitting. The work of a "
          "pass is fixed for each row, the same in every run, chosen on this machine so that "
          "the baseline's pass lasts about "
       << plain(qplan["target_seconds"].get<double>() * 1000, 0) << " ms (queues) and "
       << plain(hplan["target_seconds"].get<double>() * 1000, 0)
       << " ms (hand-off); the other contenders' passes do the same work and so last longer "
          "or shorter. In run 1 the queues' passes took "
       << plain(qpass.min * 1000, 1) << " to " << plain(qpass.max * 1000, 0)
       << " ms, the hand-off's " << plain(hpass.min * 1000, 2) << " to "
       << plain(hpass.max * 1000, 0) << " ms.\n\n"
       << "**The verdict.** The effect is the median of a comparison's paired ratios over the "
          "rounds of all its sittings; beside it in brackets is the rank interval over the same "
          "rounds at "
       << plain(bench::verdict_confidence * 100, 1)
       << " %: the order statistics k and n + 1 − k, with k the largest rank at which a "
          "binomial(n, ½) tail stays within half of the rest, which would cover the median of "
          "the rounds' distribution with that confidence if the rounds were independent draws. "
          "They need not be: the rounds of one sitting share its process's placement in memory "
          "and a stretch of the machine's load, and a rerun meets others. Hence the level, far "
          "above the usual 95 %; the last section shows how often the two runs agree at each. "
          "A peer is *faster* or "
          "*slower* only when the whole interval lies outside the band 0.95–1.05, *the same* "
          "(=) when it lies inside the band, and *undecided* (?) otherwise, and whenever a row "
          "has too few rounds for the level. Each comparison is "
          "measured in two runs, one after the other; where their verdicts differ the cell "
          "says *runs disagree* and is counted as not decided.\n\n"
       << "![The paired ratios of every comparison](" << relative(d, d.svg) << ")\n\n";
}

// A peer's two runs as table cells: each run's interval and verdict, then
// the verdict both give, or that they disagree.
std::string verdict_cells(const Cell& c, Sense sense)
{
    // Fills exactly three columns and leaves the outer bars to the caller. The baseline's branch
    // in both tables has to write three cells as well, or the columns after it would shift.
    return interval(c.one) + " " + look(bench::decide(c.one), sense).mark + " | " +
           interval(c.two) + " " + look(bench::decide(c.two), sense).mark + " | **" +
           c.shown(sense).mark + "**";
}

// Where the futex calls were counted, and what the counting costs a call,
// when the run says.
std::string counted_passes(const Data& d)
{
    // The first test keeps the second from reading a key that is not there. Without a measured
    // price, or with the counter off, the sentence is left out.
    if (!d.q1.contains("futex_call_ns") || !d.q1["futex_call_ns"].value("counter_on", false))
        return "";
    const json& f = d.q1["futex_call_ns"];
    // The fragment begins with a full stop and ends without one, because `write_queues` puts it in
    // the middle of a sentence and carries on with a semicolon. This holds with the empty string
    // as well.
    return ". They are counted in one pass of every queue a sitting, after the timed rounds, "
           "whose time counts for nothing: the counter slows every futex call it counts (in "
           "run 1 a wake with nobody to wake took " +
           plain(f["wake_nobody_counted"].get<double>(), 0) + " ns with it on against " +
           plain(f["wake_nobody"].get<double>(), 0) +
           " ns with it off), and would charge the queues that make more of them for the "
           "counting";
}

// Writes section 1, and in the same pass adds its comparisons to the tally and collects the rows
// of the plot, which it returns. Table, counts and plot take their verdict from the same `Cell`,
// so they cannot contradict one another.
Panel write_queues(std::ostream& md, const Data& d, Tally& tally)
{
    // The first configuration decides which queues appear and in what order in all tables. It
    // therefore has to exist, and the other configurations of both runs must contain the same
    // queues, since `contender` ends the program for a missing one.
    std::vector<std::string> peers;
    for (const json& c : d.q1["groups"][0]["contenders"])
        peers.push_back(c["name"]);
    const std::string base = d.q1["baseline"];
    md << "## 1. Bounded-buffer throughput\n\n"
       << "Producers push a known series of ints through one queue and consumers take them "
          "out; every pass checks the count, the sum and each producer's order, and ends the "
          "benchmark if any is off. Where each thread can have a core of its own, the threads "
          "are pinned, the same for every queue; otherwise they are left to the scheduler. `"
       << base << "` in items per second, every other queue as the ratio of its throughput to `"
       << base
       << "`'s in the same round (above 1 is faster), for run 1 and run 2. Beside them, over "
          "both runs' rounds: the context switches per item of the pass's own threads (from "
          "`getrusage(RUSAGE_THREAD)` in each thread, from the gate to its last item), "
          "voluntary (a thread slept in a wait) and involuntary (it was preempted); the "
          "signals per item where the queue counts them (only `"
       << counted
       << "` does: each is a `pthread_cond_signal` sent while a waiter was counted); the "
          "futex system calls per item of the pass's threads, counted by the kernel at the "
          "entry of the call (a counter on the tracepoint `syscalls:sys_enter_futex`, inherited "
          "by the pass's threads, from the gate's opening to the last thread's count-down; it "
          "includes the few calls of the gate and of the timing thread's wait for the end), "
          "all of them and those that wake (`FUTEX_WAKE`, `FUTEX_WAKE_OP`, "
          "`FUTEX_WAKE_BITSET`): a wait that finds what it needs in user space makes none, "
          "and a signal with nobody waiting makes none"
       << counted_passes(d)
       << "; and the cores kept busy (the process's CPU time over the pass's wall time).\n\n";
    Panel panel{"Throughput against " + base + "'s (right of 1 is faster)", {}};
    for (const json& g : d.q1["groups"]) {
        const std::string name = g["name"];
        // From here on `g` and `a` belong to run 1, `g2` and `b` to run 2. A configuration that
        // only run 2 has would not appear.
        const json& g2 = group_named(d.q2, name);
        md << "### " << name << "\n\n"
           << g.value("placement", std::string("")) << "; " << g["work"] << " items a pass; run 1 "
           << g["rounds"] << " rounds" << in_sittings(g) << " in "
           << plain(g["seconds"].get<double>(), 0) << " s, run 2 " << g2["rounds"] << " rounds"
           << in_sittings(g2) << " in " << plain(g2["seconds"].get<double>(), 0) << " s.\n\n"
           << "| queue | run 1 | run 2 | verdict | voluntary switches / item | involuntary / "
              "item | signals / item | futex calls / item | futex wakes / item | cores busy |\n"
           << "|---|---:|---:|---|---:|---:|---:|---:|---:|---:|\n";
        for (const std::string& peer : peers) {
            const json& a = contender(g, peer);
            const json& b = contender(g2, peer);
            md << "| " << (peer == base ? "**" + peer + "**" : "`" + peer + "`") << " | ";
            if (peer == base) {
                // The baseline is the one queue shown with an absolute rate, because its ratio to
                // itself would be 1 in each round. With this figure a reader can turn the ratios
                // below into approximate rates.
                md << rate(series(a["values"]).median) << " items/s | "
                   << rate(series(b["values"]).median) << " items/s | baseline";
            } else {
                const Cell c{ratios_of(a), ratios_of(b)};
                md << verdict_cells(c, Sense::higher_is_faster);
                tally.queue_cells++;
                tally.queue_agree += c.agree() ? 1 : 0;
                // Run 1 alone is asked, as the two verdicts are known to be equal at this point.
                tally.queue_undecided +=
                    c.agree() && bench::decide(c.one) == Verdict::undecided ? 1 : 0;
                // Keeps a second count without the counted variant. With 3 configurations and 5
                // peers of which one is that variant, `queue_cells` reaches 15 and `old_cells` 12.
                if (peer != counted) {
                    tally.old_cells++;
                    tally.old_agree += c.agree() ? 1 : 0;
                    // The same rounds judged again at the lower level, in a `Cell` that is dropped
                    // at once. The result may differ from `c.agree()` in either direction:
                    // narrower intervals can decide both runs alike, or only one of them.
                    tally.old_agree_95 += Cell{ratios_at_95(a), ratios_at_95(b)}.agree() ? 1 : 0;
                }
                if (!c.agree()) {
                    // "Faster" against "the same" counts here, since both are decisions; "faster"
                    // against "undecided" does not. The closing section describes the remainder as
                    // decided in one run only, which relies on this test.
                    tally.flips += bench::decide(c.one) != Verdict::undecided &&
                                           bench::decide(c.two) != Verdict::undecided
                                       ? 1
                                       : 0;
                    tally.differ.push_back(
                        std::string("`").append(peer).append("` at ").append(name));
                }
                panel.rows.push_back({name, peer, c, Sense::higher_is_faster});
            }
            // These columns pool the rounds of both runs into one figure, unlike the ratios, which
            // stay apart. Whether there are signal counts is asked of run 1; without them the
            // baseline shows a fixed remark and other queues a dash. The futex columns show a dash
            // if either run lacks the count.
            md << " | " << plain(pooled(a, b, "voluntary_per_unit").median, 3) << " | "
               << plain(pooled(a, b, "involuntary_per_unit").median, 3) << " | "
               << (a.contains("signals_per_unit")
                       ? plain(pooled(a, b, "signals_per_unit").median, 3)
                       : std::string(peer == base ? "2 by its code, not counted" : "–"))
               << " | " << counted_cell(a, b, "futex_calls_per_unit") << " | "
               << counted_cell(a, b, "futex_wakes_per_unit") << " | "
               << plain(pooled(a, b, "cores").median, 2) << " |\n";
        }
        md << "\n";
    }
    md << "The contenders:\n\n";
    for (const std::string& p : peers)
        md << "- `" << p << "`: " << d.q1["about"].value(p, std::string("")) << ".\n";
    for (const auto& [name, why] : d.q1["left_out"].items())
        md << "- left out: `" << name << "`, " << why.get<std::string>() << ".\n";
    return panel;
}

// The hand-off's counterpart of `write_queues`, built the same way but with the opposite sense:
// its values are times, so a ratio above 1 is marked slower. It must use the same `Tally`, as
// `flips` and `differ` run over both sections.
Panel write_handoff(std::ostream& md, const Data& d, Tally& tally)
{
    std::vector<std::string> mechanisms;
    const std::string hbase = d.h1["baseline"];
    // A run without a single placement leaves the list empty. The heading, the introduction and
    // the list of what was not measured are still written, and the panel comes back without rows.
    if (!d.h1["groups"].empty()) {
        for (const json& c : d.h1["groups"][0]["contenders"])
            mechanisms.push_back(c["name"]);
    }
    md << "\n## 2. Hand-off\n\n"
       << "Two threads pass a turn back and forth; each figure is the time of one round trip in "
          "a pass. Each placement pins the timing thread and its partner to the cores it names. "
          "The ratio is to the round trip of `"
       << hbase
       << "` in the same round (above 1 is slower): the floor for hand-offs that sleep at "
          "once, not for those that poll first. Context switches are the two threads' own, per "
          "round trip, over both runs.\n\n";
    Panel panel{"Hand-off round trip against " + hbase + " (right of 1 is slower)", {}};
    for (const json& g : d.h1["groups"]) {
        const std::string name = g["name"];
        const json& g2 = group_named(d.h2, name);
        md << "### " << name << "\n\n"
           << g["work"] << " round trips a pass; run 1 " << g["rounds"] << " rounds"
           << in_sittings(g) << ", run 2 " << g2["rounds"] << " rounds" << in_sittings(g2)
           << ".\n\n"
           << "| mechanism | µs, run 1 | µs, run 2 | ratio, run 1 | ratio, run 2 | verdict | "
              "voluntary switches / trip |\n|---|---:|---:|---:|---:|---|---:|\n";
        for (const std::string& mech : mechanisms) {
            const json& a = contender(g, mech);
            const json& b = contender(g2, mech);
            md << "| `" << mech << "` | " << plain(series(a["values"]).median, 2) << " | "
               << plain(series(b["values"]).median, 2) << " | ";
            if (mech == hbase) {
                // Three cells, for the two ratios and the verdict; the baseline's own times stand
                // in the two columns before them.
                md << "baseline | baseline | baseline";
            } else {
                const Cell c{ratios_of(a), ratios_of(b)};
                md << verdict_cells(c, Sense::higher_is_slower);
                tally.hand_cells++;
                tally.hand_agree += c.agree() ? 1 : 0;
                // There is no variant to set apart here, so the 95 % count is over the same
                // comparisons as `hand_agree` and both are read against `hand_cells`.
                tally.hand_agree_95 += Cell{ratios_at_95(a), ratios_at_95(b)}.agree() ? 1 : 0;
                tally.hand_undecided +=
                    c.agree() && bench::decide(c.one) == Verdict::undecided ? 1 : 0;
                if (!c.agree()) {
                    tally.flips += bench::decide(c.one) != Verdict::undecided &&
                                           bench::decide(c.two) != Verdict::undecided
                                       ? 1
                                       : 0;
                    tally.differ.push_back(
                        std::string("`").append(mech).append("` on ").append(name));
                }
                panel.rows.push_back({name, mech, c, Sense::higher_is_slower});
            }
            md << " | " << plain(pooled(a, b, "voluntary_per_unit").median, 2) << " |\n";
        }
        md << "\n";
    }
    for (const std::string& name : mechanisms)
        md << "- `" << name << "`: " << d.h1["about"].value(name, std::string("")) << ".\n";
    for (const auto& [name, why] : d.h1["skipped"].items())
        md << "- not measured: " << name << ", because " << why.get<std::string>() << ".\n";
    return panel;
}

void write_waiting(std::ostream& md, const Data& d)
{
    // The holding time and the number of rounds in the text come from run 1's plan, while the
    // figures in the table come from both runs.
    const json& wplan = d.w1["plan"];
    md << "\n## 3. The cost of waiting\n\n"
       << "A thread blocks in each wait; once the kernel shows it asleep, the releasing thread "
          "reads the waiter's CPU clock (`pthread_getcpuclockid`), holds the wait about "
       << wplan["hold_ms"] << " ms, reads the clock again just before the release, and "
       << "releases it; each release is checked to have passed on what it gave. "
       << rounds(wplan["rounds"])
       << " a run, in rotated order. The CPU time while blocked is the difference of the two "
          "readings; entering (from the call until asleep, spinning included) and leaving "
          "(from the release until the call returns) are given apart, in CPU time of the "
          "waiter, and the wake-up as wall time. The first row is a positive control, a wait "
          "that spins in bounded spells with sleeps between them: the benchmark fails unless "
          "it shows at least 1 % of a core while held, so a zero in the other rows is a "
          "measurement, not the column's blind spot. Median and range over both runs' "
          "rounds:\n\n"
       << "| wait | CPU while blocked, µs | blocked, ms | entering, CPU µs | leaving, CPU µs | "
          "release to return, µs |\n|---|---:|---:|---:|---:|---:|\n";
    // Run 1 sets the rows and their order, and each wait needs its counterpart in run 2.
    for (const json& w : d.w1["waits"]) {
        const std::string name = w["name"];
        const json& other = wait_named(d.w2, name);
        // Takes the pair of waits from the enclosing loop, so each column below differs only in
        // its key and its decimals. The range in the cell is over single rounds, so one stray
        // round in either run is visible.
        const auto both = [&](const char* key) { return pooled(w, other, key); };
        md << "| `" << name << "` | " << cell(both("blocked_cpu_us"), 1) << " | "
           << cell(both("blocked_ms"), 0) << " | " << cell(both("enter_cpu_us"), 1) << " | "
           << cell(both("leave_cpu_us"), 1) << " | " << cell(both("wake_us"), 0) << " |\n";
    }
    for (const auto& [name, why] : d.w1["left_out"].items())
        md << "\nLeft out: `" << name << "`, " << why.get<std::string>() << ".\n";
}

// The queues at the longer pass set beside run 1, and the monitor's own
// throughput at both lengths; the two runs' own disagreement for scale.
void write_pass_length(std::ostream& md, const Data& d, const Tally& tally)
{
    // Leaves out heading and text together. The later "What the two runs decide" has no number, so
    // no gap appears in the numbering.
    if (!d.have_longer)
        return;
    const std::string base = d.q1["baseline"];
    const double short_ms = d.q1["plan"]["target_seconds"].get<double>() * 1000;
    const double long_ms = d.longer["plan"]["target_seconds"].get<double>() * 1000;
    md << "\n## 4. Pass length\n\n"
       << "The queues once more with the baseline's pass set to " << plain(long_ms, 0)
       << " ms instead of " << plain(short_ms, 0)
       << " ms, the same time budget a row (so fewer rounds), set beside run 1. A verdict "
          "that changes from one decided verdict to another would mean the shorter pass "
          "still measures the start of a pass rather than its steady state; a change to or "
          "from undecided means only that one of the two could not decide.\n\n"
       << "| configuration | queue | run 1, " << plain(short_ms, 0) << " ms | " << plain(long_ms, 0)
       << " ms | |\n|---|---|---:|---:|---|\n";
    int flips = 0;
    int same = 0;
    int compared = 0;
    // Goes through what the longer run measured. A configuration that only run 1 has does not
    // appear, while one that run 1 lacks ends the program.
    for (const json& g : d.longer["groups"]) {
        const std::string name = g["name"];
        const json& g1 = group_named(d.q1, name);
        for (const json& c : g["contenders"]) {
            const std::string peer = c["name"];
            // The baseline has no ratio to compare; its own throughput follows in the second
            // table.
            if (peer == base)
                continue;
            const Summary a = ratios_of(contender(g1, peer));
            const Summary b = ratios_of(c);
            const Verdict va = bench::decide(a);
            const Verdict vb = bench::decide(b);
            compared++;
            // Only a change between two decided verdicts counts. If the verdicts differ and this
            // is false, exactly one of them is undecided, which is why the last column can say so
            // without another test.
            const bool flip = va != vb && va != Verdict::undecided && vb != Verdict::undecided;
            flips += flip ? 1 : 0;
            same += va == vb ? 1 : 0;
            md << "| " << name << " | `" << peer << "` | " << interval(a) << " "
               << look(va, Sense::higher_is_faster).mark << " | " << interval(b) << " "
               << look(vb, Sense::higher_is_faster).mark << " | "
               << (flip       ? "**decided otherwise**"
                   : va == vb ? ""
                              : "one undecided")
               << " |\n";
        }
    }
    // The rest in this sentence is compared − same − flips: of 40 comparisons with 33 the same and
    // 1 flipped, 6 were undecided at one length. The scale at the end comes from the tally, so
    // `write_queues` must have run before.
    md << "\nOf " << compared << " comparisons, " << same << " gave the same verdict at both "
       << "lengths, " << flips << " a different decided verdict, and the rest were decided "
       << "at one length and undecided at the other. For scale: at the same length, runs 1 "
       << "and 2 gave different verdicts in " << tally.queue_cells - tally.queue_agree << " of "
       << tally.queue_cells << ".\n\n"
       << "`" << base << "`'s own throughput at the two lengths, median over the rounds:\n\n"
       << "| configuration | run 1, " << plain(short_ms, 0) << " ms | " << plain(long_ms, 0)
       << " ms |\n|---|---:|---:|\n";
    // Uses the raw items per second and not a ratio, because the question here is whether the
    // baseline itself moves with the length of its pass. A change common to all queues would
    // cancel out of the ratios above.
    for (const json& g : d.longer["groups"]) {
        const std::string name = g["name"];
        md << "| " << name << " | "
           << rate(series(contender(group_named(d.q1, name), base)["values"]).median)
           << " items/s | " << rate(series(contender(g, base)["values"]).median) << " items/s |\n";
    }
}

void write_agreement(std::ostream& md, const Tally& t)
{
    // Writes nothing but what the tally holds. With 3 names in `differ` and `flips` at 1, the
    // remaining 2 are the cells decided in one run only; with an empty `differ` the sentence ends
    // at once. The 95 % figures are counted over `old_cells` and `hand_cells`, so they compare
    // with the figure without the counted variant and not with the first one.
    md << "- **Agreement**: the two runs gave the same verdict in " << t.queue_agree << " of "
       << t.queue_cells << " queue comparisons (" << t.old_agree << " of " << t.old_cells
       << " without `" << counted << "`) and in " << t.hand_agree << " of " << t.hand_cells
       << " hand-off comparisons (of the agreeing cells, " << t.queue_undecided << " queue and "
       << t.hand_undecided << " hand-off cells were undecided in both runs)"
       << (t.differ.empty()
               ? std::string(".")
               : "; they differ in " + join(t.differ) + ", of which " + std::to_string(t.flips) +
                     " were decided in both runs, differently, and the rest "
                     "decided in one run and undecided in the other.")
       << " Read at 95 % instead, the same rounds would have given the same verdict in "
       << t.old_agree_95 << " of " << t.old_cells << " queue comparisons without `" << counted
       << "` and in " << t.hand_agree_95 << " of " << t.hand_cells << " hand-off comparisons.\n";
}

// The monitor against its best like-for-like peer in each row: met where
// that peer's interval lies at or below the goal in both runs, missed where
// it lies above in both, not decided otherwise.
void write_monitor_goal(std::ostream& md, const Data& d)
{
    const std::string base = d.q1["baseline"];
    // The ratios are peer over baseline, so the goal is turned round: the baseline reaches 0.9 of
    // the peer exactly when the peer is at most 1 / 0.9 = 1.111 times the baseline. A peer at 1.10
    // leaves the baseline at 0.909 of it, which meets the goal.
    const double goal = 1 / 0.9;
    std::vector<std::string> met;
    std::vector<std::string> missed;
    std::vector<std::string> open;
    for (const json& g : d.q1["groups"]) {
        const std::string name = g["name"];
        const json& g2 = group_named(d.q2, name);
        std::string best;
        double best_median = 0;
        for (const std::string& peer : like) {
            if (!has_contender(g, peer))
                continue;
            // The higher of the two medians stands for a peer, so the goal is held against the
            // strongest showing: medians of 1.02 and 1.12 beat 1.08 and 1.09. On a tie the peer
            // listed first in `like` is kept, because the comparison is strict.
            const double med = std::max(ratios_of(contender(g, peer)).median,
                                        ratios_of(contender(g2, peer)).median);
            if (med > best_median) {
                best_median = med;
                best = peer;
            }
        }
        // A configuration with none of the listed peers has nothing to be measured against and is
        // left out of all three lists.
        if (best.empty())
            continue;
        const Summary a = ratios_of(contender(g, best));
        const Summary b = ratios_of(contender(g2, best));
        std::string what = name;
        what.append(" (`").append(best).append("` ").append(interval(a));
        what.append(", ").append(interval(b)).append(")");
        // A ratio exactly on the goal still meets it, while missing it needs both intervals wholly
        // above, so a row cannot be both. A summary whose `confident` is false settles nothing.
        // Intervals of 1.02–1.09 and 1.03–1.13 give "not decided", because the second one reaches
        // past 1.111.
        if (a.confident && b.confident && a.high <= goal && b.high <= goal) {
            met.push_back(what);
        } else if (a.confident && b.confident && a.low > goal && b.low > goal) {
            missed.push_back(what);
        } else {
            open.push_back(what);
        }
    }
    md << "- **`" << base << "` within 0.9 times its best like-for-like peer** (the peer's "
       << "ratio at most " << fixed(goal, 3) << "; like-for-like: " << join(like)
       << "; the peer with the highest median in either run, its interval in both runs): ";
    // Each list is a phrase of its own and appears only when it has entries. They are joined with
    // semicolons because the lists inside them already use commas and "and".
    std::vector<std::string> parts;
    if (!met.empty())
        parts.push_back("met at " + join(met));
    if (!missed.empty())
        parts.push_back("missed at " + join(missed));
    if (!open.empty())
        parts.push_back("not decided at " + join(open));
    md << join(parts, "; ", "; ") << ".\n";
}

// The semaphore hand-off against the futex that sleeps at once, by the same
// rule with 1.2 for the goal, and the futex that polls first beside it.
void write_handoff_goals(std::ostream& md, const Data& d)
{
    const std::string hbase = d.h1["baseline"];
    for (const json& g : d.h1["groups"]) {
        const std::string name = g["name"];
        // A placement without this mechanism gets no line, neither for the goal nor for the
        // polling below it.
        if (!has_contender(g, "semaphores"))
            continue;
        const json& g2 = group_named(d.h2, name);
        const Summary a = ratios_of(contender(g, "semaphores"));
        const Summary b = ratios_of(contender(g2, "semaphores"));
        // The ratio is of times, so the limit of 1.2 applies directly and need not be inverted as
        // in `write_monitor_goal`. Intervals of 1.10–1.18 and 1.12–1.19 give "met"; one of
        // 1.15–1.25 in either run gives "not decided".
        const char* verdict = a.confident && b.confident && a.high <= 1.2 && b.high <= 1.2 ? "met"
                              : a.confident && b.confident && a.low > 1.2 && b.low > 1.2
                                  ? "missed"
                                  : "not decided";
        md << "- **The semaphore hand-off within 1.2 times `" << hbase << "`** on " << name << ": "
           << verdict << " (" << interval(a) << ", " << interval(b) << ").\n";
        // Stated as figures without a verdict, since no goal is set for polling. The intervals are
        // those of each run on its own.
        if (has_contender(g, "futex, polls then sleeps")) {
            const Summary p1 = ratios_of(contender(g, "futex, polls then sleeps"));
            const Summary p2 = ratios_of(contender(g2, "futex, polls then sleeps"));
            md << "- **Polling before sleeping** on " << name << ": `futex, polls then sleeps` "
               << "took " << interval(p1) << " and " << interval(p2) << " times as long as `"
               << hbase << "`.\n";
        }
    }
}

// What the counts say of the counted variant against the monitor in one
// row, in the two cases the data can decide: faster in both runs, with
// fewer context switches per item (by more than 5 %) and fewer signals than
// the monitor's two an item in each; or slower in both runs, with more
// context switches per item (by more than 5 %) in each.
std::string counted_reading(const json& g1, const json& g2, const std::string& base)
{
    // Whether the counted variant's median per item of `key` lies below
    // (or above) the given figure in both runs.
    const auto in_both = [&](const char* key,
                             const std::function<bool(double, const json&)>& holds) {
        // The predicate gets the group along with the median, so that it can look up the baseline
        // of the same run. Run 1 is compared with run 1 and run 2 with run 2, and a shift of the
        // machine between the runs does not enter.
        return holds(series(contender(g1, counted)[key]).median, g1) &&
               holds(series(contender(g2, counted)[key]).median, g2);
    };
    const auto base_vol = [&](const json& g) {
        return series(contender(g, base)["voluntary_per_unit"]).median;
    };
    const Verdict v1 = bench::decide(ratios_of(contender(g1, counted)));
    const Verdict v2 = bench::decide(ratios_of(contender(g2, counted)));
    // Runs that disagree get no explanation. Two runs that are both undecided or both the same
    // pass this test, but fit neither case below and also end with an empty string.
    if (v1 != v2)
        return "";
    // Fewer or more only by more than the band of the same: a difference in
    // the fourth decimal explains no difference in throughput.
    const bool fewer_switches = in_both("voluntary_per_unit", [&](double v, const json& g) {
        // With 0.200 switches per item for the monitor and a margin of 5 %, the variant has to
        // stay below 0.190 in both runs.
        return v < base_vol(g) * bench::same_low;
    });
    const bool more_switches = in_both("voluntary_per_unit", [&](double v, const json& g) {
        return v > base_vol(g) * bench::same_high;
    });
    const bool fewer_signals =
        in_both("signals_per_unit", [](double v, const json&) { return v < 2; });
    // Stays empty unless the verdict and the counts point the same way. A variant that is faster
    // but has no fewer switches, for instance, gets no sentence, so the report does not offer a
    // cause that its counts fail to support.
    std::string out;
    if (v1 == Verdict::above && fewer_switches && fewer_signals) {
        out = " In both runs counting waiters was faster, with fewer voluntary context switches "
              "per item and fewer signals than the two an item that `";
        out.append(base).append("` sends, under its lock, whether anyone waits or not.");
    } else if (v1 == Verdict::below && more_switches) {
        out = " In both runs counting waiters was slower, with more voluntary context switches "
              "per item: its threads slept more often than `";
        out.append(base).append("`'s.");
    }
    return out;
}

// "; futex calls per item a, b and c" for the contenders named, in their
// order, where the kernel counted them in both runs; else nothing.
std::string futex_calls_of(const json& g1, const json& g2, const std::vector<std::string>& names)
{
    std::vector<std::string> figures;
    for (const std::string& n : names) {
        const json& a = contender(g1, n);
        const json& b = contender(g2, n);
        // One contender without the count empties the whole phrase: the figures are matched to the
        // names only by their order, and a gap would shift them.
        if (!a.contains("futex_calls_per_unit") || !b.contains("futex_calls_per_unit"))
            return "";
        figures.push_back(plain(pooled(a, b, "futex_calls_per_unit").median, 3));
    }
    return "; futex calls per item " + join(figures) + " in the same order";
}

// The counted variant and Boost against the monitor, from the counts, in
// every row that has both.
void write_counting(std::ostream& md, const Data& d)
{
    const std::string base = d.q1["baseline"];
    const std::string boost = "boost::sync_bounded_queue";
    for (const json& g : d.q1["groups"]) {
        // Asked of run 1 only; the lookups in run 2 below then rely on both contenders being there
        // too.
        if (!has_contender(g, counted) || !has_contender(g, boost))
            continue;
        const std::string name = g["name"];
        const json& g2 = group_named(d.q2, name);
        // Counts are pooled over both runs into one figure, whereas the ratios after it are kept
        // as one interval a run, because the verdict rests on the two runs being judged apart.
        const auto both = [&](const std::string& peer, const char* key) {
            return plain(pooled(contender(g, peer), contender(g2, peer), key).median, 3);
        };
        const Summary c1 = ratios_of(contender(g, counted));
        const Summary c2 = ratios_of(contender(g2, counted));
        const Summary b1 = ratios_of(contender(g, boost));
        const Summary b2 = ratios_of(contender(g2, boost));
        // The futex figures are requested in the order monitor, counted variant, Boost, the order
        // in which the sentence has just named them; its "in the same order" depends on that.
        md << "- **Counting waiters, at " << name << "**: voluntary context switches per item "
           << both(base, "voluntary_per_unit") << " for `" << base << "`, "
           << both(counted, "voluntary_per_unit") << " for `" << counted << "` (which sent "
           << both(counted, "signals_per_unit") << " signals per item, where `" << base
           << "` signals on every insert and every extract) and "
           << both(boost, "voluntary_per_unit") << " for `" << boost << "`"
           << futex_calls_of(g, g2, {base, counted, boost}) << "; throughput against `" << base
           << "`: `" << counted << "` " << interval(c1) << ", " << interval(c2) << ", `" << boost
           << "` " << interval(b1) << ", " << interval(b2) << "." << counted_reading(g, g2, base)
           << "\n";
    }
}

// The medians of one contender's per-round `key`, one a sitting, in the
// order of the sittings; a run without sittings is one sitting.
std::vector<double> sitting_medians(const json& c, const std::string& key)
{
    const std::vector<double> v = c[key].get<std::vector<double>>();
    // The futex calls come from the counted passes, one a sitting.
    const std::string series = key.rfind("futex_", 0) == 0 ? "counted_sitting" : "sitting";
    const std::vector<int> sitting = c.value(series, std::vector<int>(v.size(), 1));
    // An ordered map, so the medians come out by rising sitting number whatever the order of the
    // rounds. Values 5, 7, 9, 1 with sittings 1, 1, 1, 2 give 7 and 1.
    std::map<int, std::vector<double>> by;
    for (std::size_t i = 0; i < v.size() && i < sitting.size(); i++)
        by[sitting[i]].push_back(v[i]);
    std::vector<double> out;
    out.reserve(by.size());
    for (const auto& [id, one] : by)
        out.push_back(bench::summarise(one).median);
    return out;
}

// How a peer's count per item stands against the baseline's, sitting by
// sitting over both runs: "fewer" or "more" only when it is so in every
// sitting, else how many sittings had it fewer.
std::string count_against(const json& p1, const json& p2, const json& b1, const json& b2,
                          const std::string& key)
{
    // Sittings are paired by position: the peer's third with the baseline's third, which shared
    // the same stretch of the machine's time. Since run 2 is appended to run 1, peer and baseline
    // need the same number of sittings in run 1, or the pairs of run 2 would be shifted.
    std::vector<double> peer = sitting_medians(p1, key);
    std::vector<double> base = sitting_medians(b1, key);
    const std::vector<double> peer2 = sitting_medians(p2, key);
    const std::vector<double> base2 = sitting_medians(b2, key);
    peer.insert(peer.end(), peer2.begin(), peer2.end());
    base.insert(base.end(), base2.begin(), base2.end());
    std::size_t fewer = 0;
    std::size_t more = 0;
    const std::size_t n = std::min(peer.size(), base.size());
    for (std::size_t i = 0; i < n; i++) {
        // A tie counts for neither side, so the two counts may add up to less than `n`. 7 fewer, 2
        // more and 1 equal give "fewer in 7 of the 10 sittings, more in 2".
        fewer += peer[i] < base[i] ? 1 : 0;
        more += peer[i] > base[i] ? 1 : 0;
    }
    const std::string of = std::to_string(n);
    if (fewer == n)
        return "fewer in each of the " + of + " sittings";
    if (more == n)
        return "more in each of the " + of + " sittings";
    return "fewer in " + std::to_string(fewer) + " of the " + of + " sittings, more in " +
           std::to_string(more);
}

// The median over both runs' rounds of the futex calls per item that are
// not wakes: the waits, on a mutex or a condition variable.
double waits(const json& a, const json& b)
{
    // Subtracts within a pass and takes the median last, since the difference of two medians is
    // another figure: calls 4, 10, 6 and wakes 1, 8, 5 give differences 3, 2, 1 with median 2,
    // while their medians differ by 1. Both keys must be present, which `write_boost_lead` checks
    // for the calls before it comes here.
    std::vector<double> all;
    for (const json* c : {&a, &b}) {
        const std::vector<double> calls = (*c)["futex_calls_per_unit"].get<std::vector<double>>();
        const std::vector<double> wakes = (*c)["futex_wakes_per_unit"].get<std::vector<double>>();
        for (std::size_t i = 0; i < calls.size() && i < wakes.size(); i++)
            all.push_back(calls[i] - wakes[i]);
    }
    return bench::summarise(all).median;
}

// The CPU time per item of a contender's rounds in both runs, in ns: the
// process's CPU time over the pass (its threads', and the timing thread's,
// which sleeps) over the items of the pass; their median.
double cpu_ns_per_item(const json& a, const json& b, double items)
{
    // Cores busy is CPU time over wall time, so multiplying by the pass's wall time gives the CPU
    // seconds back. 3.5 cores over 0.1 s are 0.35 s, and over 1,000,000 items 350 ns each. `items`
    // is applied to both runs, so it has to be the work of a pass in both, and not zero.
    std::vector<double> all;
    for (const json* c : {&a, &b}) {
        const std::vector<double> cores = (*c)["cores"].get<std::vector<double>>();
        const std::vector<double> wall = (*c)["pass_seconds"].get<std::vector<double>>();
        for (std::size_t i = 0; i < cores.size() && i < wall.size(); i++)
            all.push_back(cores[i] * wall[i] / items * 1e9);
    }
    return bench::summarise(all).median;
}

// What the futex calls that a peer did not make would have cost at the
// price of one call measured on the benchmark's cores, beside the CPU time
// per item it saved; nothing where the runs did not measure both.
std::string futex_share(const Data& d, const json& b1, const json& b2, const json& p1,
                        const json& p2, double items, const std::string& peer)
{
    // Needs the price of a call from both runs, as the two are averaged. The split into user and
    // kernel time is asked of run 1 for both queues.
    if (!d.q1.contains("futex_call_ns") || !d.q2.contains("futex_call_ns") ||
        !b1.contains("user_per_unit") || !p1.contains("user_per_unit"))
        return "";
    const json& f1 = d.q1["futex_call_ns"];
    const json& f2 = d.q2["futex_call_ns"];
    const double wake = (f1["wake_nobody"].get<double>() + f2["wake_nobody"].get<double>()) / 2;
    const double wait = (f1["wait_changed"].get<double>() + f2["wait_changed"].get<double>()) / 2;
    const double base_cpu = cpu_ns_per_item(b1, b2, items);
    const double peer_cpu = cpu_ns_per_item(p1, p2, items);
    // Positive when the peer makes fewer calls than the baseline. Wakes and other calls are kept
    // apart because each kind has its own measured price.
    const double fewer_wakes = pooled(b1, b2, "futex_wakes_per_unit").median -
                               pooled(p1, p2, "futex_wakes_per_unit").median;
    const double fewer_waits = waits(b1, b2) - waits(p1, p2);
    // An estimate: 0.5 fewer wakes at 200 ns and 0.25 fewer other calls at 400 ns come to 100 +
    // 100 = 200 ns per item. It prices the calls as ones that do not sleep, so the cost of
    // sleeping and waking up is not in it.
    const double spared = fewer_wakes * wake + fewer_waits * wait;
    const double saved = base_cpu - peer_cpu;
    // The user and kernel times in the data are seconds per item and are scaled to nanoseconds.
    // They are medians of their own and need not add up exactly to the total in front of them.
    std::string out =
        " CPU time per item, all threads, median over both runs' rounds: " + plain(base_cpu, 0) +
        " ns (user " + plain(pooled(b1, b2, "user_per_unit").median * 1e9, 0) + ", kernel " +
        plain(pooled(b1, b2, "system_per_unit").median * 1e9, 0) + ") against " +
        plain(peer_cpu, 0) + " ns (user " + plain(pooled(p1, p2, "user_per_unit").median * 1e9, 0) +
        ", kernel " + plain(pooled(p1, p2, "system_per_unit").median * 1e9, 0) +
        "; the kernel splits a thread's time between the two by where its ticks "
        "found it). A futex call that does not sleep cost " +
        plain(f1["wake_nobody"].get<double>(), 0) + " and " +
        plain(f2["wake_nobody"].get<double>(), 0) +
        " ns in runs 1 and 2 (a wake with nobody to wake) and " +
        plain(f1["wait_changed"].get<double>(), 0) + " and " +
        plain(f2["wait_changed"].get<double>(), 0) +
        " ns (a wait whose word had changed) on these cores, with the counter off as in the "
        "timed passes, measured once a run before its rows; at the mean of the two the " +
        plain(fewer_wakes, 3) + " wake calls and " + plain(fewer_waits, 3) +
        " other calls per item that `" + peer + "` did not make come to " + plain(spared, 0) +
        " ns per item";
    // A share makes sense only of a real saving; this also keeps the division away from zero. 200
    // ns spared of 500 ns saved print as 40 %. The share can exceed 100 when the estimate is
    // larger than the saving.
    if (saved > 0) {
        out += ", " + plain(spared / saved * 100, 0) + " % of the " + plain(saved, 0) +
               " ns of CPU time per item it saved.";
    } else {
        out += "; it saved no CPU time per item.";
    }
    return out;
}

// Boost's lead over the monitor at the large capacity, read from the counts
// beside the throughput: for each configuration where Boost is faster in
// both runs, what the kernel's and the threads' counts per item show, and
// where it is not, that it is not.
void write_boost_lead(std::ostream& md, const Data& d)
{
    const std::string base = d.q1["baseline"];
    const std::string boost = "boost::sync_bounded_queue";
    struct Count {
        const char* key;
        const char* what;
        int decimals;
    };
    // The counts to be reported, in the order of the sentence. The key is read by both `pooled`
    // and `sitting_medians`, so it must name a series with one entry a pass.
    const Count counts[] = {{"futex_calls_per_unit", "futex calls", 3},
                            {"futex_wakes_per_unit", "futex wake calls", 3},
                            {"voluntary_per_unit", "voluntary context switches", 3},
                            {"involuntary_per_unit", "involuntary context switches", 4}};
    for (const json& g : d.q1["groups"]) {
        // Only configurations whose recorded capacity is 1024 are taken. A group without that
        // entry reads as 0 and is skipped.
        if (g.value("capacity", 0) != 1024 || !has_contender(g, boost))
            continue;
        const std::string name = g["name"];
        const json& g2 = group_named(d.q2, name);
        const json& b1 = contender(g, base);
        const json& b2 = contender(g2, base);
        const json& p1 = contender(g, boost);
        const json& p2 = contender(g2, boost);
        const Summary r1 = ratios_of(p1);
        const Summary r2 = ratios_of(p2);
        md << "- **`" << boost << "` at " << name << "**: " << interval(r1) << " "
           << look(bench::decide(r1), Sense::higher_is_faster).mark << ", " << interval(r2) << " "
           << look(bench::decide(r2), Sense::higher_is_faster).mark << ".";
        // One run is not enough for a lead. The counts below are written in either case; only the
        // sentence that introduces them changes.
        const bool leads =
            bench::decide(r1) == Verdict::above && bench::decide(r2) == Verdict::above;
        md << (leads ? " It leads in both runs."
                     : " It does not lead in both runs: there is no "
                       "lead here for the counts to explain.");
        // All four series are needed, because `waits` reads them without a check of its own.
        // Without them the bullet still gets its ratios and verdicts and ends here.
        if (!b1.contains("futex_calls_per_unit") || !p1.contains("futex_calls_per_unit") ||
            !b2.contains("futex_calls_per_unit") || !p2.contains("futex_calls_per_unit")) {
            md << " The futex calls were not counted in these runs.\n";
            continue;
        }
        md << " Per item, median over both runs' rounds, `" << base << "` against `" << boost
           << "`:";
        std::vector<std::string> parts;
        for (const Count& c : counts) {
            // The medians are printed baseline first, but `count_against` takes the peer first, as
            // its "fewer" and "more" speak about the peer. Swapping the arguments would turn the
            // statement round without any error.
            parts.push_back(std::string(c.what) + " " +
                            plain(pooled(b1, b2, c.key).median, c.decimals) + " against " +
                            plain(pooled(p1, p2, c.key).median, c.decimals) + " (`" + boost + "` " +
                            count_against(p1, p2, b1, b2, c.key) + ")");
        }
        md << " " << join(parts, "; ", "; ") << "; cores busy "
           << plain(pooled(b1, b2, "cores").median, 2) << " against "
           << plain(pooled(p1, p2, "cores").median, 2)
           << ". A wait that sleeps is a voluntary context switch: per item, `" << base << "` made "
           << plain(waits(b1, b2), 3) << " futex calls that are not wakes against "
           << plain(pooled(b1, b2, "voluntary_per_unit").median, 3)
           << " voluntary context switches, `" << boost << "` " << plain(waits(p1, p2), 3)
           << " against " << plain(pooled(p1, p2, "voluntary_per_unit").median, 3)
           << " (medians over both runs' rounds)."
           << futex_share(d, b1, b2, p1, p2, g["work"].get<double>(), boost) << "\n";
    }
}

// The CPU the waits used while blocked, over both runs: the spinning
// control's, which must show, and the most that any other wait used.
void write_waiting_findings(std::ostream& md, const Data& d)
{
    if (d.w1["waits"].empty())
        return;
    double worst_blocked = 0;
    std::string worst_name;
    // Larger than any real holding time, so the first wait that is not the control replaces it.
    double shortest_hold = 1e300;
    for (const json& w : d.w1["waits"]) {
        const std::string name = w["name"];
        const json& other = wait_named(d.w2, name);
        const Summary blocked = pooled(w, other, "blocked_cpu_us");
        const Summary held = pooled(w, other, "blocked_ms");
        // The control is reported by itself and skipped for the rest. Its spinning would otherwise
        // be the largest CPU time and hide what the other waits used. The times are in
        // microseconds and printed as milliseconds: 2,500 becomes 2.5.
        if (w.value("control", false)) {
            md << "- **The spinning control** used " << plain(blocked.min / 1000, 1) << " to "
               << plain(blocked.max / 1000, 1) << " ms of CPU while held " << plain(held.min, 0)
               << " ms or more: the column sees a wait that spins.\n";
            continue;
        }
        // Works with the largest single round and not the median, so one round with CPU time is
        // enough to show. With `>=` the later of two equal waits is the one named.
        if (blocked.max >= worst_blocked) {
            worst_blocked = blocked.max;
            worst_name = name;
        }
        shortest_hold = std::min(shortest_hold, held.min);
    }
    // An exact comparison is right here: the value is either the starting zero or a figure taken
    // over from the data. This allows the stronger sentence, that no CPU was used at all, and
    // otherwise the largest figure is named with its wait.
    if (worst_blocked == 0) {
        md << "- **While blocked**, no other wait used any CPU at all, in any round of "
              "either run, over intervals of at least "
           << plain(shortest_hold, 0) << " ms.\n";
    } else {
        md << "- **While blocked**, no other wait used more than " << plain(worst_blocked, 1)
           << " µs of CPU in any round (the most: `" << worst_name
           << "`), over intervals of at least " << plain(shortest_hold, 0) << " ms.\n";
    }
}

// The sittings that a pass which never ended cut short, with what they
// said; their rows are left out of their run.
void write_ended_sittings(std::ostream& md, const Data& d)
{
    // The waiting benchmark is not among the sets. The longer passes can be listed without a
    // check, as they are an empty object when that run was not made.
    const std::pair<const char*, const json*> sets[] = {{"run 1 of the queues", &d.q1},
                                                        {"run 1 of the hand-off", &d.h1},
                                                        {"run 2 of the queues", &d.q2},
                                                        {"run 2 of the hand-off", &d.h2},
                                                        {"the longer passes", &d.longer}};
    std::vector<std::string> ended;
    for (const auto& [name, data] : sets) {
        if (!data->contains("sittings_ended"))
            continue;
        for (const json& e : (*data)["sittings_ended"]) {
            ended.push_back(std::string(name) + ", sitting " +
                            std::to_string(e["sitting"].get<int>()) + ": \"" +
                            e["said"].get<std::string>() + "\"");
        }
    }
    // Nothing is written when all sittings ran to their end. The entries are joined with
    // semicolons because each has a comma of its own.
    if (!ended.empty()) {
        md << "- **Sittings cut short by a pass that never ended** (their rows are left out of "
              "their run): "
           << join(ended, "; ", "; ") << ".\n";
    }
}

// The order of the calls is the order of the bullets. The helpers each write complete list items
// and may write none, so one can be added or moved without touching the others. The tally has to
// be complete by now, with both the queues and the hand-off counted.
void write_decisions(std::ostream& md, const Data& d, const Tally& tally)
{
    md << "\n## What the two runs decide\n\n";
    write_agreement(md, tally);
    write_ended_sittings(md, d);
    write_monitor_goal(md, d);
    write_handoff_goals(md, d);
    write_counting(md, d);
    write_boost_lead(md, d);
    write_waiting_findings(md, d);
}

}  // namespace

// The function's body is a try block, so errors from the JSON library and the file system, such as
// a value of the wrong type, end in one line on stderr and status 1 like any other failure.
int main(int argc, char** argv)
try {
    if (argc != 5 && argc != 6)
        fail("usage: report RUN1_DIR RUN2_DIR MARKDOWN_FILE SVG_FILE [LONGER_PASS_DIR]");
    const Data d = load_all(argc, argv);
    // The report is built in memory and the files are opened only after all sections have been
    // rendered. A failure in between leaves the earlier report and plot as they were.
    std::ostringstream md;
    Tally tally;
    write_opening(md, d);
    write_machine(md, d);
    write_reproduce(md, d);
    write_method(md, d);
    // The elements of a braced list are evaluated from left to right, so section 1 is written to
    // `md` before section 2. As arguments of an ordinary function call their order would be
    // unspecified. The order here is also that of the panels in the plot.
    const std::vector<Panel> panels = {write_queues(md, d, tally), write_handoff(md, d, tally)};
    write_waiting(md, d);
    // Has to come after the queues, as it quotes their disagreements from the tally.
    write_pass_length(md, d, tally);
    write_decisions(md, d, tally);
    write(argv[3], md.str());
    // The plot is drawn from the rows that the two sections collected, and its path is the one
    // that `write_method` has already linked in the text.
    write(d.svg, plot(panels));
    return 0;
} catch (const std::exception& e) {
    fail(e.what());
}
