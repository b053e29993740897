// Bounded-buffer throughput: CircularArray beside the queues an engineer
// would otherwise reach for, in one run, for several thread counts and
// capacities. Every run checks what came out against what went in. Each
// peer is reported as a ratio to CircularArray measured in the same run:
// absolute figures on a shared machine move far more between runs.
#include "bench.h"
#include "circular_array.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#ifdef HAVE_TBB
#include <oneapi/tbb/concurrent_queue.h>
#endif

namespace {

bool smoke = false;
bool failed = false;  // a run whose output did not match its input

// The textbook monitor in standard C++: one mutex, two condition variables.
// NotifyUnderLock picks whether a waiter is woken before or after the
// mutex is released.
template <bool NotifyUnderLock>
class StdQueue {
public:
    explicit StdQueue(int capacity) : capacity_(static_cast<std::size_t>(capacity)) {}
    void push(int v)
    {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return items_.size() < capacity_; });
        items_.push_back(v);
        if constexpr (!NotifyUnderLock)
            lock.unlock();
        not_empty_.notify_one();
    }
    void pop(int& v)
    {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return !items_.empty(); });
        v = items_.front();
        items_.pop_front();
        if constexpr (!NotifyUnderLock)
            lock.unlock();
        not_full_.notify_one();
    }

private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::deque<int> items_;
};

class Monitor {
public:
    explicit Monitor(int capacity) : ca_(capacity) {}
    void push(int v) { ca_.insert(v); }
    void pop(int& v) { ca_.extract(v); }

private:
    CircularArray ca_;
};

// The kernel's bounded buffer. A pipe holds at least one page: set to its
// smallest, 4096 bytes, it holds 1024 ints whatever capacity is asked for.
// Writes and reads of 4 bytes are atomic, so the ints never tear.
class Pipe {
public:
    explicit Pipe(int /*capacity*/)
    {
        if (pipe(fds_) != 0)
            throw std::runtime_error("pipe");
        fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    }
    ~Pipe()
    {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    Pipe(Pipe&&) = delete;
    Pipe& operator=(Pipe&&) = delete;
    void push(int v)
    {
        if (write(fds_[1], &v, sizeof v) != sizeof v)
            throw std::runtime_error("short write to the pipe");
    }
    void pop(int& v)
    {
        if (read(fds_[0], &v, sizeof v) != sizeof v)
            throw std::runtime_error("short read from the pipe");
    }
    static int capacity() { return 4096 / static_cast<int>(sizeof(int)); }

private:
    int fds_[2] = {-1, -1};
};

#ifdef HAVE_TBB
// Spins a while before it sleeps, on either side.
class Tbb {
public:
    explicit Tbb(int capacity) { queue_.set_capacity(capacity); }
    void push(int v) { queue_.push(v); }
    void pop(int& v) { queue_.pop(v); }

private:
    tbb::concurrent_bounded_queue<int> queue_;
};
#endif

struct Config {
    int producers;
    int consumers;
    int capacity;
    std::string label() const
    {
        return std::to_string(producers) + "p" + std::to_string(consumers) + "c/cap" +
               std::to_string(capacity);
    }
};

// Figures by configuration and then by queue, one a round: items per
// second, and the cores the whole process kept busy meanwhile (CPU time over
// wall time; a queue that spins before it sleeps shows here).
std::map<std::string, std::map<std::string, std::vector<double>>> results;
std::map<std::string, std::map<std::string, std::vector<double>>> cores;

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
std::vector<std::string> queue_order;
std::vector<std::string> config_order;

// Passes items through the queue with the given threads and checks that
// every item came out once and each producer's items in its order.
template <typename Queue>
void pass(const Config& c, int items)
{
    const runner::Deadline deadline(std::chrono::seconds(smoke ? 30 : 300), c.label());
    Queue q(c.capacity);
    const int per = items / c.producers;
    const int total = per * c.producers;
    std::atomic<int> claimed{0};
    std::atomic<std::int64_t> sum{0};
    std::atomic<int> out_of_order{0};
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(c.producers) + static_cast<std::size_t>(c.consumers));
    for (int p = 0; p < c.producers; p++) {
        threads.emplace_back([&, p] {
            for (int s = 0; s < per; s++)
                q.push(p * per + s);
        });
    }
    for (int k = 0; k < c.consumers; k++) {
        threads.emplace_back([&] {
            std::vector<int> last(static_cast<std::size_t>(c.producers), -1);
            std::int64_t local = 0;
            while (claimed.fetch_add(1) < total) {
                int v = -1;
                q.pop(v);
                local += v;
                const auto p = static_cast<std::size_t>(v / per);
                if (v < 0 || v >= total || v % per <= last[p]) {
                    out_of_order++;
                } else {
                    last[p] = v % per;
                }
            }
            sum += local;
        });
    }
    for (std::thread& t : threads)
        t.join();
    const std::int64_t expected = static_cast<std::int64_t>(total) * (total - 1) / 2;
    if (sum != expected || out_of_order != 0)
        throw std::runtime_error("the queue lost, doubled or reordered items");
}

