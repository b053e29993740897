// How a series of per-round figures is summarised and how a comparison is
// decided. The benchmarks print their verdicts with it and the report writes
// them with it: one rule for both, so the report cannot call decided what
// the run did not.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace bench {

// The median of a series with a distribution-free interval for it: the
// order statistics k and n + 1 - k, with k the largest rank at which a
// binomial(n, 1/2) tail stays within half of 1 - confidence, so that the
// interval covers the median of the rounds' distribution with at least that
// confidence. With too few rounds no rank gives it; the interval is then the
// whole range and `confident` is false.
struct Summary {
    double median = 0;
    double min = 0;
    double max = 0;
    double low = 0;   // the interval's lower end
    double high = 0;  // its upper end
    bool confident = false;
    double confidence = 0;  // the level the interval was read at
    std::size_t rank = 0;   // k: the interval is [k-th, (n+1-k)-th]; 0 when none
    std::size_t n = 0;      // the rounds
};

// The confidence of a comparison's interval. The rounds of one sitting are
// not independent draws: they share one process and one stretch of the
// machine's load, which a rerun does not, so the level is set far above the
// usual 95 %, to leave room for what the rank interval does not see. It is
// not a guarantee that a rerun agrees: the report counts how often the two
// runs did, at this level and at 95 %. Below 11 rounds no rank reaches it.
constexpr double verdict_confidence = 0.999;

inline double binomial_half(std::size_t n, std::size_t i)
{
    return std::exp(
        std::lgamma(static_cast<double>(n) + 1) - std::lgamma(static_cast<double>(i) + 1) -
        std::lgamma(static_cast<double>(n - i) + 1) - static_cast<double>(n) * std::log(2.0));
}

// The largest k with P(X <= k - 1) <= (1 - confidence) / 2 for
// X ~ binomial(n, 1/2); 0 when none.
inline std::size_t rank_for(std::size_t n, double confidence)
{
    double tail = 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; i++) {
        tail += binomial_half(n, i);
        if (tail > (1 - confidence) / 2)
            break;
        k = i + 1;
    }
    return k;
}

inline Summary summarise(std::vector<double> v, double confidence = 0.95)
{
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    const std::size_t k = rank_for(n, confidence);
    if (k == 0)
        return {median, v.front(), v.back(), v.front(), v.back(), false, confidence, 0, n};
    return {median, v.front(), v.back(), v[k - 1], v[n - k], true, confidence, k, n};
}

// A comparison's paired ratios as a run decides them: the median and the
// interval over every round of every sitting.
inline Summary summarise_ratios(const std::vector<double>& ratios)
{
    return summarise(ratios, verdict_confidence);
}

// A ratio of a peer to its baseline, one a round, both measured in the same
// round. Above or below only when the whole interval lies outside the band
// around 1; the same when it lies inside the band; undecided otherwise, and
// whenever there were too few rounds (or sittings) for the interval's
// confidence.
enum class Verdict { above, below, same, undecided };

constexpr double same_low = 0.95;
constexpr double same_high = 1.05;

inline Verdict decide(const Summary& ratio)
{
    if (!ratio.confident)
        return Verdict::undecided;
    if (ratio.low > same_high)
        return Verdict::above;
    if (ratio.high < same_low)
        return Verdict::below;
    if (ratio.low >= same_low && ratio.high <= same_high)
        return Verdict::same;
    return Verdict::undecided;
}

}  // namespace bench
