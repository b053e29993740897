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
// binomial(n, 1/2) tail stays within 2.5 %, so that the interval covers the
// median of the rounds' distribution with at least 95 % confidence. It is
// where the median of a rerun of as many rounds should fall. Below six
// rounds no rank gives that confidence; the interval is then the whole
// range and `confident` is false.
struct Summary {
    double median = 0;
    double min = 0;
    double max = 0;
    double low = 0;   // the interval's lower end
    double high = 0;  // its upper end
    bool confident = false;
};

// The largest k with P(X <= k - 1) <= 0.025 for X ~ binomial(n, 1/2); 0 when
// none.
inline std::size_t rank_for_95(std::size_t n)
{
    double tail = 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; i++) {
        const double log_p =
            std::lgamma(static_cast<double>(n) + 1) - std::lgamma(static_cast<double>(i) + 1) -
            std::lgamma(static_cast<double>(n - i) + 1) - static_cast<double>(n) * std::log(2.0);
        tail += std::exp(log_p);
        if (tail > 0.025)
            break;
        k = i + 1;
    }
    return k;
}

// The confidence with which summarise()'s interval over n figures covers
// their distribution's median: 1 - 2 P(X <= k - 1); 0 when no rank gives it.
inline double coverage(std::size_t n)
{
    const std::size_t k = rank_for_95(n);
    double tail = 0;
    for (std::size_t i = 0; i < k; i++) {
        tail += std::exp(
            std::lgamma(static_cast<double>(n) + 1) - std::lgamma(static_cast<double>(i) + 1) -
            std::lgamma(static_cast<double>(n - i) + 1) - static_cast<double>(n) * std::log(2.0));
    }
    return k == 0 ? 0 : 1 - 2 * tail;
}

inline Summary summarise(std::vector<double> v)
{
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    const std::size_t k = rank_for_95(n);
    if (k == 0)
        return {median, v.front(), v.back(), v.front(), v.back(), false};
    return {median, v.front(), v.back(), v[k - 1], v[n - k], true};
}

// A series taken in sittings, sitting[i] the one that took v[i]: the
// median over every round, and the interval of summarise() over the
// sittings' own medians. The variation that matters lies between processes
// and moments of the run, not between the rounds of one sitting, so the
// interval covers the median of a sitting's median (with six sittings, their
// range does so with 96.9 % confidence), which is what a rerun should show.
// Min and max stay those of all rounds.
inline Summary summarise_sittings(const std::vector<double>& v, const std::vector<int>& sitting)
{
    Summary all = summarise(v);
    std::vector<int> ids = sitting;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<double> medians;
    for (const int id : ids) {
        std::vector<double> one;
        for (std::size_t i = 0; i < v.size() && i < sitting.size(); i++) {
            if (sitting[i] == id)
                one.push_back(v[i]);
        }
        medians.push_back(summarise(one).median);
    }
    const Summary m = summarise(medians);
    all.low = m.low;
    all.high = m.high;
    all.confident = m.confident;
    return all;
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
