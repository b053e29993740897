// The view of the report's tables: the queues, the hand-off, the waits and
// the longer passes, each row with the figures of both runs.
#include "report_format.h"
#include "report_view.h"

#include <cmath>

namespace bench {

namespace {

// A pass's length in ms, to three significant figures or so.
std::string ms(double seconds)
{
    const double v = seconds * 1000;
    // The decimals shrink as the value grows: 250 gets none, 12.34 one and 1.234 two.
    return fixed(v, v >= 100 ? 0 : v >= 10 ? 1 : 2);
}

// What a row's heading says of one run: its rounds, sittings and time, and
// the baseline's median pass.
json run_heading(const json& g, const std::string& base)
{
    // Only a run merged from sittings has this key in its rows; for others the text stays empty
    // and the heading leaves it out.
    const std::string sittings =
        g.contains("sittings") ? " in " + std::to_string(g["sittings"].size()) + " sittings" : "";
    return {{"rounds", std::to_string(g["rounds"].get<int>())},
            {"sittings", sittings},
            {"seconds", fixed(g["seconds"].get<double>(), 0)},
            {"base_pass", ms(series(contender(g, base)["pass_seconds"]).median)}};
}

// Pinning is tested first and settles the wording. An unpinned row is put down to the --free
// option if its recorded placement names it, and otherwise to a shortage of cores.
std::string placement(const json& benchmark, const json& g)
{
    const std::string cores = row_cores(benchmark, g);
    if (group_pinned(g))
        return "Pinned, one thread a core, on " + cores;
    const bool asked = g.value("placement", std::string()).find("--free") != std::string::npos;
    return "Left to the scheduler on " + cores +
           (asked ? " (--free)" : ", since there are fewer cores than threads");
}

// The pair a pinned row of two threads ran on, or nothing.
std::string pair_of(const json& benchmark, const json& g)
{
    // The row must be both pinned and on exactly two cores; an unpinned row has no fixed pair to
    // name, so it gives an empty string.
    return group_pinned(g) && group_cores(benchmark, g).size() == 2 ? row_cores(benchmark, g) : "";
}

// A cell of both runs: counted into the tally and drawn in the panel.
void count_cell(const Cell& c, bool queue, bool old, const json& a, const json& b, Tally& t)
{
    (queue ? t.queue_cells : t.hand_cells)++;
    (queue ? t.queue_agree : t.hand_agree) += c.agree() ? 1 : 0;
    (queue ? t.queue_undecided : t.hand_undecided) +=
        c.agree() && decide(c.one) == Verdict::undecided ? 1 : 0;
    // The same two series are judged again at 95 %, so that the report can set the agreement at
    // the usual level beside that at the stricter one.
    const bool agree_95 = Cell{ratios_at_95(a), ratios_at_95(b)}.agree();
    // The old counters leave out the queue named by `counted`, for which queue_line passes false;
    // the general queue counters above include it.
    if (queue && old) {
        t.old_cells++;
        t.old_agree += c.agree() ? 1 : 0;
        t.old_agree_95 += agree_95 ? 1 : 0;
    }
    if (!queue)
        t.hand_agree_95 += agree_95 ? 1 : 0;
    // Flips are counted for queues and hand-offs together, unlike the counters above, which are
    // kept apart.
    t.flips += c.flip() ? 1 : 0;
}

// Both runs must have the figure, since the median is taken over the two runs' values together;
// with one side lacking it the cell is a dash.
std::string counted_cell(const json& a, const json& b, const std::string& key)
{
    if (!a.contains(key) || !b.contains(key))
        return "–";
    return fixed(pooled(a, b, key).median, 3);
}

// The baseline has no ratio to itself worth judging, so it shows its absolute rates and touches
// neither tally nor panel. Every other queue shows its ratio interval for each run, and adds one
// cell to the tally and one row to the panel, so a second call for the same line would count it
// twice.
json queue_line(const json& g, const json& g2, const std::string& peer, const std::string& base,
                Tally& tally, Panel& panel)
{
    const json& a = contender(g, peer);
    const json& b = contender(g2, peer);
    json line = {{"queue", peer == base ? "**" + peer + "**" : "`" + peer + "`"}};
    if (peer == base) {
        line["run1"] = rate(series(a["values"]).median) + " items/s";
        line["run2"] = rate(series(b["values"]).median) + " items/s";
        line["verdict"] = "baseline";
    } else {
        const Cell c{ratios_of(a), ratios_of(b)};
        line["run1"] = interval(c.one) + " " + look(decide(c.one), Sense::higher_is_faster).mark;
        line["run2"] = interval(c.two) + " " + look(decide(c.two), Sense::higher_is_faster).mark;
        line["verdict"] = std::string("**") + c.shown(Sense::higher_is_faster).mark + "**";
        count_cell(c, true, peer != counted, a, b, tally);
        // Disagreement covers more than a flip: the names gathered here are those of cells whose
        // runs do not agree, matching queue_cells less queue_agree.
        if (!c.agree())
            tally.differ.push_back({{"name", peer}, {"row", g["name"]}});
        panel.rows.push_back({g["name"], peer, c, Sense::higher_is_faster});
    }
    line["voluntary"] = fixed(pooled(a, b, "voluntary_per_unit").median, 3);
    line["involuntary"] = fixed(pooled(a, b, "involuntary_per_unit").median, 3);
    line["signals"] = a.contains("signals_per_unit")
                          ? fixed(pooled(a, b, "signals_per_unit").median, 3)
                          : std::string(peer == base ? "2 by its code, not counted" : "–");
    line["futex_calls"] = counted_cell(a, b, "futex_calls_per_unit");
    line["futex_wakes"] = counted_cell(a, b, "futex_wakes_per_unit");
    line["busy"] = fixed(pooled(a, b, "cores").median, 2);
    return line;
}

// The capacity a contender's queue reported in every pass of both runs,
// "a" or "a to b"; nothing where it was not asked.
std::string read_back(const Data& d, const std::string& name)
{
    // Values from all rows of both runs go into one list, so a single differing pass is enough to
    // turn "1024" into "1000 to 1024". Rows without the queue, and contenders without the key, add
    // nothing.
    std::vector<double> all;
    for (const json* q : {&d.q1, &d.q2}) {
        for (const json& g : (*q)["groups"]) {
            if (!has_contender(g, name))
                continue;
            for (const json& v : contender(g, name).value("capacity_read_back", json::array()))
                all.push_back(v.get<double>());
        }
    }
    if (all.empty())
        return "";
    // Only the smallest and largest values are used, so the level summarise works at plays no part
    // here.
    const Summary s = summarise(all);
    return s.min == s.max ? fixed(s.min, 0) : fixed(s.min, 0) + " to " + fixed(s.max, 0);
}

json queue_contenders(const Data& d, const std::vector<std::string>& peers)
{
    json about = json::array();
    for (const std::string& p : peers) {
        about.push_back({{"name", p},
                         {"about", d.q1["about"].value(p, std::string(""))},
                         {"read_back", read_back(d, p)}});
    }
    return about;
}

json named_reasons(const json& reasons)
{
    // Turns an object of name and reason into a list of pairs, in the order the object yields its
    // keys; an empty object gives an empty list.
    json out = json::array();
    for (const auto& [name, why] : reasons.items())
        out.push_back({{"name", name}, {"why", why}});
    return out;
}

// The counter's own cost, where the run measured it with the counter on.
json counter_cost(const Data& d)
{
    // The contains test has to come first: d is const, and indexing a const json object by a key
    // it lacks is undefined.
    if (!d.q1.contains("futex_call_ns") || !d.q1["futex_call_ns"].value("counter_on", false))
        return false;
    const json& f = d.q1["futex_call_ns"];
    return {{"on", fixed(f["wake_nobody_counted"].get<double>(), 0)},
            {"off", fixed(f["wake_nobody"].get<double>(), 0)}};
}

}  // namespace

// Besides building the view this fills the tally and the panel through queue_line. It has to run
// before longer_view is given the same tally, and once only, as the counters add up.
json queues_view(const Data& d, Tally& tally, Panel& panel)
{
    // The first row of run 1 sets the queues and their order for the whole table; each of them is
    // then looked up in every row of both runs.
    std::vector<std::string> peers;
    for (const json& c : d.q1["groups"][0]["contenders"])
        peers.push_back(c["name"]);
    const std::string base = d.q1["baseline"];
    json rows = json::array();
    for (const json& g : d.q1["groups"]) {
        // Rows of the two runs are paired by name and not by position, so their order may differ
        // between the runs.
        const json& g2 = group_named(d.q2, g["name"]);
        json row = {{"name", g["name"]},
                    {"placement", placement(d.q1, g)},
                    {"work", std::to_string(g["work"].get<long>())},
                    {"run1", run_heading(g, base)},
                    {"run2", run_heading(g2, base)},
                    {"pair", pair_of(d.q1, g)},
                    {"cores", row_cores(d.q1, g)},
                    {"lines", json::array()}};
        for (const std::string& peer : peers)
            row["lines"].push_back(queue_line(g, g2, peer, base, tally, panel));
        rows.push_back(row);
    }
    return {{"baseline", base},
            {"counted", counted},
            {"rows", rows},
            {"about", queue_contenders(d, peers)},
            {"left_out", named_reasons(d.q1["left_out"])},
            {"counter", counter_cost(d)}};
}

namespace {

// The counterpart of queue_line for round trips. The values are times, so the sense is reversed: a
// ratio above the band is marked as slower, not faster. Medians are shown for every mechanism, the
// baseline included.
json handoff_line(const json& g, const json& g2, const std::string& mech, const std::string& base,
                  Tally& tally, Panel& panel)
{
    const json& a = contender(g, mech);
    const json& b = contender(g2, mech);
    json line = {{"mechanism", mech},
                 {"us1", fixed(series(a["values"]).median, 2)},
                 {"us2", fixed(series(b["values"]).median, 2)},
                 {"voluntary", fixed(pooled(a, b, "voluntary_per_unit").median, 2)}};
    if (mech == base) {
        // Returning here keeps the baseline out of the tally, the list of differing cells and the
        // panel.
        line["ratio1"] = line["ratio2"] = line["verdict"] = "baseline";
        return line;
    }
    const Cell c{ratios_of(a), ratios_of(b)};
    line["ratio1"] = interval(c.one) + " " + look(decide(c.one), Sense::higher_is_slower).mark;
    line["ratio2"] = interval(c.two) + " " + look(decide(c.two), Sense::higher_is_slower).mark;
    line["verdict"] = std::string("**") + c.shown(Sense::higher_is_slower).mark + "**";
    // The first false selects the hand-off counters; the second has no effect for them, since
    // `old` is read for queues alone.
    count_cell(c, false, false, a, b, tally);
    if (!c.agree())
        tally.differ.push_back({{"name", mech}, {"row", g["name"]}});
    panel.rows.push_back({g["name"], mech, c, Sense::higher_is_slower});
    return line;
}

// The contenders whose median round trip was below the baseline's, in
// either run: the baseline is one by design, not the measured floor.
json below_baseline(const json& g, const json& g2, const std::string& base)
{
    std::vector<json> below;
    for (const json& c : g["contenders"]) {
        const std::string name = c["name"];
        if (name == base)
            continue;
        // The baseline's ratios come from the contender itself in each run; the second run's
        // partner is found by name.
        const Summary runs[] = {ratios_of(c), ratios_of(contender(g2, name))};
        for (int r = 0; r < 2; r++) {
            // Only the median counts here, not the interval, so a contender can be listed although
            // its verdict is undecided or the same. A median of 0.97 in run 2 alone gives one
            // entry, with run 2; exactly 1 gives none.
            if (runs[r].median < 1)
                below.push_back({{"name", name}, {"run", r + 1}, {"ratio", ratio(runs[r].median)}});
        }
    }
    return listed(below);
}

}  // namespace

// Works as queues_view does, on the hand-off runs, and adds to the same kinds of counters and
// panel. Here the contenders are taken row by row, not from the first row for all.
json handoff_view(const Data& d, Tally& tally, Panel& panel)
{
    const std::string base = d.h1["baseline"];
    json rows = json::array();
    for (const json& g : d.h1["groups"]) {
        const json& g2 = group_named(d.h2, g["name"]);
        json row = {{"name", g["name"]},
                    {"work", std::to_string(g["work"].get<long>())},
                    {"run1", run_heading(g, base)},
                    {"run2", run_heading(g2, base)},
                    {"pair", row_cores(d.h1, g)},
                    {"cores", row_cores(d.h1, g)},
                    {"below", below_baseline(g, g2, base)},
                    {"lines", json::array()}};
        row["has_below"] = !row["below"].empty();
        for (const json& c : g["contenders"])
            row["lines"].push_back(handoff_line(g, g2, c["name"], base, tally, panel));
        rows.push_back(row);
    }
    json about = json::array();
    // Without this test an empty list of groups would be indexed at 0; with it the descriptions
    // just stay empty.
    if (!d.h1["groups"].empty()) {
        for (const json& c : d.h1["groups"][0]["contenders"])
            about.push_back({{"name", c["name"]}, {"about", d.h1["about"].value(c["name"], "")}});
    }
    // Data without a "skipped" key is read as having skipped nothing.
    return {{"baseline", base},
            {"rows", rows},
            {"about", about},
            {"skipped", named_reasons(d.h1.value("skipped", json::object()))}};
}

namespace {

// The CPU the waits used while blocked, over both runs: the spinning
// control's, which must show, and the most that any other wait used.
void waiting_findings(const Data& d, json& out)
{
    double worst = 0;
    std::string worst_name;
    // A value no real wait reaches; if it is still there after the loop, the control was the only
    // wait and nothing can be said of the others.
    double shortest = 1e300;
    out["control"] = false;
    for (const json& w : d.w1["waits"]) {
        const json& other = wait_named(d.w2, w["name"]);
        const Summary blocked = pooled(w, other, "blocked_cpu_us");
        const Summary held = pooled(w, other, "blocked_ms");
        if (w.value("control", false)) {
            // Microseconds become milliseconds here: 48000 is shown as 48.0. The control then
            // leaves the loop, so its CPU time cannot become the worst.
            out["control"] = {{"min", fixed(blocked.min / 1000, 1)},
                              {"max", fixed(blocked.max / 1000, 1)},
                              {"held", fixed(held.min, 0)}};
            continue;
        }
        // With >= a wait that used nothing still replaces the starting 0, and among equals the
        // last one gives the name.
        if (blocked.max >= worst) {
            worst = blocked.max;
            worst_name = w["name"];
        }
        // The shortest time any of these waits was held bounds the finding: what is said of them
        // holds for at least that long.
        shortest = std::min(shortest, held.min);
    }
    const bool any = !d.w1["waits"].empty() && shortest < 1e300;
    // At most one of "none" and "worst" is set. A largest figure of exactly 0 sets "none", one of
    // 3.2 sets "worst", and with no wait besides the control both are false.
    out["none"] = any && worst == 0 ? json{{"shortest", fixed(shortest, 0)}} : json(false);
    out["worst"] = any && worst > 0 ? json{{"most", fixed(worst, 1)},
                                           {"name", worst_name},
                                           {"shortest", fixed(shortest, 0)}}
                                    : json(false);
}

}  // namespace

json waiting_view(const Data& d)
{
    json lines = json::array();
    for (const json& w : d.w1["waits"]) {
        const json& other = wait_named(d.w2, w["name"]);
        // Each cell covers the two runs together: the values of both go into one series before its
        // range is written.
        const auto both = [&](const char* key, int decimals) {
            return range_cell(pooled(w, other, key), decimals);
        };
        lines.push_back({{"name", w["name"]},
                         {"blocked_cpu", both("blocked_cpu_us", 1)},
                         {"blocked", both("blocked_ms", 0)},
                         {"entering", both("enter_cpu_us", 1)},
                         {"leaving", both("leave_cpu_us", 1)},
                         {"wake", both("wake_us", 0)}});
    }
    json out = {{"hold_ms", std::to_string(d.w1["plan"]["hold_ms"].get<int>())},
                {"rounds", std::to_string(d.w1["plan"]["rounds"].get<int>())},
                {"lines", lines},
                {"left_out", named_reasons(d.w1.value("left_out", json::object()))}};
    // Adds its keys to the finished object, so it has to come after out is built.
    waiting_findings(d, out);
    return out;
}

}  // namespace bench
