// The benchmarks' verdict rule: the ranks of the distribution-free interval
// for a median, and how an interval against the band around 1 decides.
#include "summary.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

// The ranks from the binomial(n, 1/2) tails, worked out by hand: at 95 %
// the tail may hold 2.5 %, at 99.9 % 0.05 %.
TEST(Summary, TheIntervalsRankKeepsTheBinomialTailWithinTheConfidence)
{
    struct Case {
        std::size_t n;
        double confidence;
        std::size_t k;
    };
    const Case cases[] = {
        {5, 0.95, 0},    // 1/32 = 3.1 %: no rank
        {6, 0.95, 1},    // 1/64 = 1.6 %, then 7/64 = 11 %
        {12, 0.95, 3},   // 79/4096 = 1.9 %, then 299/4096 = 7.3 %
        {20, 0.95, 6},   // 2.07 %, then 5.77 %
        {10, 0.999, 0},  // 1/1024 = 0.098 %: no rank
        {11, 0.999, 1},  // 1/2048 = 0.049 %, then 12/2048
        {24, 0.999, 4},  // 0.014 %, then 0.077 %
    };
    for (const Case& c : cases)
        EXPECT_EQ(bench::rank_for(c.n, c.confidence), c.k) << c.n << " at " << c.confidence;
}

TEST(Summary, TooFewRoundsForTheLevelDecideNothing)
{
    const std::vector<double> ten(10, 1.5);
    EXPECT_FALSE(bench::summarise_ratios(ten).confident);
    EXPECT_EQ(bench::decide(bench::summarise_ratios(ten)), bench::Verdict::undecided);
    const std::vector<double> eleven(11, 1.5);
    EXPECT_EQ(bench::decide(bench::summarise_ratios(eleven)), bench::Verdict::above);
}

TEST(Summary, AVerdictNeedsTheWholeIntervalOnOneSideOfTheBand)
{
    struct Case {
        double low;
        double high;
        bench::Verdict verdict;
    };
    const Case cases[] = {
        {1.06, 1.30, bench::Verdict::above},      {0.70, 0.94, bench::Verdict::below},
        {0.96, 1.04, bench::Verdict::same},       {0.95, 1.05, bench::Verdict::same},
        {1.04, 1.30, bench::Verdict::undecided},  {0.90, 1.10, bench::Verdict::undecided},
        {0.70, 0.951, bench::Verdict::undecided},
    };
    for (const Case& c : cases) {
        bench::Summary s;
        s.low = c.low;
        s.high = c.high;
        s.median = (c.low + c.high) / 2;
        s.confident = true;
        EXPECT_EQ(bench::decide(s), c.verdict) << c.low << " to " << c.high;
    }
}

}  // namespace
