/*
 * Turns figures, verdicts and lists into the text and colours that the report shows. Ratios and
 * their intervals take their decimals from one rule, and look is where a single run's verdict gets
 * its word, mark and colour, so tables and plot cannot drift apart.
 */
#include "report_format.h"

#include <algorithm>
#include <cstdio>

namespace bench {

std::string fixed(double v, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

namespace {

bool near_one(double v)
{
    // The bounds lie just outside 0.95 and 1.05, so that those edges themselves get three
    // decimals.
    return v > 0.94 && v < 1.06;
}

int decimals_for(double v)
{
    return v < 0.1 ? 4 : near_one(v) ? 3 : 2;
}

}  // namespace

std::string ratio(double v)
{
    return fixed(v, decimals_for(v));
}

std::string interval(const Summary& s)
{
    // With a median of 1.2, a low of 1.04 and a high of 1.3, the low needs three decimals and all
    // follow: "1.200 [1.040–1.300]".
    const int d = std::max({decimals_for(s.median), decimals_for(s.low), decimals_for(s.high)});
    return fixed(s.median, d) + " [" + fixed(s.low, d) + "–" + fixed(s.high, d) + "]";
}

std::string rate(double v)
{
    if (v >= 1e6)
        return fixed(v / 1e6, v >= 1e7 ? 1 : 2) + " M";
    // The decimals shrink as the figure grows: 12340 becomes "12.3 k" and 123400 becomes "123 k".
    if (v >= 1e3)
        return fixed(v / 1e3, v >= 1e5 ? 0 : 1) + " k";
    return fixed(v, 0);
}

std::string range_cell(const Summary& s, int decimals)
{
    return fixed(s.median, decimals) + " (" + fixed(s.min, decimals) + "–" +
           fixed(s.max, decimals) + ")";
}

Look look(Verdict v, Sense sense)
{
    if (v == Verdict::same)
        return {"the same (within 0.95–1.05)", "=", "#555555"};
    if (v == Verdict::undecided)
        return {"undecided", "?", "#d08000"};
    // Above is faster when higher is faster, and below is faster when higher is slower; equal
    // answers to both tests cover the two cases.
    const bool faster = (v == Verdict::above) == (sense == Sense::higher_is_faster);
    return faster ? Look{"faster", "faster", "#1a8a4a"} : Look{"slower", "slower", "#c03030"};
}

const Look disagree_look = {"the runs disagree", "runs disagree", "#8a2be2"};

std::string join(const std::vector<std::string>& parts, const std::string& between,
                 const std::string& last)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); i++) {
        // With two parts the second is already the last, giving "a and b" without a comma.
        if (i > 0)
            out += i + 1 == parts.size() ? last : between;
        out += parts[i];
    }
    return out;
}

nlohmann::json listed(std::vector<nlohmann::json> items)
{
    for (std::size_t i = 0; i < items.size(); i++)
        items[i]["sep"] = i == 0 ? "" : i + 1 == items.size() ? " and " : ", ";
    return items;
}

std::string cores_named(std::vector<int> cores)
{
    // Sorting comes first: unique drops only adjacent duplicates, and the test for a run compares
    // neighbours.
    std::sort(cores.begin(), cores.end());
    cores.erase(std::unique(cores.begin(), cores.end()), cores.end());
    if (cores.size() == 1)
        return "core " + std::to_string(cores[0]);
    // A dash needs at least three cores; 10 and 11 are written "cores 10 and 11".
    bool consecutive = cores.size() > 2;
    for (std::size_t i = 1; i < cores.size(); i++)
        consecutive = consecutive && cores[i] == cores[i - 1] + 1;
    if (consecutive)
        return "cores " + std::to_string(cores.front()) + "–" + std::to_string(cores.back());
    std::vector<std::string> names;
    names.reserve(cores.size());
    for (const int c : cores)
        names.push_back(std::to_string(c));
    return "cores " + join(names);
}

}  // namespace bench
