// Bounded-buffer throughput: CircularArray beside the queues an engineer
// would otherwise reach for, for several thread counts and capacities. Each
// pass pushes a known series of ints through one queue and checks the count,
// the sum and each producer's order. Each peer is reported as the ratio of
// its throughput to CircularArray's in the same round (above 1 is faster).
#include "bench.h"
#include "circular_array.h"
#include "sittings.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#ifdef HAVE_TBB
#include <oneapi/tbb/concurrent_queue.h>
#include <oneapi/tbb/version.h>
#endif
#ifdef HAVE_BOOST
#include <boost/thread/sync_bounded_queue.hpp>
#include <boost/version.hpp>
#endif

namespace {

bench::Options options;
std::vector<int> cores;  // the cores this process may use, read once

class Monitor {
public:
    explicit Monitor(int capacity) : ca_(capacity) {}
    void push(int v) { ca_.insert(v); }
    void pop(int& v) { ca_.extract(v); }

private:
    CircularArray ca_;
};

// The signals the calling thread has sent, counted where they are sent so
// that counting shares no cache line between threads.
thread_local long signals_sent = 0;

// The monitor of CircularArray with one change: each side counts the threads
// waiting on it, and an operation signals only when the other side has a
// waiter counted. The signaller takes the waiter off the count under the
// lock, so each waiter is signalled once, and signals after unlocking, so the
// waiter it wakes does not at once block on the mutex the signaller holds. A
// woken waiter that finds its item already taken counts itself again and
// waits again: no wake-up is lost. (A spurious wake-up counts a waiter twice;
// that costs at most a signal with nobody to wake.) Counts the signals it
// sends.
class CountedMonitor {
public:
    explicit CountedMonitor(int capacity)
        : buffer_(static_cast<std::size_t>(std::max(1, capacity))), size_(std::max(1, capacity))
    {
        pthread_mutex_init(&mutex_, nullptr);
        pthread_cond_init(&can_insert_, nullptr);
        pthread_cond_init(&can_extract_, nullptr);
    }
    ~CountedMonitor()
    {
        pthread_cond_destroy(&can_extract_);
        pthread_cond_destroy(&can_insert_);
        pthread_mutex_destroy(&mutex_);
    }
    CountedMonitor(const CountedMonitor&) = delete;
    CountedMonitor& operator=(const CountedMonitor&) = delete;
    CountedMonitor(CountedMonitor&&) = delete;
    CountedMonitor& operator=(CountedMonitor&&) = delete;
    void push(int v)
    {
        pthread_mutex_lock(&mutex_);
        while (count_ == size_) {
            producers_waiting_++;
            pthread_cond_wait(&can_insert_, &mutex_);
        }
        buffer_[static_cast<std::size_t>(in_)] = v;
        in_ = (in_ + 1) % size_;
        count_++;
        const bool wake = consumers_waiting_ > 0;
        if (wake)
            consumers_waiting_--;
        pthread_mutex_unlock(&mutex_);
        if (wake) {
            signals_sent++;
            pthread_cond_signal(&can_extract_);
        }
    }
    void pop(int& v)
    {
        pthread_mutex_lock(&mutex_);
        while (count_ == 0) {
            consumers_waiting_++;
            pthread_cond_wait(&can_extract_, &mutex_);
        }
        v = buffer_[static_cast<std::size_t>(out_)];
        out_ = (out_ + 1) % size_;
        count_--;
        const bool wake = producers_waiting_ > 0;
        if (wake)
            producers_waiting_--;
        pthread_mutex_unlock(&mutex_);
        if (wake) {
            signals_sent++;
            pthread_cond_signal(&can_insert_);
        }
    }
    static constexpr bool counts_signals = true;

private:
    pthread_mutex_t mutex_;
    pthread_cond_t can_insert_;   // push() waits while full; guarded by mutex_
    pthread_cond_t can_extract_;  // pop() waits while empty; guarded by mutex_
    std::vector<int> buffer_;     // guarded by mutex_
    int size_;
    int in_ = 0;                 // guarded by mutex_
    int out_ = 0;                // guarded by mutex_
    int count_ = 0;              // guarded by mutex_
    int producers_waiting_ = 0;  // guarded by mutex_; waiting and not yet signalled
    int consumers_waiting_ = 0;  // guarded by mutex_; waiting and not yet signalled
};

// The same ring of ints as CircularArray, kept by the standard library's
// mutex and two condition variables. NotifyUnderLock picks whether the
// waiter is woken before the mutex is released (as CircularArray does) or
// after.
template <bool NotifyUnderLock>
class StdRing {
public:
    explicit StdRing(int capacity) : buffer_(static_cast<std::size_t>(capacity)), size_(capacity) {}
    void push(int v)
    {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return count_ < size_; });
        buffer_[static_cast<std::size_t>(in_)] = v;
        in_ = (in_ + 1) % size_;
        count_++;
        if constexpr (!NotifyUnderLock)
            lock.unlock();
        not_empty_.notify_one();
    }
    void pop(int& v)
    {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return count_ > 0; });
        v = buffer_[static_cast<std::size_t>(out_)];
        out_ = (out_ + 1) % size_;
        count_--;
        if constexpr (!NotifyUnderLock)
            lock.unlock();
        not_full_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable not_full_;   // push() waits while full
    std::condition_variable not_empty_;  // pop() waits while empty
    std::vector<int> buffer_;            // guarded by mutex_
    int size_;
    int in_ = 0;     // guarded by mutex_
    int out_ = 0;    // guarded by mutex_
    int count_ = 0;  // guarded by mutex_
};

