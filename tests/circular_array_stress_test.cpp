// Many producers and consumers through one CircularArray while another thread
// stops and starts it at random: every item must arrive exactly once, each
// producer's items in the order it inserted them, and nothing may deadlock.
// A run lasts a given number of stops and starts, the moments where a lost
// wake-up would hide; the items are whatever flows meanwhile.
#include "circular_array.h"
#include "deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int producers = 8;
constexpr int consumers = 8;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// The sanitizers find races and misuse by instrumenting every access, not by
// volume; a smaller run keeps their suite within its time.
constexpr long cycles = 300;
#else
constexpr long cycles = 1500;
#endif
// Room enough in each producer's numbering for any run.
constexpr int per_producer = 1 << 24;
constexpr int end_of_run = -1;  // one for each consumer, after every item
constexpr auto deadline = std::chrono::seconds(60);

class Stress : public testing::TestWithParam<int> {};

TEST_P(Stress, EveryItemArrivesOnceAndInEachProducersOrder)
{
    const int capacity = GetParam();
    CircularArray ca(capacity);
    std::vector<std::vector<int>> received(consumers);
    std::vector<int> sent(producers, 0);
    std::atomic<bool> running{true};
    long toggles = 0;
    {
        const runner::Deadline watchdog(deadline, "capacity " + std::to_string(capacity));
        std::vector<std::thread> workers;
        std::vector<std::thread> producing;
        workers.reserve(consumers + 1);
        producing.reserve(producers);
        for (int p = 0; p < producers; p++) {
            producing.emplace_back([&, p] {
                int seq = 0;
                while (running.load() && seq < per_producer)
                    ca.insert(p * per_producer + seq++);
                sent[p] = seq;
            });
        }
        for (int c = 0; c < consumers; c++) {
            workers.emplace_back([&, c] {
                for (;;) {
                    int value = 0;
                    ca.extract(value);
                    if (value == end_of_run)
                        return;
                    received[c].push_back(value);
                }
            });
        }
        workers.emplace_back([&] {
            std::mt19937 random(static_cast<unsigned>(capacity));
            std::uniform_int_distribution<int> pause_us(0, 100);
            std::uniform_int_distribution<int> run_us(0, 500);
            for (; toggles < cycles; toggles++) {
                ca.stop();
                std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
                ca.start();  // waits here for the consumers to drain
                std::this_thread::sleep_for(std::chrono::microseconds(run_us(random)));
            }
            running = false;
        });
        for (std::thread& t : producing)
            t.join();
        // Behind every item in the buffer's order: each consumer takes one
        // and ends.
        for (int c = 0; c < consumers; c++)
            ca.insert(end_of_run);
        for (std::thread& t : workers)
            t.join();
    }

    std::size_t items = 0;
    for (const int n : sent)
        items += static_cast<std::size_t>(n);
    std::vector<std::vector<int>> arrivals(producers);
    for (int p = 0; p < producers; p++)
        arrivals[p].assign(static_cast<std::size_t>(sent[p]), 0);
    std::size_t total = 0;
    for (int c = 0; c < consumers; c++) {
        std::vector<int> last(producers, -1);
        for (const int value : received[c]) {
            ASSERT_GE(value, 0);
            const int p = value / per_producer;
            const int seq = value % per_producer;
            ASSERT_LT(p, producers);
            ASSERT_LT(seq, sent[p]) << "producer " << p << " never sent item " << seq;
            arrivals[p][seq]++;
            ASSERT_GT(seq, last[p]) << "consumer " << c << " got producer " << p << "'s item "
                                    << seq << " after its item " << last[p];
            last[p] = seq;
        }
        total += received[c].size();
    }
    EXPECT_EQ(total, items);
    for (int p = 0; p < producers; p++) {
        for (int seq = 0; seq < sent[p]; seq++) {
            ASSERT_EQ(arrivals[p][seq], 1) << "producer " << p << "'s item " << seq << " arrived "
                                           << arrivals[p][seq] << " times";
        }
    }
    EXPECT_EQ(toggles, cycles);
    EXPECT_GT(items, static_cast<std::size_t>(cycles)) << "too few items flowed to prove much";
}

INSTANTIATE_TEST_SUITE_P(Capacities, Stress, testing::Values(1, 5, 64));

}  // namespace
