// Many producers and consumers through one CircularArray while another thread
// stops and starts it at random: every item must arrive exactly once, each
// producer's items in the order it inserted them, and nothing may deadlock.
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
constexpr int items = 200'000;
#else
constexpr int items = 1'000'000;
#endif
constexpr int per_producer = items / producers;
constexpr auto deadline = std::chrono::seconds(240);

class Stress : public testing::TestWithParam<int> {};

TEST_P(Stress, EveryItemArrivesOnceAndInEachProducersOrder)
{
    const int capacity = GetParam();
    CircularArray ca(capacity);
    std::vector<std::vector<int>> received(consumers);
    std::atomic<int> claimed{0};
    std::atomic<int> producing{producers};
    long toggles = 0;
    {
        const runner::Deadline watchdog(deadline, "capacity " + std::to_string(capacity));
        std::vector<std::thread> threads;
        threads.reserve(producers + consumers + 1);
        for (int p = 0; p < producers; p++) {
            threads.emplace_back([&, p] {
                for (int seq = 0; seq < per_producer; seq++)
                    ca.insert(p * per_producer + seq);
                producing--;
            });
        }
        for (int c = 0; c < consumers; c++) {
            threads.emplace_back([&, c] {
                received[c].reserve(2 * static_cast<std::size_t>(items / consumers));
                // Each consumer claims an extract before making it, so that
                // together they make exactly as many as were inserted.
                while (claimed.fetch_add(1) < items) {
                    int value = -1;
                    ca.extract(value);
                    received[c].push_back(value);
                }
            });
        }
        threads.emplace_back([&] {
            std::mt19937 random(static_cast<unsigned>(capacity));
            std::uniform_int_distribution<int> pause_us(0, 200);
            std::uniform_int_distribution<int> run_us(0, 2000);
            while (producing.load() > 0) {
                ca.stop();
                std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
                ca.start();  // waits here for the consumers to drain
                std::this_thread::sleep_for(std::chrono::microseconds(run_us(random)));
                toggles++;
            }
        });
        for (std::thread& t : threads)
            t.join();
    }

    std::vector<int> arrivals(items, 0);
    std::size_t total = 0;
    for (int c = 0; c < consumers; c++) {
        std::vector<int> last(producers, -1);
        for (const int value : received[c]) {
            ASSERT_GE(value, 0);
            ASSERT_LT(value, items);
            arrivals[value]++;
            const int p = value / per_producer;
            const int seq = value % per_producer;
            ASSERT_GT(seq, last[p]) << "consumer " << c << " got producer " << p << "'s item "
                                    << seq << " after its item " << last[p];
            last[p] = seq;
        }
        total += received[c].size();
    }
    EXPECT_EQ(total, static_cast<std::size_t>(items));
    for (int v = 0; v < items; v++)
        ASSERT_EQ(arrivals[v], 1) << "item " << v << " arrived " << arrivals[v] << " times";
    EXPECT_GT(toggles, 0) << "the run never stopped the buffer";
}

INSTANTIATE_TEST_SUITE_P(Capacities, Stress, testing::Values(1, 5, 64));

}  // namespace