// The same monitor over a std::deque: it allocates and frees blocks of items
// as they pass, which a ring does not.
class StdDeque {
public:
    explicit StdDeque(int capacity) : capacity_(static_cast<std::size_t>(capacity)) {}
    void push(int v)
    {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return items_.size() < capacity_; });
        items_.push_back(v);
        not_empty_.notify_one();
    }
    void pop(int& v)
    {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return !items_.empty(); });
        v = items_.front();
        items_.pop_front();
        not_full_.notify_one();
    }

private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::deque<int> items_;  // guarded by mutex_
};

// The kernel's bounded buffer, asked for its smallest size: one page, 4096
// bytes, whatever capacity is asked for. Writes and reads of 4 bytes are
// atomic, so the ints never tear. The size the kernel gave is read back and
// kept with each pass, since a refused resize leaves the pipe larger.
constexpr int pipe_bytes = 4096;

class Pipe {
public:
    explicit Pipe(int /*capacity*/)
    {
        if (pipe(fds_) != 0)
            bench::fail("pipe", errno);
        if (fcntl(fds_[1], F_SETPIPE_SZ, pipe_bytes) < 0)
            std::perror("fcntl F_SETPIPE_SZ");
        const int bytes = fcntl(fds_[1], F_GETPIPE_SZ);
        if (bytes < 0)
            bench::fail("fcntl F_GETPIPE_SZ", errno);
        ints_ = bytes / static_cast<int>(sizeof(int));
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
            bench::fail("short write to the pipe");
    }
    void pop(int& v)
    {
        if (read(fds_[0], &v, sizeof v) != sizeof v)
            bench::fail("short read from the pipe");
    }
    long capacity() const { return ints_; }

private:
    int fds_[2] = {-1, -1};
    int ints_ = 0;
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

#ifdef HAVE_BOOST
// A ring behind a mutex and two condition variables that counts its
// waiters and notifies only when one is waiting.
class Boost {
public:
    explicit Boost(int capacity) : queue_(static_cast<std::size_t>(capacity)) {}
    void push(int v) { queue_.push_back(v); }
    void pop(int& v) { queue_.pull_front(v); }

private:
    boost::concurrent::sync_bounded_queue<int> queue_;
};
#endif

struct Config {
    int producers;
    int consumers;
    int capacity;
    long items;  // a pass's work at the nominal pass length
    std::string label() const
    {
        return std::to_string(producers) + "/" + std::to_string(consumers) + ", capacity " +
               std::to_string(capacity);
    }
};

// Whether a pass's threads are pinned: only when each can have a core of its
// own. Pinned threads that had to share a core could not escape each other
// (a queue that spins would spin against the very thread it waits for), and
// the placement would measure the pinning rather than the queue.
bool pinned(const Config& c)
{
    const int threads = c.producers + c.consumers;
    return !options.free && static_cast<std::size_t>(threads) <= cores.size();
}

// Where thread j of a pinned pass runs: producers and consumers alternate
// over the allowed cores from the last one down, the same for every queue,
// so no queue meets a luckier placement than another.
void place(const Config& c, int j)
{
    if (!pinned(c))
        return;
    const int core = cores[cores.size() - 1 - static_cast<std::size_t>(j)];
    if (bench::pin(core) != 0)
        bench::fail("queues: cannot pin a thread to core " + std::to_string(core));
}

// The thread index of producer p and consumer k in place().
int producer_slot(const Config& c, int p)
{
    return p < c.consumers ? 2 * p : c.consumers + p;
}
int consumer_slot(const Config& c, int k)
{
    return k < c.producers ? 2 * k + 1 : c.producers + k;
}

// What the threads of one pass share, besides their queue: the gate they
// start at, the latch they finish at, how far they got (for a pass that
// never ends: a thread short of the gate, or a pass whose threads all
// finished, was lost by the harness's latches, not by the queue), what the
// consumers took, and every thread's own counts, added as it finishes.
struct Shared {
    explicit Shared(const Config& c, long items)
        : total(static_cast<int>(items)), per_producer(total / c.producers),
          per_consumer(total / c.consumers), done(c.producers + c.consumers)
    {
    }
    const int total;
    const int per_producer;
    const int per_consumer;
    std::latch gate{1};
    std::latch done;
    std::atomic<int> past_gate{0};
    std::atomic<int> finished{0};
    std::atomic<std::int64_t> sum{0};
    std::atomic<int> wrong{0};  // items out of range or out of their producer's order
    std::atomic<long> voluntary{0};
    std::atomic<long> involuntary{0};
    std::atomic<long> signals{0};
    std::atomic<long> user_micros{0};
    std::atomic<long> system_micros{0};

