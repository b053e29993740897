// The cost of waiting. A thread blocks in each kind of wait; once the kernel
// shows it asleep, the releasing thread reads the waiter's CPU clock, holds
// the wait a while, reads the clock again and releases it. The difference is
// the CPU the waiter used while blocked, and nothing else: a wait that spins
// shows here. Entering the wait (from the call until asleep) and leaving it
// (from the release until the call returns) are reported on their own.
#include "bench.h"
#include "circular_array.h"

#include <linux/futex.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#ifdef HAVE_TBB
#include <oneapi/tbb/concurrent_queue.h>
#endif
#ifdef HAVE_BOOST
#include <boost/thread/sync_bounded_queue.hpp>
#endif

namespace {

bench::Options options;

double cpu_us(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The scheduler state of one of this process's threads: 'S' while it sleeps
// in the kernel, 'R' while it runs or is ready to.
char thread_state(pid_t tid)
{
    const std::string stat = bench::read_line("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// block() waits until release() is called from another thread; verify()
// afterwards says whether the wait passed on what the release gave it.
struct Wait {
    std::function<void()> block;
    std::function<void()> release;
    std::function<bool()> verify;
};

struct Kind {
    std::string name;
    std::function<Wait()> make;
    bool control = false;  // a wait that spins: the measurement must see its CPU
};

struct Sample {
    double blocked_cpu_us;
    double blocked_ms;
    double enter_cpu_us;
    double leave_cpu_us;
    double wake_us;  // wall time from the release until the wait returned
};

Sample measure(const Kind& kind, std::chrono::milliseconds hold)
{
    const bench::Watchdog watchdog(bench::pass_limits(options, 30), "waiting " + kind.name);
    const Wait w = kind.make();
    std::atomic<pid_t> tid{0};
    double cpu_before = 0;
    double cpu_after = 0;
    std::chrono::steady_clock::time_point returned;
    std::thread waiter([&] {
        const clockid_t own = CLOCK_THREAD_CPUTIME_ID;
        cpu_before = cpu_us(own);
        tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        w.block();
        cpu_after = cpu_us(own);
        returned = std::chrono::steady_clock::now();
    });
    clockid_t clock{};
    if (const int error = pthread_getcpuclockid(waiter.native_handle(), &clock); error != 0)
        bench::fail("pthread_getcpuclockid", error);
    while (tid.load() == 0 || thread_state(tid.load()) != 'S')
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    const double asleep_cpu = cpu_us(clock);
    const auto asleep = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(hold);
    const double release_cpu = cpu_us(clock);
    const auto released = std::chrono::steady_clock::now();
    w.release();
    waiter.join();
    if (!w.verify())
        bench::fail("waiting " + kind.name + ": the wait did not pass on what was released");
    return {release_cpu - asleep_cpu,
            std::chrono::duration<double, std::milli>(released - asleep).count(),
            asleep_cpu - cpu_before, cpu_after - release_cpu,
            std::chrono::duration<double, std::micro>(returned - released).count()};
}

// The positive control: a wait that polls, spinning until it has used a
// millisecond of its own CPU time, then sleeping a millisecond, until its
// flag is set. Each spell of spinning is bounded, so the kernel sees it asleep
// between spells, as the measurement requires; while it is held it keeps
// about half a core busy, and the column must show it.
Wait spinning()
{
    auto flag = std::make_shared<std::atomic<bool>>(false);
    return Wait{[flag] {
                    while (!flag->load()) {
                        const double until = cpu_us(CLOCK_THREAD_CPUTIME_ID) + 1000;
                        while (!flag->load() && cpu_us(CLOCK_THREAD_CPUTIME_ID) < until) {
                        }
                        if (!flag->load())
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                },
                [flag] { flag->store(true); }, [flag] { return flag->load(); }};
}

// The waits measured, each made afresh for every sample: its waiter blocks
// on what its release gives, and its check asks for exactly that.

Wait futex_wait()
{
    auto word = std::make_shared<std::atomic<int>>(0);
    return Wait{[word] {
                    while (word->load() == 0)
                        syscall(SYS_futex, word.get(), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
                },
                [word] {
                    word->store(1);
                    syscall(SYS_futex, word.get(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
                },
                [word] { return word->load() == 1; }};
}

Wait semaphore_wait()
{
    auto s = std::shared_ptr<sem_t>(new sem_t, [](sem_t* p) {
        sem_destroy(p);
        delete p;
    });
    sem_init(s.get(), 0, 0);
    return Wait{[s] { sem_wait(s.get()); }, [s] { sem_post(s.get()); },
                [s] {
                    int value = -1;
                    sem_getvalue(s.get(), &value);
                    return value == 0;
                }};
}

Wait extract_from_empty()
{
    auto ca = std::make_shared<CircularArray>(5);
    auto got = std::make_shared<int>(-1);
    return Wait{[ca, got] { ca->extract(*got); }, [ca] { ca->insert(7); },
                [got] { return *got == 7; }};
}

Wait insert_into_full()
{
    auto ca = std::make_shared<CircularArray>(1);
    ca->insert(1);
    auto got = std::make_shared<int>(-1);
    return Wait{[ca] { ca->insert(2); }, [ca, got] { ca->extract(*got); },
                [ca, got] {
                    int next = -1;
                    ca->extract(next);  // the waiter's item is in by now
                    return *got == 1 && next == 2;
                }};
}

Wait condition_variable_wait()
{
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool go = false;  // guarded by m
        bool seen = false;
    };
    auto st = std::make_shared<State>();
    return Wait{[st] {
                    std::unique_lock lock(st->m);
                    st->cv.wait(lock, [&] { return st->go; });
                    st->seen = true;
                },
                [st] {
                    {
                        const std::lock_guard lock(st->m);
                        st->go = true;
                    }
                    st->cv.notify_one();
                },
                [st] { return st->seen; }};
}

Wait pipe_read()
{
    auto fds = std::shared_ptr<int[]>(new int[2]{-1, -1}, [](const int* f) {
        ::close(f[0]);
        ::close(f[1]);
        delete[] f;
    });
    if (pipe(fds.get()) != 0)
        bench::fail("pipe", errno);
    auto got = std::make_shared<char>(0);
    return Wait{[fds, got] {
                    if (read(fds[0], got.get(), 1) != 1)
                        *got = 0;
                },
                [fds] {
                    if (write(fds[1], "x", 1) != 1)
                        std::perror("write");
                },
                [got] { return *got == 'x'; }};
}

#ifdef HAVE_TBB
Wait tbb_pop_from_empty()
{
    auto q = std::make_shared<tbb::concurrent_bounded_queue<int>>();
    auto got = std::make_shared<int>(-1);
    return Wait{[q, got] { q->pop(*got); }, [q] { q->push(7); }, [got] { return *got == 7; }};
}
#endif

#ifdef HAVE_BOOST
Wait boost_pull_from_empty()
{
    auto q = std::make_shared<boost::concurrent::sync_bounded_queue<int>>(5);
    auto got = std::make_shared<int>(-1);
    return Wait{[q, got] { q->pull_front(*got); }, [q] { q->push_back(7); },
                [got] { return *got == 7; }};
}
#endif

std::vector<Kind> kinds()
{
    return {
        {"control: spins 1 ms of CPU, sleeps 1 ms, until released", spinning, true},
        {"futex wait", futex_wait},
        {"sem_wait", semaphore_wait},
        {"CircularArray::extract, empty", extract_from_empty},
        {"CircularArray::insert, full", insert_into_full},
        {"std::condition_variable::wait", condition_variable_wait},
        {"pipe read", pipe_read},
#ifdef HAVE_TBB
        {"tbb::concurrent_bounded_queue::pop, empty", tbb_pop_from_empty},
#endif
#ifdef HAVE_BOOST
        {"boost::sync_bounded_queue::pull_front, empty", boost_pull_from_empty},
#endif
    };
}

// One wait's samples as JSON, checked: a measurement that cannot see a
// spinning wait proves nothing about the others, so the control must show
// in every round.
bench::json wait_json(const Kind& kind, const std::vector<Sample>& samples)
{
    bench::json w = {{"name", kind.name}, {"control", kind.control}};
    for (const Sample& s : samples) {
        w["blocked_cpu_us"].push_back(s.blocked_cpu_us);
        w["blocked_ms"].push_back(s.blocked_ms);
        w["enter_cpu_us"].push_back(s.enter_cpu_us);
        w["leave_cpu_us"].push_back(s.leave_cpu_us);
        w["wake_us"].push_back(s.wake_us);
    }
    const auto series = [&](const char* key) {
        return bench::summarise(w[key].get<std::vector<double>>());
    };
    const bench::Summary blocked = series("blocked_cpu_us");
    std::printf("%-46s blocked %.1f us CPU (%.1f-%.1f), enter %.1f us, leave %.1f us\n",
                kind.name.c_str(), blocked.median, blocked.min, blocked.max,
                series("enter_cpu_us").median, series("leave_cpu_us").median);
    const double least_share = 0.01;
    if (kind.control && blocked.min < least_share * series("blocked_ms").min * 1000) {
        bench::fail("waiting: the spinning control used " + std::to_string(blocked.min) +
                    " us of CPU while held; the measurement does not see spinning");
    }
    return w;
}

}  // namespace

int main(int argc, char** argv)
try {
    options = bench::parse_options(argc, argv);
    bench::json out = bench::header("waiting", options);
    bench::begin(options, out);
    const int rounds = options.smoke ? 1 : 9;
    const auto hold = std::chrono::milliseconds(options.smoke ? 20 : 300);
    out["plan"] = {{"rounds", rounds}, {"hold_ms", hold.count()}};
    out["left_out"] = bench::json::object();
#ifndef HAVE_TBB
    out["left_out"]["tbb::concurrent_bounded_queue::pop"] = "libtbb-dev was not installed";
#endif
#ifndef HAVE_BOOST
    out["left_out"]["boost::sync_bounded_queue::pull_front"] =
        "libboost-thread-dev was not installed";
#endif
    std::vector<Kind> all = kinds();
    std::erase_if(all,
                  [](const Kind& k) { return k.name.find(options.only) == std::string::npos; });
    std::vector<std::vector<Sample>> samples(all.size());
    if (!options.smoke) {
        for (const Kind& k : all)
            (void)measure(k, std::chrono::milliseconds(20));  // warm-up
    }
    for (int r = 0; r < rounds; r++) {
        for (std::size_t i = 0; i < all.size(); i++) {
            const std::size_t k = (static_cast<std::size_t>(r) + i) % all.size();
            samples[k].push_back(measure(all[k], hold));
        }
    }
    out["waits"] = bench::json::array();
    for (std::size_t k = 0; k < all.size(); k++)
        out["waits"].push_back(wait_json(all[k], samples[k]));
    bench::write_data(out);
    return 0;
} catch (const std::exception& e) {
    bench::fail(std::string("waiting: ") + e.what());
}
