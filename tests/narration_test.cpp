// The guarantee checks on line streams made by hand, each kept or broken in
// one way, and on streams recorded from real runs. Streams are written one
// letter a line: > the prompt, P a producer's line, C a consumer's, f the
// stop, S the start, D the start's return, x a torn line.
#include "narration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using narration::Problem;
using narration::Signal;
using namespace std::chrono_literals;

std::vector<std::string> stream(std::string_view letters)
{
    static const std::map<char, std::string_view> line = {{'>', narration::prompt},
                                                          {'P', narration::prod},
                                                          {'C', narration::cons},
                                                          {'f', narration::fermo},
                                                          {'S', narration::start_cmd},
                                                          {'D', narration::start_done},
                                                          {'x', "PROD: insCONS: extracting!"}};
    std::vector<std::string> lines;
    for (const char c : letters)
        lines.emplace_back(line.at(c));
    return lines;
}

using narration::Broken;

// What a check must find: nothing, or a fault of this kind.
using Finds = std::optional<Broken>;
constexpr Finds kept = std::nullopt;

void expect_finds(const Problem& p, const Finds& finds)
{
    ASSERT_EQ(p.has_value(), finds.has_value()) << (p ? p->text : "nothing found");
    if (p) {
        EXPECT_EQ(narration::name(p->kind), narration::name(*finds)) << p->text;
    }
}

struct Case {
    const char* name;
    Problem (*check)(const std::vector<std::string>&);
    const char* letters;
    Finds finds;
};

void PrintTo(const Case& c, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << c.name << " '" << c.letters << "'";
}

class Conveyor : public testing::TestWithParam<Case> {};

TEST_P(Conveyor, CheckFindsWhatBreaksAndOnlyThat)
{
    const Case& c = GetParam();
    expect_finds(c.check(stream(c.letters)), c.finds);
}

// Recorded from conveyor, its pauses shortened, sent "s" and then "b" while
// items were held.
constexpr const char* recorded = ">PPPPCCPPPPCPPCCPPCCPPCCPfCPCCSCCDPPPPCCPPPPCC";