    // Waits at the gate; the counts of the calling thread from then on.
    bench::Switches start()
    {
        gate.wait();
        past_gate++;
        signals_sent = 0;
        return bench::thread_switches();
    }
    void finish(const bench::Switches& from)
    {
        const bench::Switches to = bench::thread_switches();
        voluntary += to.voluntary - from.voluntary;
        involuntary += to.involuntary - from.involuntary;
        user_micros += to.user_micros - from.user_micros;
        system_micros += to.system_micros - from.system_micros;
        signals += signals_sent;
        finished++;
        done.count_down();
    }
};

template <typename Queue>
void produce(Queue& q, const Config& c, Shared& s, int p)
{
    place(c, producer_slot(c, p));
    const bench::Switches from = s.start();
    for (int i = 0; i < s.per_producer; i++)
        q.push(p * s.per_producer + i);
    s.finish(from);
}

// Takes its share of the items, checking each against the range and its
// producer's order.
template <typename Queue>
void consume(Queue& q, const Config& c, Shared& s, int k)
{
    place(c, consumer_slot(c, k));
    std::vector<int> last(static_cast<std::size_t>(c.producers), -1);
    std::int64_t local = 0;
    int bad = 0;
    const bench::Switches from = s.start();
    for (int i = 0; i < s.per_consumer; i++) {
        int v = -1;
        q.pop(v);
        local += v;
        if (v < 0 || v >= s.total) {
            bad++;
            continue;
        }
        int& seen = last[static_cast<std::size_t>(v / s.per_producer)];
        if (v % s.per_producer <= seen)
            bad++;
        seen = v % s.per_producer;
    }
    s.sum += local;
    s.wrong += bad;
    s.finish(from);
}

// Passes `items` ints (a multiple of every thread count) through a fresh
// queue. The threads are created first and wait at the gate; the clock runs
// from opening the gate until the last thread has counted itself done. Each
// thread counts its own context switches from the gate to its last item.
template <typename Queue>
bench::Pass pass(const Config& c, long items, const std::string& name)
{
    Shared s(c, items);
    const bench::Watchdog watchdog(
        bench::pass_limits(options, 120), "queues " + c.label() + " (" + name + ")", [&] {
            return std::to_string(s.past_gate.load()) + " of " +
                   std::to_string(c.producers + c.consumers) + " threads past the start gate, " +
                   std::to_string(s.finished.load()) + " through all their items";
        });
    Queue q(c.capacity);
    // Only in a counted pass. Opened before the threads are created, so
    // that they inherit it; it counts from the gate's opening to the last
    // thread's count-down, which adds a few calls of this thread's to the
    // pass's.
    std::optional<bench::FutexCounter> futex;
    if (bench::counting_futex)
        futex.emplace();
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(c.producers) + static_cast<std::size_t>(c.consumers));
    for (int p = 0; p < c.producers; p++)
        threads.emplace_back([&, p] { produce(q, c, s, p); });
    for (int k = 0; k < c.consumers; k++)
        threads.emplace_back([&, k] { consume(q, c, s, k); });
    const double cpu_begun = bench::process_cpu_seconds();
    if (futex)
        futex->start();
    const auto begun = std::chrono::steady_clock::now();
    s.gate.count_down();
    s.done.wait();
    bench::Pass out;
    out.seconds = bench::seconds_since(begun);
    out.cpu_seconds = bench::process_cpu_seconds() - cpu_begun;
    if (futex)
        futex->stop();
    for (std::thread& t : threads)
        t.join();
    const std::int64_t expected = static_cast<std::int64_t>(s.total) * (s.total - 1) / 2;
    if (s.sum != expected || s.wrong != 0)
        bench::fail("queues " + c.label() + ": the queue lost, doubled or reordered items");
    out.voluntary = s.voluntary.load();
    out.involuntary = s.involuntary.load();
    out.futex_calls = futex ? futex->calls() : -1;
    out.futex_wakes = futex ? futex->wakes() : -1;
    out.user_seconds = static_cast<double>(s.user_micros.load()) / 1e6;
    out.system_seconds = static_cast<double>(s.system_micros.load()) / 1e6;
    if constexpr (requires { Queue::counts_signals; })
        out.signals = s.signals.load();
    if constexpr (requires { q.capacity(); })
        out.capacity_read_back = q.capacity();
    return out;
}

