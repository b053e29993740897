// The view of the longer passes: the queues once more with the baseline's
// pass three times as long, set beside run 1, and what their rounds let
// them tell.
#include "report_format.h"
#include "report_view.h"

namespace bench {

namespace {

// How far a row's interval reaches into its rounds at the verdict's level.
std::string reach(const Summary& s)
{
    // Rank 0 means that no pair of ranks reached the level; the summary is then not confident and
    // decide() calls it undecided whatever its ends are.
    if (s.rank == 0)
        return "too few for the level, so undecided";
    if (s.rank == 1)
        return "its interval the whole range of its rounds";
    // The interval runs from the k-th lowest to the k-th highest value, so k - 1 rounds lie
    // outside it at each end. At the 99.9 % level 20 rounds give rank 3, and the text says 2 and
    // 2.
    const std::string out = std::to_string(s.rank - 1);
    return "its interval leaves out its " + out + " lowest and its " + out + " highest rounds";
}

struct Counts {
    int compared = 0;
    int same = 0;
    int flips = 0;
};

// g1 is the row of run 1 and c the contender of the longer pass; the partner in g1 is found by
// name. Each call adds one comparison to n, so it must run once per line shown.
json longer_line(const json& g1, const json& c, Counts& n)
{
    const Summary a = ratios_of(contender(g1, c["name"]));
    const Summary b = ratios_of(c);
    const Verdict va = decide(a);
    const Verdict vb = decide(b);
    const bool flip = Cell{a, b}.flip();
    n.compared++;
    n.flips += flip ? 1 : 0;
    n.same += va == vb ? 1 : 0;
    return {{"name", g1["name"]},
            {"queue", c["name"]},
            {"short", interval(a) + " " + look(va, Sense::higher_is_faster).mark},
            {"long", interval(b) + " " + look(vb, Sense::higher_is_faster).mark},
            {"change", flip       ? "**decided otherwise**"
                       : va == vb ? ""
                                  : "one undecided"}};
}

}  // namespace

// Returns plain false when there is no longer pass. The tally must already hold the queues'
// counts, which queues_view fills, because runs_differ and runs_cells are read from it.
json longer_view(const Data& d, const Tally& tally)
{
    if (!d.have_longer)
        return false;
    const std::string base = d.q1["baseline"];
    json lines = json::array();
    json ranks = json::array();
    json throughput = json::array();
    Counts n;
    for (const json& g : d.longer["groups"]) {
        const json& g1 = group_named(d.q1, g["name"]);
        for (const json& c : g["contenders"]) {
            if (c["name"] != base)
                lines.push_back(longer_line(g1, c, n));
        }
        // A rank follows from the number of values and the level alone, not from the values, so
        // the baseline's series can stand for the row.
        ranks.push_back({{"name", g["name"]},
                         {"rounds", std::to_string(g["rounds"].get<int>())},
                         {"reach", reach(ratios_of(contender(g, base)))}});
        throughput.push_back({{"name", g["name"]},
                              {"short", rate(series(contender(g1, base)["values"]).median)},
                              {"long", rate(series(contender(g, base)["values"]).median)}});
    }
    // one_undecided is what remains after the other two counts: 12 compared with 9 the same and 1
    // flip leave 2.
    return {{"short_ms", fixed(d.q1["plan"]["target_seconds"].get<double>() * 1000, 0)},
            {"long_ms", fixed(d.longer["plan"]["target_seconds"].get<double>() * 1000, 0)},
            {"lines", lines},
            {"compared", std::to_string(n.compared)},
            {"same", std::to_string(n.same)},
            {"flips", std::to_string(n.flips)},
            {"one_undecided", std::to_string(n.compared - n.same - n.flips)},
            {"runs_differ", std::to_string(tally.queue_cells - tally.queue_agree)},
            {"runs_cells", std::to_string(tally.queue_cells)},
            {"ranks", ranks},
            {"baseline", base},
            {"throughput", throughput}};
}

}  // namespace bench
