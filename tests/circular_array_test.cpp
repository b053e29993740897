// CircularArray driven by real threads. A blocked call is shown blocked by
// checking that it has not returned after a while, then releasing it and
// checking, with a deadline, that it returns.
#include "circular_array.h"
#include "pending.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

using std::chrono::milliseconds;

// Long enough for a wrongly woken thread to get through on a loaded machine;
// a blocked call is checked only for this long before it is released.
constexpr milliseconds blocked_for(300);
// How long a released call may take to return.
constexpr milliseconds returns_in(5000);

int take(CircularArray& ca)
{
    int value = -1;
    ca.extract(value);
    return value;
}

TEST(CircularArray, FullBufferHoldsTheSixthInsertAndOneExtractLetsExactlyOneThrough)
{
    CircularArray ca(5);
    for (int i = 0; i < 5; i++) {
        Pending insert([&, i] { ca.insert(i); });
        ASSERT_TRUE(insert.returns_within(returns_in))
            << "insert " << i << " into a buffer with room";
    }
    Pending sixth([&] { ca.insert(5); });
    Pending seventh([&] { ca.insert(6); });
    ASSERT_TRUE(sixth.still_blocked_after(blocked_for));
    ASSERT_TRUE(seventh.still_blocked_after(milliseconds(0)));

    EXPECT_EQ(take(ca), 0);
    // One slot freed: exactly one of the two held producers goes on.
    ASSERT_TRUE(runner::poll_until([&] { return sixth.done() || seventh.done(); },
                                   std::chrono::steady_clock::now() + returns_in))
        << "a freed slot let no producer through";
    std::this_thread::sleep_for(blocked_for);
    EXPECT_NE(sixth.done(), seventh.done()) << "one freed slot let both producers through";

    EXPECT_EQ(take(ca), 1);
    EXPECT_TRUE(sixth.returns_within(returns_in));
    EXPECT_TRUE(seventh.returns_within(returns_in));
    std::vector<int> rest;
    rest.reserve(5);
    for (int i = 0; i < 5; i++)
        rest.push_back(take(ca));
    EXPECT_EQ(std::vector<int>(rest.begin(), rest.begin() + 3), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(rest[3] + rest[4], 5 + 6);
}

class EmptyBuffer : public testing::TestWithParam<bool> {};

TEST_P(EmptyBuffer, HoldsExtractUntilAnInsert)
{
    const bool stopped = GetParam();
    CircularArray ca(5);
    if (stopped)
        ca.stop();
    int value = -1;
    Pending extract([&] { ca.extract(value); });
    ASSERT_TRUE(extract.still_blocked_after(blocked_for));
    if (stopped) {
        // The stop holds the insert back too; start() on an empty buffer
        // returns at once and lets it in.
        Pending insert([&] { ca.insert(42); });
        ASSERT_TRUE(insert.still_blocked_after(blocked_for));
        ASSERT_TRUE(extract.still_blocked_after(milliseconds(0)));
        Pending start([&] { ca.start(); });
        ASSERT_TRUE(start.returns_within(returns_in));
        ASSERT_TRUE(insert.returns_within(returns_in));
    } else {
        ca.insert(42);
    }
    ASSERT_TRUE(extract.returns_within(returns_in));
    EXPECT_EQ(value, 42);
}

INSTANTIATE_TEST_SUITE_P(RunningOrStopped, EmptyBuffer, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? "Stopped" : "Running";
                         });

class Order : public testing::TestWithParam<int> {};

