// The view of what the counts say: the counted variant and Boost against
// the monitor in every row, and Boost's lead at the large capacity set
// against the futex calls it spares, priced as an estimate.
#include "report_format.h"
#include "report_view.h"

#include <functional>

namespace bench {

namespace {

// Whether the counted variant's median per item of `key`, in both runs,
// stands to the figure `of` each run gives as `holds` says.
bool in_both(const json& g1, const json& g2, const char* key,
             const std::function<bool(double, const json&)>& holds)
{
    return holds(series(contender(g1, counted)[key]).median, g1) &&
           holds(series(contender(g2, counted)[key]).median, g2);
}

// What the counts say of the counted variant against the monitor in one
// row, in the two cases the data can decide: faster in both runs, with
// fewer context switches per item (by more than the band of the same) and
// fewer signals than the monitor's two an item in each; or slower in both
// runs, with more context switches per item in each.
void counted_reading(const json& g1, const json& g2, const std::string& base, json& row)
{
    const Verdict v1 = decide(ratios_of(contender(g1, counted)));
    const Verdict v2 = decide(ratios_of(contender(g2, counted)));
    const auto base_vol = [&](const json& g) {
        return series(contender(g, base)["voluntary_per_unit"]).median;
    };
    const bool fewer_switches = in_both(g1, g2, "voluntary_per_unit", [&](double v, const json& g) {
        return v < base_vol(g) * same_low;
    });
    const bool more_switches = in_both(g1, g2, "voluntary_per_unit", [&](double v, const json& g) {
        return v > base_vol(g) * same_high;
    });
    const bool fewer_signals =
        in_both(g1, g2, "signals_per_unit", [](double v, const json&) { return v < 2; });
    row["faster"] = v1 == v2 && v1 == Verdict::above && fewer_switches && fewer_signals;
    row["slower"] = v1 == v2 && v1 == Verdict::below && more_switches;
}

// The futex calls per item of the contenders named, where the kernel
// counted them in both runs.
json futex_calls_of(const json& g1, const json& g2, const std::vector<std::string>& names)
{
    std::vector<std::string> figures;
    for (const std::string& n : names) {
        const json& a = contender(g1, n);
        const json& b = contender(g2, n);
        if (!a.contains("futex_calls_per_unit") || !b.contains("futex_calls_per_unit"))
            return false;
        figures.push_back(fixed(pooled(a, b, "futex_calls_per_unit").median, 3));
    }
    return {{"calls_base", figures[0]}, {"calls_counted", figures[1]}, {"calls_boost", figures[2]}};
}

}  // namespace

json counting_view(const Data& d)
{
    const std::string base = d.q1["baseline"];
    json out = json::array();
    for (const json& g : d.q1["groups"]) {
        if (!has_contender(g, counted) || !has_contender(g, boost_queue))
            continue;
        const json& g2 = group_named(d.q2, g["name"]);
        const auto both = [&](const std::string& peer, const char* key) {
            return fixed(pooled(contender(g, peer), contender(g2, peer), key).median, 3);
        };
        json row = {{"name", g["name"]},
                    {"cores", row_cores(d.q1, g)},
                    {"base_vol", both(base, "voluntary_per_unit")},
                    {"counted_vol", both(counted, "voluntary_per_unit")},
                    {"counted_signals", both(counted, "signals_per_unit")},
                    {"boost_vol", both(boost_queue, "voluntary_per_unit")},
                    {"futex", futex_calls_of(g, g2, {base, counted, boost_queue})},
                    {"counted1", interval(ratios_of(contender(g, counted)))},
                    {"counted2", interval(ratios_of(contender(g2, counted)))},
                    {"boost1", interval(ratios_of(contender(g, boost_queue)))},
                    {"boost2", interval(ratios_of(contender(g2, boost_queue)))}};
        counted_reading(g, g2, base, row);
        out.push_back(row);
    }
    return out;
}

namespace {

// How a peer's count per item stands against the baseline's, sitting by
// sitting over both runs: "fewer" or "more" only when it is so in every
// sitting, else how many sittings had it fewer.
std::string count_against(const json& p1, const json& p2, const json& b1, const json& b2,
                          const std::string& key)
{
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

// The median over the given contenders' rounds of `key`.
double median_of(const std::vector<const json*>& cs, const std::string& key)
{
    std::vector<double> all;
    for (const json* c : cs) {
        for (const json& v : c->value(key, json::array()))
            all.push_back(v.get<double>());
    }
    return summarise(all).median;
}

// The median of the futex calls per item that are not wakes: the waits,
// on a mutex or a condition variable.
double waits(const std::vector<const json*>& cs)
{
    std::vector<double> all;
    for (const json* c : cs) {
        const std::vector<double> calls = (*c)["futex_calls_per_unit"].get<std::vector<double>>();
        const std::vector<double> wakes = (*c)["futex_wakes_per_unit"].get<std::vector<double>>();
        for (std::size_t i = 0; i < calls.size() && i < wakes.size(); i++)
            all.push_back(calls[i] - wakes[i]);
    }
    return summarise(all).median;
}

// The median CPU time per item of the rounds, in ns: the process's CPU time
// over the pass (its threads', and the timing thread's, which sleeps) over
// the items of the pass.
double cpu_ns_per_item(const std::vector<const json*>& cs, double items)
{
    std::vector<double> all;
    for (const json* c : cs) {
        const std::vector<double> cores = (*c)["cores"].get<std::vector<double>>();
        const std::vector<double> wall = (*c)["pass_seconds"].get<std::vector<double>>();
        for (std::size_t i = 0; i < cores.size() && i < wall.size(); i++)
            all.push_back(cores[i] * wall[i] / items * 1e9);
    }
    return summarise(all).median;
}

// The futex calls the peer spared, priced at one call that does not sleep
// (wake: a wake with nobody to wake; wait: a wait whose word had changed),
// as a share of the CPU time per item it saved; "none saved" where it saved
// none.
struct Estimate {
    double fewer_wakes;
    double fewer_waits;
    double spared;  // ns per item
    double saved;   // ns per item
    std::string share() const
    {
        return saved > 0 ? fixed(spared / saved * 100, 0) + " %" : "none saved";
    }
};

Estimate estimate(const std::vector<const json*>& base, const std::vector<const json*>& peer,
                  double wake, double wait, double items)
{
    Estimate e{};
    e.fewer_wakes =
        median_of(base, "futex_wakes_per_unit") - median_of(peer, "futex_wakes_per_unit");
    e.fewer_waits = waits(base) - waits(peer);
    e.spared = e.fewer_wakes * wake + e.fewer_waits * wait;
    e.saved = cpu_ns_per_item(base, items) - cpu_ns_per_item(peer, items);
    return e;
}

// The spared futex calls against the CPU time saved, over both runs and in
// each run alone; false where the runs did not measure both.
json futex_share(const Data& d, const json& b1, const json& b2, const json& p1, const json& p2,
                 double items)
{
    if (!d.q1.contains("futex_call_ns") || !d.q2.contains("futex_call_ns") ||
        !b1.contains("user_per_unit") || !p1.contains("user_per_unit"))
        return false;
    const json& f1 = d.q1["futex_call_ns"];
    const json& f2 = d.q2["futex_call_ns"];
    const double wake1 = f1["wake_nobody"];
    const double wake2 = f2["wake_nobody"];
    const double wait1 = f1["wait_changed"];
    const double wait2 = f2["wait_changed"];
    const Estimate both =
        estimate({&b1, &b2}, {&p1, &p2}, (wake1 + wake2) / 2, (wait1 + wait2) / 2, items);
    const Estimate one = estimate({&b1}, {&p1}, wake1, wait1, items);
    const Estimate two = estimate({&b2}, {&p2}, wake2, wait2, items);
    const auto ns = [&](const std::vector<const json*>& cs, const char* key) {
        return fixed(median_of(cs, key) * 1e9, 0);
    };
    return {{"base_cpu", fixed(cpu_ns_per_item({&b1, &b2}, items), 0)},
            {"base_user", ns({&b1, &b2}, "user_per_unit")},
            {"base_kernel", ns({&b1, &b2}, "system_per_unit")},
            {"peer_cpu", fixed(cpu_ns_per_item({&p1, &p2}, items), 0)},
            {"peer_user", ns({&p1, &p2}, "user_per_unit")},
            {"peer_kernel", ns({&p1, &p2}, "system_per_unit")},
            {"wake1", fixed(wake1, 0)},
            {"wake2", fixed(wake2, 0)},
            {"wait1", fixed(wait1, 0)},
            {"wait2", fixed(wait2, 0)},
            {"fewer_wakes", fixed(both.fewer_wakes, 3)},
            {"fewer_waits", fixed(both.fewer_waits, 3)},
            {"spared", fixed(both.spared, 0)},
            {"saved_some", both.saved > 0},
            {"saved_ns", fixed(both.saved, 0)},
            {"share_pooled", both.share()},
            {"share_run1", one.share()},
            {"share_run2", two.share()}};
}

// The counts per item that the lead is read from, with how each stands
// sitting by sitting.
json lead_counts(const json& b1, const json& b2, const json& p1, const json& p2)
{
    struct Count {
        const char* key;
        const char* what;
        int decimals;
    };
    const Count counts[] = {{"futex_calls_per_unit", "futex calls", 3},
                            {"futex_wakes_per_unit", "futex wake calls", 3},
                            {"voluntary_per_unit", "voluntary context switches", 3},
                            {"involuntary_per_unit", "involuntary context switches", 4}};
    json out = json::array();
    for (const Count& c : counts) {
        out.push_back({{"sep", out.empty() ? "" : "; "},
                       {"what", c.what},
                       {"base", fixed(pooled(b1, b2, c.key).median, c.decimals)},
                       {"peer", fixed(pooled(p1, p2, c.key).median, c.decimals)},
                       {"sittings", count_against(p1, p2, b1, b2, c.key)}});
    }
    return out;
}

}  // namespace

// Boost's lead over the monitor at the large capacity, read from the counts
// beside the throughput, for each configuration, with whether it leads.
json boost_lead_view(const Data& d)
{
    const std::string base = d.q1["baseline"];
    json out = json::array();
    for (const json& g : d.q1["groups"]) {
        if (g.value("capacity", 0) != 1024 || !has_contender(g, boost_queue))
            continue;
        const json& g2 = group_named(d.q2, g["name"]);
        const json& b1 = contender(g, base);
        const json& b2 = contender(g2, base);
        const json& p1 = contender(g, boost_queue);
        const json& p2 = contender(g2, boost_queue);
        const Summary r1 = ratios_of(p1);
        const Summary r2 = ratios_of(p2);
        const bool counted_here =
            b1.contains("futex_calls_per_unit") && p1.contains("futex_calls_per_unit") &&
            b2.contains("futex_calls_per_unit") && p2.contains("futex_calls_per_unit");
        json row = {{"name", g["name"]},
                    {"cores", row_cores(d.q1, g)},
                    {"one", interval(r1)},
                    {"mark1", look(decide(r1), Sense::higher_is_faster).mark},
                    {"two", interval(r2)},
                    {"mark2", look(decide(r2), Sense::higher_is_faster).mark},
                    {"leads", decide(r1) == Verdict::above && decide(r2) == Verdict::above},
                    {"counted", counted_here},
                    {"share", false}};
        if (counted_here) {
            row["counts"] = lead_counts(b1, b2, p1, p2);
            row["base_busy"] = fixed(pooled(b1, b2, "cores").median, 2);
            row["peer_busy"] = fixed(pooled(p1, p2, "cores").median, 2);
            row["base_waits"] = fixed(waits({&b1, &b2}), 3);
            row["peer_waits"] = fixed(waits({&p1, &p2}), 3);
            row["base_vol"] = fixed(pooled(b1, b2, "voluntary_per_unit").median, 3);
            row["peer_vol"] = fixed(pooled(p1, p2, "voluntary_per_unit").median, 3);
            row["share"] = futex_share(d, b1, b2, p1, p2, g["work"].get<double>());
        }
        out.push_back(row);
    }
    return out;
}

}  // namespace bench