template <typename Queue>
bench::Contender contender(const std::string& name, const Config& c)
{
    return {name, [c, name](long items) { return pass<Queue>(c, items, name); }};
}

// What the results say of the comparison as a whole: its baseline and
// figure, each contender in a sentence, and which libraries were there.
void describe(bench::json& out)
{
    out["baseline"] = "CircularArray";
    out["figure"] = "items per second";
    out["about"] = {
        {"CircularArray", "the monitor measured: a ring of ints behind a pthread mutex, signalling "
                          "under the lock"},
        {"CircularArray, counted waiters",
         "the same monitor with pthread primitives, but counting the waiters on each side not yet "
         "signalled, and signalling only when one is counted, after unlocking"},
        {"ring, notify under lock",
         "the same ring behind std::mutex and two std::condition_variables, notifying before "
         "unlocking, as CircularArray does"},
        {"ring, notify after unlock", "the same, notifying after unlocking"},
        {"std::deque, notify under lock",
         "the same monitor over a std::deque, which allocates and frees blocks as items pass"},
        {"boost::sync_bounded_queue",
         "Boost.Thread's ring behind a mutex and two condition variables, notifying after "
         "unlocking and only when a waiter is counted"},
        {"tbb::concurrent_bounded_queue", "oneTBB's queue, which spins a while before it sleeps"},
        {"pipe", "the kernel's bounded buffer, asked for its smallest size, one page, whatever "
                 "the capacity"}};
    out["left_out"] = bench::json::object();
    out["versions"] = bench::json::object();
#ifdef HAVE_TBB
    out["versions"]["oneTBB"] = TBB_VERSION_STRING;
#else
    out["left_out"]["tbb::concurrent_bounded_queue"] = "libtbb-dev was not installed";
#endif
#ifdef HAVE_BOOST
    out["versions"]["Boost"] = BOOST_LIB_VERSION;
#else
    out["left_out"]["boost::sync_bounded_queue"] = "libboost-thread-dev was not installed";
#endif
}

// The work of a pass is fixed, the same in every run: each configuration's
// count of items was chosen once so that CircularArray's pass would last
// about this long where it was chosen; a busier machine makes it longer,
// and the report gives each row's own. A run that calibrated its own work
// would pass a different count from the run before it, and compare unlike
// rounds.
constexpr double nominal_seconds = 0.1;

// One row of the comparison: every contender on the configuration c, paired
// with the baseline, and where its threads ran.
bench::json run_row(const Config& c, const bench::Plan& plan, double target_seconds)
{
    const std::vector<bench::Contender> contenders = {
        contender<Monitor>("CircularArray", c),
        contender<CountedMonitor>("CircularArray, counted waiters", c),
        contender<StdRing<true>>("ring, notify under lock", c),
        contender<StdRing<false>>("ring, notify after unlock", c),
        contender<StdDeque>("std::deque, notify under lock", c),
#ifdef HAVE_BOOST
        contender<Boost>("boost::sync_bounded_queue", c),
#endif
#ifdef HAVE_TBB
        contender<Tbb>("tbb::concurrent_bounded_queue", c),
#endif
        contender<Pipe>("pipe", c),
    };
    const long unit = 1L * c.producers * c.consumers;  // every thread an equal share
    // A smoke run passes a few items a thread: enough to fill and empty
    // the small buffer several times over, so that both sides wait.
    const double scale = target_seconds / nominal_seconds;
    const long items = options.smoke
                           ? std::max(2 * unit, 32 / unit * unit)
                           : std::max(unit, std::lround(static_cast<double>(c.items) * scale /
                                                        static_cast<double>(unit)) *
                                                unit);
    bench::json group = bench::run_paired(c.label(), contenders, items, plan);
    group["producers"] = c.producers;
    group["consumers"] = c.consumers;
    group["capacity"] = c.capacity;
    group["pinned"] = pinned(c);
    if (pinned(c)) {
        std::vector<int> used;
        used.reserve(cores.size());
        for (int j = 0; j < c.producers + c.consumers; j++)
            used.push_back(cores[cores.size() - 1 - static_cast<std::size_t>(j)]);
        group["cores"] = used;
        group["placement"] = "pinned, one thread a core: " + bench::core_list(used);
    } else {
        group["cores"] = cores;
        group["placement"] = options.free ? "free (--free)" : "free: fewer cores than threads";
    }
    return group;
}

