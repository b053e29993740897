// How the report writes its figures and verdicts: the same number of
// decimals wherever a figure appears, and one word, mark and colour for
// each verdict in the prose, the tables and the plot.
#pragma once

#include "summary.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace bench {

std::string fixed(double v, int decimals);

// A ratio: three decimals near 1, where the rule's edges (0.95, 1, 1.05)
// lie, four below 0.1, where two would leave one significant figure, and
// two elsewhere.
std::string ratio(double v);

// "median [low–high]", all three to the decimals the finest of them needs.
std::string interval(const Summary& s);

// Three significant figures, in k or M.
std::string rate(double v);

// "median (min–max)".
std::string range_cell(const Summary& s, int decimals);

// The verdict as a reader of the table should take it: for throughput
// above 1 is faster, for a round-trip time above 1 is slower.
enum class Sense { higher_is_faster, higher_is_slower };

// How a verdict shows: its word, its mark in a table cell, its colour in
// the plot. A cell whose two runs disagree has a look of its own.
struct Look {
    const char* word;
    const char* mark;
    const char* colour;
};

Look look(Verdict v, Sense sense);

extern const Look disagree_look;

// A comparison's two runs: each run's summary, and the verdict that both
// give, if they give the same.
struct Cell {
    Summary one;
    Summary two;
    bool agree() const { return decide(one) == decide(two); }
    // Decided in both runs, and differently.
    bool flip() const
    {
        return !agree() && decide(one) != Verdict::undecided && decide(two) != Verdict::undecided;
    }
    Look shown(Sense sense) const { return agree() ? look(decide(one), sense) : disagree_look; }
};

// "a, b and c".
std::string join(const std::vector<std::string>& parts, const std::string& between = ", ",
                 const std::string& last = " and ");

// The elements of a list for the template, each with "sep": nothing before
// the first, ", " before the next ones and " and " before the last.
nlohmann::json listed(std::vector<nlohmann::json> items);

// "8-11", "11 and 10", "core 11": the cores as a reader names them.
std::string cores_named(std::vector<int> cores);

}  // namespace bench
