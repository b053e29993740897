// How a series of per-round figures is summarised and how a comparison is
// decided. The benchmarks use it to know when to lengthen their rounds, and
// the report uses it to write its verdicts: one rule for both, so the
// report cannot call decided what the run did not.
#pragma once

#include <algorithm>
#include <vector>

namespace bench {

struct Summary {
    double median = 0;
    double min = 0;
    double max = 0;
};

inline Summary summarise(std::vector<double> v)
{
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

// A ratio of a peer to its baseline, one a round, both measured in the same
// round. Decided only when every round agrees: all above 1, all below 1, or
// all within 5 % of 1.
enum class Verdict { above, below, same, undecided };

constexpr double same_low = 0.95;
constexpr double same_high = 1.05;

inline Verdict decide(const Summary& ratio)
{
    if (ratio.min > 1.0)
        return Verdict::above;
    if (ratio.max < 1.0)
        return Verdict::below;
    if (ratio.min >= same_low && ratio.max <= same_high)
        return Verdict::same;
    return Verdict::undecided;
}

}  // namespace bench