INSTANTIATE_TEST_SUITE_P(
    Streams, Conveyor,
    testing::Values(Case{"BoundKeptByRecordedRun", narration::capacity_bound, recorded, kept},
                    // Four sleeping producers, five slots: nine lines before any extract.
                    Case{"BoundKeptAtNine", narration::capacity_bound, ">PPPPPPPPP", kept},
                    Case{"BoundBrokenAtTen", narration::capacity_bound, ">PPPPPPPPPP",
                         Broken::over_capacity},
                    Case{"BoundBrokenLater", narration::capacity_bound, ">PPPPPPPPPCPPCPPP",
                         Broken::over_capacity},
                    Case{"DrainKeptByRecordedRun", narration::drained_before_start, recorded, kept},
                    // Seven PROD lines at the stop: three items in; three CONS after it.
                    Case{"DrainKept", narration::drained_before_start, ">PPPPPPPfSCCCD", kept},
                    Case{"DrainBrokenByOneHeldItem", narration::drained_before_start,
                         ">PPPPPPPfSCCD", Broken::start_before_drained},
                    Case{"StartOnARunningBufferNeedsNoDrain", narration::drained_before_start,
                         ">PPPPPPSD", kept},
                    Case{"LinesWholeInRecordedRun", narration::whole_lines, recorded, kept},
                    Case{"TornLine", narration::whole_lines, ">PPxP", Broken::torn_line},
                    Case{"PromptRepeated", narration::whole_lines, ">PP>C", Broken::torn_line},
                    Case{"PromptMissing", narration::whole_lines, "PPPP", Broken::torn_line},
                    Case{"NoOutput", narration::whole_lines, "", Broken::torn_line}),
    [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

struct Order {
    const char* name;
    Signal signal;
    std::vector<std::string_view> lines;
    Finds finds;
};

void PrintTo(const Order& o, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << o.name;
}

class Semaphores : public testing::TestWithParam<Order> {};

TEST_P(Semaphores, OrderCheckFindsWhatBreaksAndOnlyThat)
{
    const Order& o = GetParam();
    expect_finds(narration::semaphore_order(
                     o.signal, std::vector<std::string>(o.lines.begin(), o.lines.end())),
                 o.finds);
}

using narration::a_after;
using narration::a_before;
using narration::b_after;
using narration::b_before;

INSTANTIATE_TEST_SUITE_P(
    Streams, Semaphores,
    testing::Values(
        // Recorded from baton and tandem as they run.
        Order{"BatonRecorded", Signal::one_way, {a_before, b_before, b_after, a_after}, kept},
        Order{"TandemRecorded", Signal::rendezvous, {b_before, a_before, b_after, a_after}, kept},
        // baton promises nothing of B's after-line, nor of A's before-line.
        Order{"BatonBAheadOfA", Signal::one_way, {b_before, b_after, a_before, a_after}, kept},
        Order{"BatonAPassedEarly",
              Signal::one_way,
              {a_before, a_after, b_before, b_after},
              Broken::semaphore_order},
        Order{"TandemAPassedEarly",
              Signal::rendezvous,
              {b_before, a_after, a_before, b_after},
              Broken::semaphore_order},
        Order{"TandemBPassedEarly",
              Signal::rendezvous,
              {b_before, b_after, a_before, a_after},
              Broken::semaphore_order},
        // A one-way signal is no rendezvous: B goes on before A arrives.
        Order{"OneWayIsNoRendezvous",
              Signal::rendezvous,
              {b_before, b_after, a_before, a_after},
              Broken::semaphore_order},
        Order{
            "LineMissing", Signal::one_way, {a_before, b_before, b_after}, Broken::semaphore_lines},
        Order{"LineTwice",
              Signal::one_way,
              {a_before, b_before, b_after, a_after, a_after},
              Broken::semaphore_lines}),
    [](const testing::TestParamInfo<Order>& i) { return i.param.name; });

using Clock = std::chrono::steady_clock;

// Four clients, each given the offsets of its two lines from a common start.
std::vector<std::vector<narration::Stamped>>
clients(const std::vector<std::pair<Clock::duration, Clock::duration>>& times)
{
    const Clock::time_point t0{};
    std::vector<std::vector<narration::Stamped>> all;
    all.reserve(times.size());
    for (const auto& [before, after] : times) {
        all.push_back({{t0 + before, std::string(narration::client_before)},
                       {t0 + after, std::string(narration::client_after)}});
    }
    return all;
}

TEST(Barrier, OrderKeptWhenEveryClientPassesAfterTheLastArrival)
{
    EXPECT_EQ(narration::barrier_order(
                  narration::server_lines(),
                  clients({{0ms, 1801ms}, {600ms, 1800ms}, {1200ms, 1800ms}, {1800ms, 1800ms}})),
              std::nullopt);
}

// Every kind has a name of its own, by which a mistake names it.
TEST(Kinds, EachHasANameOfItsOwnThatNamesItBack)
{
    std::set<std::string_view> seen;
    for (int k = 0; k <= static_cast<int>(Broken::barrier_passed_early); k++) {
        const auto kind = static_cast<Broken>(k);
        const std::string_view name = narration::name(kind);
        EXPECT_FALSE(name.empty()) << k;
        EXPECT_FALSE(narration::meaning(kind).empty()) << name;
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_EQ(narration::broken_named(name), kind) << name;
    }
    EXPECT_EQ(narration::broken_named("no_such_kind"), std::nullopt);
}

TEST(Barrier, OrderBrokenByAnyEarlyPassOrWrongServerLines)
{
    const auto on_time =
        clients({{0ms, 1801ms}, {600ms, 1800ms}, {1200ms, 1800ms}, {1800ms, 1800ms}});
    // The first client through while the fourth has not arrived.
    expect_finds(narration::barrier_order(
                     narration::server_lines(),
                     clients({{0ms, 1000ms}, {600ms, 1800ms}, {1200ms, 1800ms}, {1800ms, 1800ms}})),
                 Broken::barrier_passed_early);
    // Releases before the fourth arrival.
    auto early_release = narration::server_lines(3, 1);
    early_release.push_back(narration::received(3));
    expect_finds(narration::barrier_order(early_release, on_time), Broken::server_lines);
    // Three clients, or a client without its after-line.
    expect_finds(
        narration::barrier_order(narration::server_lines(), {on_time.begin(), on_time.begin() + 3}),
        Broken::client_lines);
    auto cut = on_time;
    cut[2].pop_back();
    expect_finds(narration::barrier_order(narration::server_lines(), cut), Broken::client_lines);
}

}  // namespace