template <typename Queue>
void run(benchmark::State& state, const std::string& queue, Config c, int items)
{
    double seconds = 0;
    double cpu = 0;
    std::int64_t passed = 0;
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        const double cpu_begun = process_cpu_seconds();
        try {
            pass<Queue>(c, items);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            failed = true;
            return;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        cpu += process_cpu_seconds() - cpu_begun;
        passed += static_cast<std::int64_t>(items / c.producers) * c.producers;
    }
    state.SetItemsProcessed(passed);
    results[c.label()][queue].push_back(static_cast<double>(passed) / seconds);
    cores[c.label()][queue].push_back(cpu / seconds);
    state.counters["cores_busy"] = cpu / seconds;
}

template <typename Queue>
void add(const std::string& queue, const Config& c, int items, int round)
{
    if (round == 0 && std::find(queue_order.begin(), queue_order.end(), queue) == queue_order.end())
        queue_order.push_back(queue);
    bench::add_once("queue/" + c.label() + "/" + queue + "/round" + std::to_string(round),
                    [queue, c, items](benchmark::State& s) { run<Queue>(s, queue, c, items); });
}

}  // namespace

int main(int argc, char** argv)
{
    smoke = bench::take_smoke_flag(argc, argv);
    const int rounds = smoke ? 1 : 5;
    const int items = smoke ? 2000 : 200000;
    const std::vector<Config> configs = {{1, 1, 5},    {4, 2, 5},    {8, 8, 5},
                                         {1, 1, 1024}, {4, 2, 1024}, {8, 8, 1024}};
    // Rounds outermost, queues innermost: every queue meets the machine in
    // the same state as its neighbours, and a slow spell hits all of them.
    for (int r = 0; r < rounds; r++) {
        for (const Config& c : configs) {
            if (r == 0)
                config_order.push_back(c.label());
            add<Monitor>("CircularArray", c, items, r);
            add<StdQueue<false>>("std, notify after unlock", c, items, r);
            add<StdQueue<true>>("std, notify under lock", c, items, r);
#ifdef HAVE_TBB
            add<Tbb>("tbb::concurrent_bounded_queue", c, items, r);
#endif
            add<Pipe>("pipe (1024 ints)", c, items, r);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

#ifndef HAVE_TBB
    std::printf("\nleft out: tbb::concurrent_bounded_queue (libtbb-dev is not installed)\n");
#endif
    std::printf("\nThroughput, median of %d rounds: CircularArray in items/s, the others as a "
                "ratio to it (above 1 is faster)\n\n",
                rounds);
    std::printf("%-14s %14s", "threads/cap", "CircularArray");
    for (std::size_t i = 1; i < queue_order.size(); i++)
        std::printf(" | %s", queue_order[i].c_str());
    std::printf("\n");
    for (const std::string& c : config_order) {
        const double base = bench::median(results[c]["CircularArray"]);
        std::printf("%-14s %14.0f", c.c_str(), base);
        for (std::size_t i = 1; i < queue_order.size(); i++) {
            const double peer = bench::median(results[c][queue_order[i]]);
            std::printf(" | %*.2f", static_cast<int>(queue_order[i].size()),
                        base > 0 ? peer / base : 0.0);
        }
        std::printf("\n");
    }
    std::printf("\nCores kept busy while passing items (process CPU time over wall time), "
                "median\n\n");
    std::printf("%-14s", "threads/cap");
    for (const std::string& q : queue_order)
        std::printf(" | %s", q.c_str());
    std::printf("\n");
    for (const std::string& c : config_order) {
        std::printf("%-14s", c.c_str());
        for (const std::string& q : queue_order)
            std::printf(" | %*.2f", static_cast<int>(q.size()), bench::median(cores[c][q]));
        std::printf("\n");
    }
    std::printf("\nThe pipe holds %d ints at its smallest size, for either capacity.\n",
                Pipe::capacity());
    return failed ? 1 : 0;
}