// Items leave in insertion order while in and out go round the ring several
// times, with the buffer filled to every level on the way.
TEST_P(Order, ItemsLeaveInInsertionOrderAcrossTheWrapAround)
{
    const int size = GetParam();
    CircularArray ca(size);
    int next_in = 0;
    int next_out = 0;
    for (int round = 0; round < 3; round++) {
        for (int fill = 1; fill <= size; fill++) {
            for (int i = 0; i < fill; i++)
                ca.insert(next_in++);
            for (int i = 0; i < fill; i++)
                ASSERT_EQ(take(ca), next_out++) << "capacity " << size << ", fill " << fill;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Capacities, Order, testing::Values(1, 2, 5, 7));

TEST(CircularArray, StopWithItemsHeldDrainsThenStartLetsEveryHeldProducerGo)
{
    CircularArray ca(5);
    for (int i = 0; i < 3; i++)
        ca.insert(i);
    ca.stop();
    Pending first([&] { ca.insert(10); });
    Pending second([&] { ca.insert(11); });
    ASSERT_TRUE(first.still_blocked_after(blocked_for))
        << "a stopped buffer with room let a producer in";
    ASSERT_TRUE(second.still_blocked_after(milliseconds(0)));

    Pending start([&] { ca.start(); });
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(start.still_blocked_after(blocked_for))
            << "start returned with " << 3 - i << " items still held";
        ASSERT_FALSE(first.done() || second.done()) << "a producer entered a stopped buffer";
        EXPECT_EQ(take(ca), i) << "consumers drain a stopped buffer in order";
    }
    ASSERT_TRUE(start.returns_within(returns_in)) << "the last extract did not release start";
    EXPECT_TRUE(first.returns_within(returns_in)) << "start left a held producer waiting";
    EXPECT_TRUE(second.returns_within(returns_in)) << "start left a held producer waiting";
    const int a = take(ca);
    const int b = take(ca);
    EXPECT_EQ(a + b, 21);
}

// Every thread waiting in start() for the drain must return once the
// buffer is empty, not only the one the last extract happens to wake.
TEST(CircularArray, TwoStartsOnAStoppedBufferBothReturnAfterTheDrain)
{
    CircularArray ca(5);
    for (int i = 0; i < 2; i++)
        ca.insert(i);
    ca.stop();
    Pending first([&] { ca.start(); });
    Pending second([&] { ca.start(); });
    ASSERT_TRUE(first.still_blocked_after(blocked_for));
    ASSERT_TRUE(second.still_blocked_after(milliseconds(0)));
    EXPECT_EQ(take(ca), 0);
    ASSERT_TRUE(first.still_blocked_after(blocked_for)) << "start returned with an item held";
    ASSERT_TRUE(second.still_blocked_after(milliseconds(0))) << "start returned with an item held";
    EXPECT_EQ(take(ca), 1);
    EXPECT_TRUE(first.returns_within(returns_in)) << "the drain left a start waiting";
    EXPECT_TRUE(second.returns_within(returns_in)) << "the drain left a start waiting";
    Pending insert([&] { ca.insert(2); });
    EXPECT_TRUE(insert.returns_within(returns_in)) << "the starts did not clear the stop";
}

TEST(CircularArray, StopOnAnEmptyBufferThenStartReturnsAtOnce)
{
    CircularArray ca(5);
    ca.stop();
    Pending start([&] { ca.start(); });
    ASSERT_TRUE(start.returns_within(returns_in));
    Pending insert([&] { ca.insert(1); });
    EXPECT_TRUE(insert.returns_within(returns_in)) << "start did not clear the stop";
}

// start() wakes every producer; on a full, running buffer each must find it
// still full and wait again rather than write over the oldest item.
TEST(CircularArray, StartOnARunningFullBufferSendsWokenProducersBackToWait)
{
    CircularArray ca(5);
    for (int i = 0; i < 5; i++)
        ca.insert(i);
    Pending first([&] { ca.insert(5); });
    Pending second([&] { ca.insert(6); });
    ASSERT_TRUE(first.still_blocked_after(blocked_for));

    Pending start([&] { ca.start(); });
    ASSERT_TRUE(start.returns_within(returns_in)) << "start on a running buffer must not wait";
    EXPECT_TRUE(first.still_blocked_after(blocked_for))
        << "a woken producer wrote into a full buffer";
    EXPECT_FALSE(second.done()) << "a woken producer wrote into a full buffer";

    for (int i = 0; i < 5; i++)
        EXPECT_EQ(take(ca), i);
    EXPECT_TRUE(first.returns_within(returns_in));
    EXPECT_TRUE(second.returns_within(returns_in));
    const int a = take(ca);
    const int b = take(ca);
    EXPECT_EQ(a + b, 11);
}

TEST(CircularArray, TwoStopsActAsOne)
{
    CircularArray ca(5);
    ca.insert(1);
    ca.stop();
    ca.stop();
    Pending held([&] { ca.insert(2); });
    Pending start([&] { ca.start(); });
    ASSERT_TRUE(start.still_blocked_after(blocked_for));
    EXPECT_EQ(take(ca), 1);
    ASSERT_TRUE(start.returns_within(returns_in));
    ASSERT_TRUE(held.returns_within(returns_in)) << "one start did not undo two stops";
    EXPECT_EQ(take(ca), 2);
}

class SmallCapacity : public testing::TestWithParam<int> {};

TEST_P(SmallCapacity, IsTakenAsOne)
{
    CircularArray ca(GetParam());
    for (int round = 0; round < 3; round++) {
        ca.insert(round);
        Pending second([&] { ca.insert(100 + round); });
        ASSERT_TRUE(second.still_blocked_after(blocked_for)) << "a second item entered";
        EXPECT_EQ(take(ca), round);
        ASSERT_TRUE(second.returns_within(returns_in));
        EXPECT_EQ(take(ca), 100 + round);
    }
}

INSTANTIATE_TEST_SUITE_P(BelowOne, SmallCapacity, testing::Values(0, -1, INT_MIN));

}  // namespace
