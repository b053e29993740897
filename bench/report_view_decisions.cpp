// The view of what the two runs decide: their agreement, the sittings that
// a pass cut short, and the goals and readings of the closing section.
#include "report_format.h"
#include "report_view.h"

#include <sstream>

namespace bench {

json agreement_view(const Tally& t)
{
    const auto n = [](int v) { return std::to_string(v); };
    return {{"queue_agree", n(t.queue_agree)},
            {"queue_cells", n(t.queue_cells)},
            {"old_agree", n(t.old_agree)},
            {"old_cells", n(t.old_cells)},
            {"hand_agree", n(t.hand_agree)},
            {"hand_cells", n(t.hand_cells)},
            {"queue_undecided", n(t.queue_undecided)},
            {"hand_undecided", n(t.hand_undecided)},
            {"differs", !t.differ.empty()},
            {"differ", listed(t.differ)},
            {"flips", n(t.flips)},
            {"old_agree_95", n(t.old_agree_95)},
            {"hand_agree_95", n(t.hand_agree_95)}};
}

namespace {

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// One sitting that ended early: a stall with its stacks, a slow pass, or
// an end the data holds no stacks for (a record from before the watchdog,
// or a stall whose stacks gdb could not take).
json ended_one(const std::string& where, const json& e)
{
    json one = {{"where", where},
                {"sitting", std::to_string(e["sitting"].get<int>())},
                {"said", e["said"]}};
    json out = {{"stall", false}, {"slow", false}, {"unexplained", false}};
    const std::string kind = e.value("kind", std::string());
    const json gdb = e.contains("stacks") ? e["stacks"].value("gdb", json::object()) : json();
    const bool stacks = gdb.is_object() && gdb.value("status", -1) == 0 &&
                        !gdb.value("output", std::string()).empty();
    if (kind == "stall" && stacks) {
        one["threads"] = std::to_string(e["stacks"]["threads"].size());
        one["lines"] = lines_of(gdb["output"]);
        out["stall"] = one;
    } else if (kind == "slow") {
        out["slow"] = one;
    } else {
        out["unexplained"] = one;
    }
    return out;
}

}  // namespace

json ended_view(const Data& d)
{
    const std::pair<const char*, const json*> sets[] = {{"run 1 of the queues", &d.q1},
                                                        {"run 1 of the hand-off", &d.h1},
                                                        {"run 2 of the queues", &d.q2},
                                                        {"run 2 of the hand-off", &d.h2},
                                                        {"the longer passes", &d.longer}};
    json out = json::array();
    for (const auto& [where, data] : sets) {
        for (const json& e : data->value("sittings_ended", json::array()))
            out.push_back(ended_one(where, e));
    }
    return out;
}

namespace {

// The peer of `group` with the highest median ratio in either run.
std::string best_peer(const json& g, const json& g2)
{
    std::string best;
    double best_median = 0;
    for (const std::string& peer : like_for_like) {
        if (!has_contender(g, peer))
            continue;
        const double med =
            std::max(ratios_of(contender(g, peer)).median, ratios_of(contender(g2, peer)).median);
        if (med > best_median) {
            best_median = med;
            best = peer;
        }
    }
    return best;
}

}  // namespace

// The monitor against its best like-for-like peer in each row: met where
// that peer's interval lies at or below the goal in both runs, missed where
// it lies above in both, not decided otherwise.
json goal_view(const Data& d)
{
    const double goal = 1 / 0.9;
    std::vector<json> met;
    std::vector<json> missed;
    std::vector<json> open;
    for (const json& g : d.q1["groups"]) {
        const json& g2 = group_named(d.q2, g["name"]);
        const std::string best = best_peer(g, g2);
        if (best.empty())
            continue;
        const Summary a = ratios_of(contender(g, best));
        const Summary b = ratios_of(contender(g2, best));
        const json row = {{"name", g["name"]},
                          {"cores", row_cores(d.q1, g)},
                          {"peer", best},
                          {"one", interval(a)},
                          {"two", interval(b)}};
        const bool both = a.confident && b.confident;
        if (both && a.high <= goal && b.high <= goal) {
            met.push_back(row);
        } else if (both && a.low > goal && b.low > goal) {
            missed.push_back(row);
        } else {
            open.push_back(row);
        }
    }
    json parts = json::array();
    for (const auto& [verdict, rows] : {std::pair<const char*, std::vector<json>&>{"met", met},
                                        {"missed", missed},
                                        {"not decided", open}}) {
        if (!rows.empty()) {
            parts.push_back(
                {{"sep", parts.empty() ? "" : "; "}, {"verdict", verdict}, {"rows", listed(rows)}});
        }
    }
    return {{"limit", fixed(goal, 3)}, {"like", join(like_for_like)}, {"parts", parts}};
}

// The semaphore hand-off against the futex that sleeps at once, by the same
// rule with 1.2 for the goal, and the futex that polls first beside it.
json handoff_goals_view(const Data& d)
{
    const std::string polls = "futex, polls then sleeps";
    json out = json::array();
    for (const json& g : d.h1["groups"]) {
        if (!has_contender(g, "semaphores"))
            continue;
        const json& g2 = group_named(d.h2, g["name"]);
        const Summary a = ratios_of(contender(g, "semaphores"));
        const Summary b = ratios_of(contender(g2, "semaphores"));
        const bool both = a.confident && b.confident;
        const char* verdict = both && a.high <= 1.2 && b.high <= 1.2 ? "met"
                              : both && a.low > 1.2 && b.low > 1.2   ? "missed"
                                                                     : "not decided";
        json row = {{"name", g["name"]},
                    {"verdict", verdict},
                    {"one", interval(a)},
                    {"two", interval(b)},
                    {"polls", false}};
        if (has_contender(g, polls)) {
            row["polls"] = {{"mechanism", polls},
                            {"one", interval(ratios_of(contender(g, polls)))},
                            {"two", interval(ratios_of(contender(g2, polls)))}};
        }
        out.push_back(row);
    }
    return out;
}

}  // namespace bench
