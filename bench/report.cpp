// Renders BENCHMARKS.md and its plot of the ratios from the JSON that the
// benchmarks wrote: every figure, every machine fact and every sentence of
// the report comes from that data, so a claim cannot outlive its figures.
//
//   report DATA_DIR MARKDOWN_FILE SVG_FILE
//
// DATA_DIR holds queues.json, handoff.json and waiting.json.
#include "summary.h"
#include "svg.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bench::Summary;
using bench::Verdict;
using nlohmann::json;
namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "report: %s\n", what.c_str());
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): the renderer has one thread
}

json load(const fs::path& path)
{
    std::ifstream in(path);
    if (!in)
        fail("cannot read " + path.string());
    try {
        return json::parse(in);
    } catch (const json::exception& e) {
        fail(path.string() + ": " + e.what());
    }
}

std::string fixed(double v, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

bool near_one(double v)
{
    return v > 0.94 && v < 1.06;
}

// Three decimals near 1, where the rule's edges (0.95, 1, 1.05) lie.
std::string ratio(double v)
{
    return fixed(v, near_one(v) ? 3 : 2);
}

int ratio_decimals(const Summary& s)
{
    return near_one(s.median) || near_one(s.min) || near_one(s.max) ? 3 : 2;
}

std::string ratio_range(const Summary& s)
{
    const int d = ratio_decimals(s);
    return fixed(s.min, d) + "–" + fixed(s.max, d);
}

std::string ratio_cell(const Summary& s)
{
    return fixed(s.median, ratio_decimals(s)) + " (" + ratio_range(s) + ")";
}

std::string rounds(int n)
{
    return std::to_string(n) + (n == 1 ? " round" : " rounds");
}

// Three significant figures, in k or M.
std::string rate(double v)
{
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

std::string cell(const Summary& s, int decimals)
{
    return plain(s.median, decimals) + " (" + plain(s.min, decimals) + "–" +
           plain(s.max, decimals) + ")";
}

Summary series(const json& values)
{
    return bench::summarise(values.get<std::vector<double>>());
}

std::vector<double> paired(const json& a, const json& b)
{
    std::vector<double> out;
    for (std::size_t i = 0; i < a.size() && i < b.size(); i++)
        out.push_back(a[i].get<double>() / b[i].get<double>());
    return out;
}

const json& contender(const json& group, const std::string& name)
{
    for (const json& c : group["contenders"]) {
        if (c["name"] == name)
            return c;
    }
    fail("no contender " + name + " in " + group["name"].get<std::string>());
}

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
    std::string out;
    for (std::size_t i = 0; i < parts.size(); i++) {
        if (i > 0)
            out += i + 1 == parts.size() ? last : between;
        out += parts[i];
    }
    return out;
}

// The verdict as a reader of the table should take it: for throughput
// above 1 is faster, for a round-trip time above 1 is slower.
enum class Sense { higher_is_faster, higher_is_slower };

std::string verdict_words(Verdict v, Sense sense)
{
    const bool faster = (v == Verdict::above) == (sense == Sense::higher_is_faster);
    switch (v) {
    case Verdict::above:
    case Verdict::below:
        return faster ? "faster in every round" : "slower in every round";
    case Verdict::same:
        return "within 5 % in every round";
    case Verdict::undecided:
        break;
    }
    return "undecided (the rounds disagree)";
}

// How a verdict shows: its mark in a table cell, its colour in the plot.
struct Look {
    const char* mark;
    const char* colour;
};

Look look(Verdict v, Sense sense)
{
    if (v == Verdict::same)
        return {"=", "#555555"};
    if (v == Verdict::undecided)
        return {"?", "#d08000"};
    const bool faster = (v == Verdict::above) == (sense == Sense::higher_is_faster);
    return faster ? Look{"faster", "#1a8a4a"} : Look{"slower", "#c03030"};
}

std::string mark(Verdict v, Sense sense)
{
    return look(v, sense).mark;
}

std::string colour(Verdict v, Sense sense)
{
    return look(v, sense).colour;
}

// "faster in every round at A (1.2×, 1.1–1.3) and B (...); undecided at C":
// the clauses of one comparison over several groups, by verdict.
std::string verdict_clauses(const std::vector<std::pair<std::string, Summary>>& cases, Sense sense)
{
    std::vector<std::string> clauses;
    for (const Verdict v : {Verdict::above, Verdict::below, Verdict::same, Verdict::undecided}) {
        std::vector<std::string> where;
        for (const auto& [name, s] : cases) {
            if (bench::decide(s) == v) {
                where.push_back(name + " (" + fixed(s.median, ratio_decimals(s)) + "×, " +
                                ratio_range(s) + ")");
            }
        }
        if (where.empty())
            continue;
        clauses.push_back(verdict_words(v, sense) + " at " + join(where));
    }
    return join(clauses, "; ", "; ");
}

// Text made fit for the SVG, by the tour's own escaping: markup escaped and
// anything that is not UTF-8 replaced.
std::string xml(const std::string& s)
{
    return tour::escape(s);
}

// One row of the plot: a ratio's median as a dot, its range as a whisker.
struct Row {
    std::string group;  // drawn as a heading when it changes
    std::string label;
    Summary s;
    Sense sense;
};

struct Panel {
    std::string title;
    std::vector<Row> rows;
};

std::string plot(const std::vector<Panel>& panels)
{
    double lo = 0.95;
    double hi = 1.05;
    for (const Panel& p : panels) {
        for (const Row& r : p.rows) {
            lo = std::min(lo, r.s.min);
            hi = std::max(hi, r.s.max);
        }
    }
    lo /= 1.15;
    hi *= 1.15;
    const double label_w = 300;
    const double plot_w = 560;
    const double right_w = 150;
    const double row_h = 15;
    const double width = label_w + plot_w + right_w;
    const auto x = [&](double v) {
        return label_w + plot_w * (std::log(v) - std::log(lo)) / (std::log(hi) - std::log(lo));
    };
    std::ostringstream body;
    double y = 40;
    body << "<text x='10' y='20' font-weight='bold'>Paired per-round ratios: median (dot) and "
            "range over the rounds (whisker); shaded: 0.95–1.05</text>\n";
    for (const Panel& p : panels) {
        y += 18;
        body << "<text x='10' y='" << y << "' font-weight='bold'>" << xml(p.title) << "</text>\n";
        y += 8;
        const double top = y;
        std::string group;
        std::ostringstream rows;
        for (const Row& r : p.rows) {
            if (r.group != group) {
                group = r.group;
                y += row_h;
                rows << "<text x='10' y='" << y - 3 << "' font-style='italic'>" << xml(group)
                     << "</text>\n";
            }
            y += row_h;
            const double mid = y - row_h / 2;
            const std::string c = colour(bench::decide(r.s), r.sense);
            rows << "<text x='24' y='" << y - 3 << "'>" << xml(r.label) << "</text>\n"
                 << "<line x1='" << x(r.s.min) << "' x2='" << x(r.s.max) << "' y1='" << mid
                 << "' y2='" << mid << "' stroke='" << c << "' stroke-width='2'/>\n"
                 << "<line x1='" << x(r.s.min) << "' x2='" << x(r.s.min) << "' y1='" << mid - 4
                 << "' y2='" << mid + 4 << "' stroke='" << c << "'/>\n"
                 << "<line x1='" << x(r.s.max) << "' x2='" << x(r.s.max) << "' y1='" << mid - 4
                 << "' y2='" << mid + 4 << "' stroke='" << c << "'/>\n"
                 << "<circle cx='" << x(r.s.median) << "' cy='" << mid << "' r='3.5' fill='" << c
                 << "'/>\n"
                 << "<text x='" << label_w + plot_w + 8 << "' y='" << y - 3 << "' fill='" << c
                 << "'>" << ratio(r.s.median) << " " << mark(bench::decide(r.s), r.sense)
                 << "</text>\n";
        }
        const double bottom = y + 4;
        body << "<rect x='" << x(0.95) << "' y='" << top << "' width='" << x(1.05) - x(0.95)
             << "' height='" << bottom - top << "' fill='#e8e8e8'/>\n";
        for (const double t : {0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 50.0}) {
            if (t < lo || t > hi)
                continue;
            body << "<line x1='" << x(t) << "' x2='" << x(t) << "' y1='" << top << "' y2='"
                 << bottom << "' stroke='" << (t == 1.0 ? "#000" : "#ccc") << "'/>\n"
                 << "<text x='" << x(t) << "' y='" << bottom + 12 << "' text-anchor='middle'>" << t
                 << "</text>\n";
        }
        body << rows.str();
        y = bottom + 16;
    }
    std::ostringstream svg;
    svg << "<svg xmlns='http://www.w3.org/2000/svg' width='" << width << "' height='" << y + 10
        << "' font-family='sans-serif' font-size='11'>\n"
        << "<rect width='100%' height='100%' fill='white'/>\n"
        << body.str() << "</svg>\n";
    return svg.str();
}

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

void write(const fs::path& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    out.close();
    if (!out)
        fail("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv)
try {
    if (argc != 4)
        fail("usage: report DATA_DIR MARKDOWN_FILE SVG_FILE");
    const fs::path data = argv[1];
    const fs::path md_path = argv[2];
    const fs::path svg_path = argv[3];
    const json queues = load(data / "queues.json");
    const json handoff = load(data / "handoff.json");
    const json waiting = load(data / "waiting.json");
    const fs::path md_dir = fs::absolute(md_path).parent_path();
    const auto link = [&](const fs::path& p) {
        return fs::relative(fs::absolute(p), md_dir).generic_string();
    };
    // The commands as run, with the checkout's own path left out.
    const std::string root = fs::absolute(data).parent_path().parent_path().string() + "/";
    const auto command = [&](const json& j) {
        std::string c = j["command"];
        for (std::size_t at = c.find(root); at != std::string::npos; at = c.find(root))
            c.erase(at, root.size());
        return c;
    };

    std::ostringstream md;
    const json& m = queues["machine"];
    md << "# Benchmarks\n\n"
       << "How `CircularArray` and the semaphore hand-off of `baton` and `tandem` compare with "
          "what an engineer would otherwise use. This file is written by `bench/report` from "
          "the data the benchmarks recorded ([" +
              link(data / "queues.json") + "](" + link(data / "queues.json") + "), [" +
              link(data / "handoff.json") + "](" + link(data / "handoff.json") + "), [" +
              link(data / "waiting.json") + "](" + link(data / "waiting.json") +
              ")); every figure and every sentence below is rendered from it, so edit the "
              "benchmarks or the renderer, not this file.\n\n";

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
    for (const auto& [name, v] : queues["versions"].items())
        versions.push_back(name + " " + v.get<std::string>());
    if (!versions.empty())
        md << "| libraries | " << join(versions, ", ") << " |\n";
    for (const json* j : {&queues, &handoff, &waiting}) {
        md << "| " << (*j)["benchmark"].get<std::string>() << " | run "
           << (*j)["date"].get<std::string>() << "; load average before "
           << (*j)["load_average_before"].get<std::string>() << ", after "
           << (*j)["load_average_after"].get<std::string>() << " |\n";
    }
    if (queues["smoke"].get<bool>())
        md << "\n**These are the figures of a smoke run: too short to mean anything.**\n";

    md << "\n## To reproduce\n\n```sh\ncmake --workflow --preset bench\n```\n\n"
       << "builds into `build/bench/`, runs the three benchmarks one after the other and then "
          "this renderer. The benchmarks ran as:\n\n```sh\n"
       << command(queues) << "\n"
       << command(handoff) << "\n"
       << command(waiting) << "\n"
       << "```\n\n";

    const json& qplan = queues["plan"];
    const json& hplan = handoff["plan"];
    md << "## How each comparison is measured\n\n"
       << "Every contender of a comparison runs under the same discipline. A pass creates its "
          "threads first and holds them at a start gate; the clock starts when the gate opens "
          "and stops when the last thread is done, so thread creation is never timed. One "
          "warm-up pass of every contender is thrown away. Each round then runs several "
          "passes of every contender, interleaved, in an order rotated from pass to pass, so "
          "that a disturbance of the machine longer than a pass falls on every contender "
          "alike. A contender's figure for a round is read from all its passes in that round; "
          "each peer's figure is divided by the baseline's of the same round, and each cell "
          "gives the median of those paired ratios with their minimum and maximum.\n\n"
       << "A comparison is decided when its range lies wholly above 1, wholly below 1, or "
          "wholly within 0.95–1.05 (\"the same\", marked =); otherwise it is undecided (?). "
          "While any comparison of a row is undecided, the row's rounds are run again with "
          "twice as many passes (more rounds of the same length could only widen a range), "
          "up to "
       << qplan["max_lengthenings"] << " times for the queues and " << hplan["max_lengthenings"]
       << " for the hand-off, and no more once a benchmark has run "
       << plain(qplan["budget_seconds"].get<double>(), 0) << " s (queues) or "
       << plain(hplan["budget_seconds"].get<double>(), 0)
       << " s (hand-off); what is still undecided then is reported so.\n\n"
       << "![The paired ratios of every comparison](" << link(svg_path) << ")\n\n";

    // ---- queues
    std::vector<std::string> peers;
    for (const json& c : queues["groups"][0]["contenders"])
        peers.push_back(c["name"]);
    const std::string base = queues["baseline"];
    md << "## 1. Bounded-buffer throughput\n\n"
       << "Producers push a known series of ints through one queue and consumers take them "
          "out; every pass checks the count, the sum and each producer's order, and ends the "
          "benchmark if any is off. "
       << rounds(qplan["rounds"]) << " of at first " << qplan["passes"]
       << " passes of each queue; the item count of each row is set so that `" << base
       << "`'s pass lasts about " << plain(qplan["target_seconds"].get<double>() * 1000, 0)
       << " ms. Where each thread can have a core of its own, the threads are pinned, the "
          "same for every queue; otherwise they are left to the scheduler (the placement "
          "column). `"
       << base << "` in items per second, every other queue as the ratio of its throughput to `"
       << base << "`'s in the same round (above 1 is faster):\n\n"
       << "| producers/consumers, capacity | placement | items a pass, passes a round | " << base;
    for (std::size_t i = 1; i < peers.size(); i++)
        md << " | " << peers[i];
    md << " |\n|---|---|---:|---:";
    for (std::size_t i = 1; i < peers.size(); i++)
        md << "|---:";
    md << "|\n";
    for (const json& g : queues["groups"]) {
        md << "| " << g["name"].get<std::string>() << " | " << g.value("placement", std::string(""))
           << " | " << g["work"] << ", " << g["passes"]
           << (g.value("budget_spent", false) ? " (time budget spent)" : "") << " | ";
        const json& b = contender(g, base);
        const Summary bs = series(b["values"]);
        md << rate(bs.median) << " (" << rate(bs.min) << "–" << rate(bs.max) << ")";
        for (std::size_t i = 1; i < peers.size(); i++) {
            const Summary s = series(contender(g, peers[i])["ratios"]);
            md << " | " << ratio_cell(s) << " " << mark(bench::decide(s), Sense::higher_is_faster);
        }
        md << " |\n";
    }
    md << "\nCores kept busy while the items passed (the process's CPU time over the pass's "
          "wall time), median and range over the rounds:\n\n"
       << "| producers/consumers, capacity";
    for (const std::string& p : peers)
        md << " | " << p;
    md << " |\n|---";
    for (std::size_t i = 0; i < peers.size(); i++)
        md << "|---:";
    md << "|\n";
    for (const json& g : queues["groups"]) {
        md << "| " << g["name"].get<std::string>();
        for (const std::string& p : peers)
            md << " | " << cell(series(contender(g, p)["cores"]), 2);
        md << " |\n";
    }
    md << "\nThe contenders:\n\n";
    for (const std::string& p : peers)
        md << "- `" << p << "`: " << queues["about"].value(p, std::string("")) << ".\n";
    for (const auto& [name, why] : queues["left_out"].items())
        md << "- left out: `" << name << "`, " << why.get<std::string>() << ".\n";

    // ---- hand-off
    std::vector<std::string> mechanisms;
    const std::string hbase = handoff["baseline"];
    if (!handoff["groups"].empty()) {
        for (const json& c : handoff["groups"][0]["contenders"])
            mechanisms.push_back(c["name"]);
    }
    md << "\n## 2. Hand-off\n\n"
       << "Two threads pass a turn back and forth; each figure is the time of one round trip, "
          "read from all of a mechanism's passes (of about "
       << plain(hplan["target_seconds"].get<double>() * 1000, 0) << " ms each) in a round; "
       << rounds(hplan["rounds"]) << " of at first " << hplan["passes"]
       << " passes of each. Each placement pins the timing thread and its partner "
       << "to the cores it names, chosen from those the process may use. The ratio is to the "
          "futex baseline's round trip in the same round (above 1 is slower).\n\n"
       << "| mechanism";
    for (const json& g : handoff["groups"])
        md << " | " << g["name"].get<std::string>() << ": µs | ratio";
    md << " |\n|---";
    for (std::size_t i = 0; i < handoff["groups"].size(); i++)
        md << "|---:|---:";
    md << "|\n";
    for (const std::string& name : mechanisms) {
        md << "| " << name;
        for (const json& g : handoff["groups"]) {
            const json& c = contender(g, name);
            const Summary r = series(c["ratios"]);
            md << " | " << cell(series(c["values"]), 2) << " | "
               << (name == hbase
                       ? std::string("baseline")
                       : ratio_cell(r) + " " + mark(bench::decide(r), Sense::higher_is_slower));
        }
        md << " |\n";
    }
    md << "\n";
    for (const json& g : handoff["groups"]) {
        md << "On " << g["name"].get<std::string>() << ": " << g["work"] << " round trips a pass, "
           << g["passes"] << " passes a round"
           << (g.value("budget_spent", false) ? " (time budget spent)" : "") << ".\n";
    }
    md << "\n";
    for (const std::string& name : mechanisms)
        md << "- " << name << ": " << handoff["about"].value(name, std::string("")) << ".\n";
    for (const auto& [name, why] : handoff["skipped"].items())
        md << "- not measured: " << name << ", because " << why.get<std::string>() << ".\n";

    // ---- waiting
    const json& wplan = waiting["plan"];
    md << "\n## 3. The cost of waiting\n\n"
       << "A thread blocks in each wait; once the kernel shows it asleep, the releasing thread "
          "reads the waiter's CPU clock (`pthread_getcpuclockid`), holds the wait about "
       << wplan["hold_ms"] << " ms, reads the clock again just before the release, and "
       << "releases it; each release is checked to have passed on what it gave. "
       << rounds(wplan["rounds"])
       << ", in rotated order. The CPU time while blocked is the difference of the two "
          "readings; entering (from the call until asleep, spinning included) and leaving "
          "(from the release until the call returns) are given apart, in CPU time of the "
          "waiter, and the wake-up as wall time. Median and range over the rounds:\n\n"
       << "| wait | CPU while blocked, µs | blocked, ms | entering, CPU µs | leaving, CPU µs | "
          "release to return, µs |\n|---|---:|---:|---:|---:|---:|\n";
    double worst_blocked = 0;
    std::string worst_blocked_name;
    double shortest_hold = 1e300;
    std::vector<std::pair<std::string, Summary>> enters;
    std::vector<std::pair<std::string, Summary>> leaves;
    for (const json& w : waiting["waits"]) {
        const std::string name = w["name"];
        const Summary blocked = series(w["blocked_cpu_us"]);
        const Summary held = series(w["blocked_ms"]);
        md << "| `" << name << "` | " << cell(blocked, 1) << " | " << cell(held, 0) << " | "
           << cell(series(w["enter_cpu_us"]), 1) << " | " << cell(series(w["leave_cpu_us"]), 1)
           << " | " << cell(series(w["wake_us"]), 0) << " |\n";
        if (blocked.max >= worst_blocked) {
            worst_blocked = blocked.max;
            worst_blocked_name = name;
        }
        shortest_hold = std::min(shortest_hold, held.min);
        enters.emplace_back(name, series(w["enter_cpu_us"]));
        leaves.emplace_back(name, series(w["leave_cpu_us"]));
    }
    for (const auto& [name, why] : waiting["left_out"].items())
        md << "\nLeft out: `" << name << "`, " << why.get<std::string>() << ".\n";

    // ---- what every round showed
    md << "\n## What every round showed\n\n"
       << "Each sentence is rendered from the figures above; a comparison whose rounds "
          "disagree is called undecided.\n\n";
    std::vector<std::string> undecided;
    for (std::size_t i = 1; i < peers.size(); i++) {
        std::vector<std::pair<std::string, Summary>> cases;
        for (const json& g : queues["groups"]) {
            const Summary s = series(contender(g, peers[i])["ratios"]);
            cases.emplace_back(g["name"].get<std::string>(), s);
            if (bench::decide(s) == Verdict::undecided)
                undecided.push_back("`" + peers[i] + "` at " + g["name"].get<std::string>());
        }
        md << "- **`" << peers[i] << "`** against `" << base
           << "`'s throughput: " << verdict_clauses(cases, Sense::higher_is_faster) << ".\n";
    }
    // Two peers against each other, paired within each round.
    const auto peer_pair = [&](const std::string& a, const std::string& b,
                               const std::string& lead) {
        std::vector<std::pair<std::string, Summary>> cases;
        for (const json& g : queues["groups"]) {
            if (!has_contender(g, a) || !has_contender(g, b))
                return;
            cases.emplace_back(
                g["name"].get<std::string>(),
                bench::summarise(paired(contender(g, a)["values"], contender(g, b)["values"])));
        }
        md << "- **" << lead << "** (`" << a << "` over `" << b
           << "`, paired in each round): " << verdict_clauses(cases, Sense::higher_is_faster)
           << ".\n";
    };
    peer_pair("ring, notify after unlock", "ring, notify under lock",
              "Notifying after unlocking rather than under the lock");
    peer_pair("std::deque, notify under lock", "ring, notify under lock",
              "A std::deque in place of the ring");
    for (std::size_t i = 1; i < peers.size(); i++) {
        std::vector<double> all;
        for (const json& g : queues["groups"]) {
            const std::vector<double> r =
                paired(contender(g, peers[i])["cores"], contender(g, base)["cores"]);
            all.insert(all.end(), r.begin(), r.end());
        }
        const Summary s = bench::summarise(all);
        if (s.min > 1.0) {
            md << "- **`" << peers[i] << "` kept more cores busy than `" << base
               << "` in every round of every row**: " << ratio(s.min) << " to " << ratio(s.max)
               << " times as many.\n";
        } else if (s.max < 1.0) {
            md << "- **`" << peers[i] << "` kept fewer cores busy than `" << base
               << "` in every round of every row**: " << ratio(s.min) << " to " << ratio(s.max)
               << " times as many.\n";
        }
    }
    for (const json& g : handoff["groups"]) {
        const Summary floor = series(contender(g, hbase)["values"]);
        std::vector<std::string> parts;
        for (const std::string& name : mechanisms) {
            if (name == hbase)
                continue;
            const Summary r = series(contender(g, name)["ratios"]);
            parts.push_back(name + " took " + ratio(r.median) + " times as long (" +
                            ratio_range(r) + "), " +
                            verdict_words(bench::decide(r), Sense::higher_is_slower));
            if (bench::decide(r) == Verdict::undecided)
                undecided.push_back(name + " on " + g["name"].get<std::string>());
        }
        md << "- **Hand-off on " << g["name"].get<std::string>() << "**: the futex baseline's "
           << "round trip took " << plain(floor.median, 2) << " µs (" << plain(floor.min, 2) << "–"
           << plain(floor.max, 2) << "); " << join(parts, "; ", "; ") << ".\n";
    }
    if (!waiting["waits"].empty()) {
        const double share = worst_blocked / (shortest_hold * 1000);
        if (worst_blocked == 0) {
            md << "- **While blocked**, no wait used any CPU at all, in any round, over "
                  "intervals of at least "
               << plain(shortest_hold, 0) << " ms.\n";
        } else {
            md << "- **While blocked**, no wait used more than " << plain(worst_blocked, 1)
               << " µs of CPU in any round (the most: `" << worst_blocked_name
               << "`), over intervals of at least " << plain(shortest_hold, 0) << " ms: "
               << (share < 0.01 ? "none of them kept a core busy while it waited."
                                : "at least one used over 1 % of a core while it waited.")
               << "\n";
        }
        const auto extremes = [](const std::vector<std::pair<std::string, Summary>>& v) {
            auto lo = v.front();
            auto hi = v.front();
            for (const auto& e : v) {
                if (e.second.median < lo.second.median)
                    lo = e;
                if (e.second.median > hi.second.median)
                    hi = e;
            }
            return "from " + plain(lo.second.median, 1) + " µs (`" + lo.first + "`) to " +
                   plain(hi.second.median, 1) + " µs (`" + hi.first + "`)";
        };
        md << "- **Entering and leaving**, in the waiter's CPU time: entering, " << extremes(enters)
           << " of CPU, median; leaving, " << extremes(leaves) << ".\n";
    }
    if (undecided.empty()) {
        md << "- **Every comparison was decided.**\n";
    } else {
        md << "- **Undecided** after as many doublings as the plan and the time budget allowed: "
           << join(undecided) << ".\n";
    }

    // ---- the plot
    std::vector<Panel> panels(2);
    panels[0].title = "Throughput against " + base + "'s (right of 1 is faster)";
    for (const json& g : queues["groups"]) {
        for (std::size_t i = 1; i < peers.size(); i++) {
            panels[0].rows.push_back({g["name"], peers[i], series(contender(g, peers[i])["ratios"]),
                                      Sense::higher_is_faster});
        }
    }
    panels[1].title = "Hand-off round trip against the futex's (right of 1 is slower)";
    for (const json& g : handoff["groups"]) {
        for (const std::string& name : mechanisms) {
            if (name != hbase) {
                panels[1].rows.push_back({g["name"], name, series(contender(g, name)["ratios"]),
                                          Sense::higher_is_slower});
            }
        }
    }
    write(md_path, md.str());
    write(svg_path, plot(panels));
    return 0;
} catch (const std::exception& e) {
    fail(e.what());
}
