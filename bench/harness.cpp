/*
 * Runs a comparison and turns its passes into JSON and printed lines. run_paired makes a warm-up
 * pass of each contender, then the timed rounds, then, if the plan asks, a pass that counts futex
 * calls; contender_json reduces the timed passes to per-round figures and ratios. The printed
 * lines are computed from that JSON alone, so print_verdicts can print a whole run's data the same
 * way. The first contender is the baseline throughout, so order matters in both the vector and the
 * JSON.
 */
#include "bench.h"

#include <algorithm>
#include <cstdio>

namespace bench {

// Raised by run_paired around the counted passes only, and lowered again so that the next row's
// timed passes run without the counter.
bool counting_futex = false;

json plan_json(const Plan& p, double pass_seconds, const Limits& limits)
{
    return {{"min_rounds", p.min_rounds},
            {"max_rounds", p.max_rounds},
            {"row_budget_seconds", p.row_budget_seconds},
            {"target_seconds", pass_seconds},
            {"deadline_seconds", limits.deadline.count()},
            {"stall_seconds", limits.stall.count()}};
}

const char* verdict_mark(Verdict v)
{
    switch (v) {
    case Verdict::above:
        return "above";
    case Verdict::below:
        return "below";
    case Verdict::same:
        return "same";
    case Verdict::undecided:
        break;
    }
    return "undecided";
}

namespace {

// Needs at least one round in c, whose lists must already exist. The baseline's ratios are its
// figures divided by themselves, so its line carries no verdict.
void print_line(const std::string& group, const json& c, bool baseline)
{
    const Summary ratio = summarise_ratios(c["ratios"].get<std::vector<double>>());
    std::printf("%-36s %-40s %12.4g  ratio %.3f [%.3f-%.3f] %s\n", group.c_str(),
                c["name"].get<std::string>().c_str(),
                summarise(c["values"].get<std::vector<double>>()).median, ratio.median, ratio.low,
                ratio.high, baseline ? "" : verdict_mark(decide(ratio)));
}

// The timed rounds: every contender once a round, in rotated order.
std::vector<std::vector<Pass>> timed_rounds(const std::vector<Contender>& contenders, long work,
                                            const Plan& plan, int& rounds)
{
    const std::size_t n = contenders.size();
    std::vector<std::vector<Pass>> passes(n);
    const auto begun = std::chrono::steady_clock::now();
    rounds = 0;
    // The budget is checked only between rounds, so a round once begun is finished and every
    // contender ends with the same number of passes. With a budget of 0, exactly min_rounds rounds
    // run.
    while (rounds < plan.min_rounds ||
           (rounds < plan.max_rounds && seconds_since(begun) < plan.row_budget_seconds)) {
        for (std::size_t i = 0; i < n; i++) {
            // With three contenders, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0. Results are
            // filed under k, not i, so passes[k][r] is contender k's pass in round r whatever the
            // order.
            const std::size_t k = (static_cast<std::size_t>(rounds) + i) % n;
            passes[k].push_back(contenders[k].pass(work));
        }
        rounds++;
    }
    return passes;
}

// One contender's rounds as JSON, each a round's figures, and its ratios
// to the baseline's rounds.
json contender_json(const std::string& name, const std::vector<Pass>& passes,
                    const std::vector<Pass>& baseline, double units, const Plan& plan)
{
    const auto value = [&](const Pass& t) {
        // 1000 units in 0.5 s give 2000 per second; 2000 units in 0.04 s give 20 microseconds
        // each. A ratio above 1 therefore means faster under the first figure and slower under the
        // second. Units must not be zero.
        return plan.figure == Figure::per_second ? units / t.seconds : t.seconds * 1e6 / units;
    };
    json c = {{"name", name}};
    std::vector<double> ratios;
    for (std::size_t r = 0; r < passes.size(); r++) {
        const Pass& p = passes[r];
        c["values"].push_back(value(p));
        c["pass_seconds"].push_back(p.seconds);
        // Average cores kept busy: 2 s of CPU time within 0.5 s of wall time is 4.
        c["cores"].push_back(p.cpu_seconds / p.seconds);
        c["voluntary_per_unit"].push_back(static_cast<double>(p.voluntary) / units);
        c["involuntary_per_unit"].push_back(static_cast<double>(p.involuntary) / units);
        // Figures left at -1 are omitted, so a missing key means not measured, while a 0 is a real
        // count.
        if (p.signals >= 0)
            c["signals_per_unit"].push_back(static_cast<double>(p.signals) / units);
        if (p.user_seconds >= 0) {
            c["user_per_unit"].push_back(p.user_seconds / units);
            c["system_per_unit"].push_back(p.system_seconds / units);
        }
        if (p.capacity_read_back >= 0)
            c["capacity_read_back"].push_back(p.capacity_read_back);
        // Pairs by round index, which relies on the baseline having a pass for every round r.
        ratios.push_back(value(p) / value(baseline[r]));
    }
    c["ratios"] = ratios;
    return c;
}

}  // namespace

json run_paired(const std::string& group, const std::vector<Contender>& contenders, long work,
                const Plan& plan)
{
    const std::size_t n = contenders.size();
    for (const Contender& c : contenders)
        (void)c.pass(work);  // warm-up
    const auto begun = std::chrono::steady_clock::now();
    int rounds = 0;
    const std::vector<std::vector<Pass>> passes = timed_rounds(contenders, work, plan, rounds);
    const double seconds = seconds_since(begun);
    // The futex calls are counted in one pass of every contender after the
    // timed rounds, a pass whose time counts for nothing: the kernel's
    // counter slows every futex call it counts, and would charge the
    // contenders that make more of them for the counting.
    std::vector<Pass> counted(n);
    if (plan.counts_futex) {
        counting_futex = true;
        for (std::size_t k = 0; k < n; k++)
            counted[k] = contenders[k].pass(work);
        counting_futex = false;
    }
    const auto units = static_cast<double>(work);
    json out = {{"name", group},
                {"work", work},
                {"rounds", rounds},
                {"seconds", seconds},
                {"contenders", json::array()}};
    for (std::size_t k = 0; k < n; k++) {
        json c = contender_json(contenders[k].name, passes[k], passes[0], units, plan);
        // Without a counted pass, counted[k] keeps its default of -1 and both keys stay out.
        if (counted[k].futex_calls >= 0) {
            c["futex_calls_per_unit"] = {static_cast<double>(counted[k].futex_calls) / units};
            c["futex_wakes_per_unit"] = {static_cast<double>(counted[k].futex_wakes) / units};
        }
        print_line(group, c, k == 0);
        out["contenders"].push_back(c);
    }
    std::printf("%s: %d rounds in %.1f s\n", group.c_str(), rounds, seconds);
    std::fflush(stdout);
    return out;
}

int sittings_of(const Options& o, int full_run)
{
    if (o.sittings > 0)
        return o.sittings;
    return o.smoke ? 1 : full_run;
}

Plan sitting_plan(Plan whole, int sittings)
{
    if (sittings <= 1)
        return whole;
    // A plan of 12 to 400 rounds and 30 s over six sittings becomes 2 to 67 rounds and 5 s each.
    // Round counts are rounded up, so the sittings together never allow fewer than the whole plan,
    // and the minimum stays at 2 or more.
    whole.row_budget_seconds /= sittings;
    whole.min_rounds = std::max(2, (whole.min_rounds + sittings - 1) / sittings);
    whole.max_rounds = std::max(whole.min_rounds, (whole.max_rounds + sittings - 1) / sittings);
    return whole;
}

void print_verdicts(const json& out)
{
    for (const json& g : out["groups"]) {
        bool first = true;
        for (const json& c : g["contenders"]) {
            print_line(g["name"].get<std::string>(), c, first);
            first = false;
        }
        // Each group must hold a list of sittings, which run_paired does not write itself.
        std::printf("%s: %d rounds in %.1f s over %zu sittings\n",
                    g["name"].get<std::string>().c_str(), g["rounds"].get<int>(),
                    g["seconds"].get<double>(), g["sittings"].size());
    }
    std::fflush(stdout);
}

}  // namespace bench