// What one futex system call costs on these cores, made as the passes make
// theirs: pinned to the last allowed core. Two calls that do not sleep: a
// wake with nobody to wake, and a wait whose word no longer holds the value
// it names; each with the counter of futex calls off, as in the timed
// passes, and on, as in the counted ones (an enabled tracepoint slows every
// call it counts). The median of seven batches, in nanoseconds.
bench::json futex_call_cost()
{
    bench::json out;
    std::thread([&out] {
        if (bench::pin(cores.back()) != 0)
            bench::fail("queues: cannot pin a thread to core " + std::to_string(cores.back()));
        int word = 0;
        const int calls = options.smoke ? 100 : 20000;
        const auto per_call = [&](int op, int value) {
            std::vector<double> batches;
            for (int b = 0; b < 7; b++) {
                const auto begun = std::chrono::steady_clock::now();
                for (int i = 0; i < calls; i++)
                    syscall(SYS_futex, &word, op, value, nullptr, nullptr, 0);
                batches.push_back(bench::seconds_since(begun) / calls * 1e9);
            }
            return bench::summarise(batches).median;
        };
        out["wake_nobody"] = per_call(FUTEX_WAKE_PRIVATE, 1);
        out["wait_changed"] = per_call(FUTEX_WAIT_PRIVATE, 1);
        const bench::FutexCounter counter;
        counter.start();
        out["wake_nobody_counted"] = per_call(FUTEX_WAKE_PRIVATE, 1);
        out["wait_changed_counted"] = per_call(FUTEX_WAIT_PRIVATE, 1);
        counter.stop();
        out["counter_on"] = counter.calls() >= 0;
    }).join();
    return out;
}

}  // namespace

int main(int argc, char** argv)
try {
    options = bench::parse_options(argc, argv);
    cores = bench::allowed_cores();
    bench::json out = bench::header("queues", options);
    bench::begin(options, out);
    // Every row starts rounds for the same time, shared by six sittings,
    // each a process of its own.
    const bench::Plan whole = options.smoke
                                  ? bench::Plan{2, 2, 0, bench::Figure::per_second, true}
                                  : bench::Plan{12, 400, 36, bench::Figure::per_second, true};
    const int sittings = bench::sittings_of(options, 6);
    const bench::Plan plan = bench::sitting_plan(whole, sittings);
    const double target_seconds = options.pass_seconds > 0 ? options.pass_seconds : 0.1;
    const bench::Limits limits = bench::pass_limits(options, 120);
    // The configurations, each with its fixed work (nominal_seconds).
    const std::vector<Config> configs = {{1, 1, 5, 65536},     {4, 2, 5, 32768},
                                         {8, 8, 5, 32768},     {1, 1, 1024, 524288},
                                         {4, 2, 1024, 262144}, {8, 8, 1024, 524288}};
    describe(out);
    out["plan"] = bench::plan_json(whole, target_seconds, limits);
    out["plan"]["sittings"] = sittings;
    out["plan"]["sitting"] = bench::plan_json(plan, target_seconds, limits);
    out["pipe_bytes_asked"] = pipe_bytes;
    if (options.sitting == 0)
        out["futex_call_ns"] = futex_call_cost();
    if (sittings > 1 && options.sitting == 0) {
        bench::run_sittings(argc, argv, sittings, out);
        bench::write_data(out);
        return 0;
    }
    out["groups"] = bench::json::array();
    for (const Config& c : configs) {
        if (c.label().find(options.only) == std::string::npos)
            continue;
        out["groups"].push_back(run_row(c, plan, target_seconds));
    }
    bench::write_data(out);
    return 0;
} catch (const std::exception& e) {
    bench::fail(std::string("queues: ") + e.what());
}
