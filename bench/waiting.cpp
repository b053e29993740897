// The cost of waiting: the CPU time a thread uses while it is blocked in
// each kind of wait for a while. A demonstration of waiting should use none:
// a wait that spins burns a core for as long as it waits.
#include "bench.h"
#include "circular_array.h"

#include <linux/futex.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#ifdef HAVE_TBB
#include <oneapi/tbb/concurrent_queue.h>
#endif

namespace {

bool smoke = false;
std::map<std::string, std::pair<double, double>> costs;  // CPU ms, wall ms
std::vector<std::string> order;

double thread_cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A wait: block() waits until release() is called from another thread.
struct Wait {
    std::function<void()> block;
    std::function<void()> release;
};

void measure(benchmark::State& state, const std::string& name, const std::function<Wait()>& make)
{
    const auto hold = std::chrono::milliseconds(smoke ? 50 : 3000);
    for (auto _ : state) {
        const Wait w = make();
        double cpu = 0;
        double wall = 0;
        std::thread waiter([&] {
            const double c0 = thread_cpu_ms();
            const auto t0 = std::chrono::steady_clock::now();
            w.block();
            cpu = thread_cpu_ms() - c0;
            wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                       .count();
        });
        std::this_thread::sleep_for(hold);
        w.release();
        waiter.join();
        costs[name] = {cpu, wall};
        state.counters["cpu_ms"] = cpu;
    }
}

void add(const std::string& name, const std::function<Wait()>& make)
{
    order.push_back(name);
    bench::add_once("waiting/" + name,
                    [name, make](benchmark::State& s) { measure(s, name, make); });
}

}  // namespace

int main(int argc, char** argv)
{
    smoke = bench::take_smoke_flag(argc, argv);
    add("sem_wait", [] {
        auto s = std::make_shared<sem_t>();
        sem_init(s.get(), 0, 0);
        return Wait{[s] { sem_wait(s.get()); }, [s] { sem_post(s.get()); }};
    });
    add("CircularArray::extract, empty", [] {
        auto ca = std::make_shared<CircularArray>(5);
        return Wait{[ca] {
                        int v = 0;
                        ca->extract(v);
                    },
                    [ca] { ca->insert(1); }};
    });
    add("CircularArray::insert, full", [] {
        auto ca = std::make_shared<CircularArray>(1);
        ca->insert(0);
        return Wait{[ca] { ca->insert(1); },
                    [ca] {
                        int v = 0;
                        ca->extract(v);
                    }};
    });
    add("std::condition_variable", [] {
        struct State {
            std::mutex m;
            std::condition_variable cv;
            bool go = false;
        };
        auto st = std::make_shared<State>();
        return Wait{[st] {
                        std::unique_lock lock(st->m);
                        st->cv.wait(lock, [&] { return st->go; });
                    },
                    [st] {
                        {
                            std::lock_guard lock(st->m);
                            st->go = true;
                        }
                        st->cv.notify_one();
                    }};
    });
    add("futex", [] {
        auto word = std::make_shared<std::atomic<int>>(0);
        return Wait{[word] {
                        while (word->load() == 0) {
                            syscall(SYS_futex, word.get(), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr,
                                    0);
                        }
                    },
                    [word] {
                        word->store(1);
                        syscall(SYS_futex, word.get(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
                    }};
    });
    add("pipe read", [] {
        auto fds = std::shared_ptr<int[]>(new int[2], [](const int* f) {
            ::close(f[0]);
            ::close(f[1]);
            delete[] f;
        });
        if (pipe(fds.get()) != 0)
            std::abort();
        return Wait{[fds] {
                        char c = 0;
                        (void)!read(fds[0], &c, 1);
                    },
                    [fds] { (void)!write(fds[1], "x", 1); }};
    });
#ifdef HAVE_TBB
    add("tbb::concurrent_bounded_queue::pop, empty", [] {
        auto q = std::make_shared<tbb::concurrent_bounded_queue<int>>();
        return Wait{[q] {
                        int v = 0;
                        q->pop(v);
                    },
                    [q] { q->push(1); }};
    });
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

#ifndef HAVE_TBB
    std::printf("\nleft out: tbb::concurrent_bounded_queue (libtbb-dev is not installed)\n");
#endif
    std::printf("\nCPU time used by a thread blocked in each wait\n\n");
    for (const std::string& name : order) {
        std::printf("%-42s %8.3f ms CPU over %6.0f ms\n", name.c_str(), costs[name].first,
                    costs[name].second);
    }
    return 0;
}
