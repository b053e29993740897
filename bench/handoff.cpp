// Hand-off: two threads pass the turn back and forth, through a pair of
// unnamed semaphores (the primitive of baton and tandem), through a mutex
// and condition variable, and through a raw futex wait and wake, the floor
// for any blocking hand-off. Each round trip is timed; the median is
// reported.
#include "bench.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

bool smoke = false;
std::map<std::string, double> medians;  // microseconds per round trip, by "name/placement"
std::vector<std::string> order;

void pin_to_first_allowed_core()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &allowed)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            return;
        }
    }
}

// Each mechanism: give(t) hands the turn to side t, wait_turn(t) waits until
// side t has it. The timing thread is side 0, its partner side 1.
//
// Each runs twice: with the threads free to sit on two cores, where the
// round trip is mostly the time to wake an idle core, and with both pinned
// to one core, where it is the primitive and two context switches.
class Semaphores {
public:
    Semaphores()
    {
        sem_init(&there_, 0, 0);
        sem_init(&back_, 0, 0);
    }
    ~Semaphores()
    {
        sem_destroy(&there_);
        sem_destroy(&back_);
    }
    Semaphores(const Semaphores&) = delete;
    Semaphores& operator=(const Semaphores&) = delete;
    Semaphores(Semaphores&&) = delete;
    Semaphores& operator=(Semaphores&&) = delete;
    void give(int t) { sem_post(t == 1 ? &there_ : &back_); }
    void wait_turn(int t) { sem_wait(t == 1 ? &there_ : &back_); }

private:
    sem_t there_;  // the partner's turn
    sem_t back_;   // the timing thread's turn
};

class CondVar {
public:
    void give(int t)
    {
        {
            std::lock_guard lock(mutex_);
            turn_ = t;
        }
        changed_.notify_one();
    }
    void wait_turn(int t)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return turn_ == t; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int turn_ = 0;
};

class Futex {
public:
    void give(int t)
    {
        turn_.store(t);
        syscall(SYS_futex, &turn_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    void wait_turn(int t)
    {
        for (int now = turn_.load(); now != t; now = turn_.load())
            syscall(SYS_futex, &turn_, FUTEX_WAIT_PRIVATE, now, nullptr, nullptr, 0);
    }

private:
    std::atomic<int> turn_{0};
};

template <typename Mechanism>
void ping_pong(benchmark::State& state, const std::string& name, bool one_core)
{
    Mechanism m;
    std::atomic<bool> done{false};
    cpu_set_t before;
    pthread_getaffinity_np(pthread_self(), sizeof before, &before);
    if (one_core)
        pin_to_first_allowed_core();
    std::thread partner([&] {  // inherits the pinning
        for (;;) {
            m.wait_turn(1);
            if (done.load())
                return;
            m.give(0);
        }
    });
    std::vector<double> trips;
    trips.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        m.give(1);
        m.wait_turn(0);
        trips.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun)
                .count());
    }
    done.store(true);
    m.give(1);
    partner.join();
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    const std::string key = name + (one_core ? "/one core" : "/two cores");
    medians[key] = bench::median(trips);
    state.counters["median_us"] = medians[key];
}

template <typename Mechanism>
void add(const std::string& name)
{
    order.push_back(name);
    for (const bool one_core : {false, true}) {
        benchmark::RegisterBenchmark(
            ("handoff/" + name + (one_core ? "/one core" : "/two cores")).c_str(),
            [name, one_core](benchmark::State& s) { ping_pong<Mechanism>(s, name, one_core); })
            ->Iterations(smoke ? 100 : 200000)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    smoke = bench::take_smoke_flag(argc, argv);
    add<Semaphores>("semaphores");
    add<CondVar>("mutex + condition variable");
    add<Futex>("futex");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nRound trip, median in microseconds, and as a ratio to the futex floor\n\n");
    std::printf("%-28s %22s %22s\n", "", "threads on two cores", "both on one core");
    for (const std::string& name : order) {
        std::printf("%-28s", name.c_str());
        for (const char* placement : {"/two cores", "/one core"}) {
            const double m = medians[name + placement];
            const double floor = medians[std::string("futex") + placement];
            std::printf(" %10.2f us %6.2f x", m, floor > 0 ? m / floor : 0.0);
        }
        std::printf("\n");
    }
    return 0;
}
