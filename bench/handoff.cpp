// Hand-off: two threads pass a turn back and forth, through a pair of
// unnamed semaphores (the primitive of baton and tandem), through a mutex
// and condition variable notified under the lock or after unlocking, through
// a futex hand-off whose waiter sleeps at once, the baseline, and through the
// same futex hand-off whose waiter first polls its word a bounded number of
// times. The baseline is chosen by design, not by measurement: it does the
// least a hand-off that sleeps at once must do, one wake call when its
// partner may be asleep and one wait call, and nothing else; the others are
// measured against it, and may come out faster (a waiter that polls finds
// its turn on two cores before it would have fallen asleep). Each is run
// with its threads pinned to two named cores, where a round trip is mostly
// the time to wake a thread on the other core, and with both pinned to one
// core, where it is the primitive and two context switches. Each figure is
// the time of one round trip, reported as a ratio to the futex's in the
// same round (above 1 is slower).
#include "bench.h"
#include "sittings.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

bench::Options options;

// Each mechanism: give(t) hands the turn to side t, wait_turn(t) waits until
// side t has it. The timing thread is side 0, its partner side 1.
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

template <bool NotifyUnderLock>
class CondVar {
public:
    void give(int t)
    {
        std::unique_lock lock(mutex_);
        turn_ = t;
        if constexpr (!NotifyUnderLock)
            lock.unlock();
        changed_.notify_one();
    }
    void wait_turn(int t)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return turn_ == t; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;  // both sides wait here for their turn
    int turn_ = 0;                     // guarded by mutex_
};

// One word per side: 0 while the side has no turn, 1 once it is given, 2
// while it has none and its waiter may be asleep. give() calls into the
// kernel only on 2, so a turn handed to a thread that has not yet gone to
// sleep costs no system call: as sem_post, which wakes only when a thread
// waits, and unlike a futex that is woken every time. With Polls > 0 the
// waiter first reads its word up to Polls times, a pause between reads,
// before it announces its sleep.
template <int Polls>
class Futex {
public:
    void give(int t)
    {
        std::atomic<int>& w = word(t);
        if (w.exchange(1) == 2)
            syscall(SYS_futex, &w, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    void wait_turn(int t)
    {
        std::atomic<int>& w = word(t);
        for (int i = 0; i < Polls && w.load(std::memory_order_relaxed) != 1; i++)
            pause();
        for (;;) {
            int expected = 1;
            if (w.compare_exchange_strong(expected, 0))
                return;
            // Announce the sleep; the kernel sleeps only while the word is
            // still 2, so a give() between here and there is not missed.
            expected = 0;
            if (w.compare_exchange_strong(expected, 2) || expected == 2)
                syscall(SYS_futex, &w, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
        }
    }

private:
    static void pause()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    std::atomic<int>& word(int t)
    {
        return t == 1 ? there_ : back_;
    }
    std::atomic<int> there_{0};
    std::atomic<int> back_{0};
};

constexpr int spin_polls = 2000;

struct Placement {
    std::string name;
    int timing_core;
    int partner_core;
    long trips;  // a pass's work at the nominal pass length
};

constexpr long warm_trips = 50;

// `trips` timed round trips after a few untimed ones; the partner is
// created and pinned before the clock starts, and counts every turn it gets.
template <typename Mechanism>
bench::Pass pass(const Placement& p, long trips)
{
    const bench::Watchdog watchdog(bench::pass_limits(options, 120), "handoff " + p.name);
    // A smoke run needs only a few untimed turns: it proves the hand-off
    // runs and counts, and each turn is a wake-up that a loaded core delays.
    const long warm = options.smoke ? 5 : warm_trips;
    Mechanism m;
    std::latch ready(1);
    long partner_turns = 0;
    bench::Switches partner_from;
    bench::Switches partner_to;
    std::thread partner([&] {
        if (bench::pin(p.partner_core) != 0) {
            bench::fail("handoff: cannot pin the partner to core " +
                        std::to_string(p.partner_core));
        }
        ready.count_down();
        for (long i = 0; i < warm + trips; i++) {
            m.wait_turn(1);
            if (i == warm)
                partner_from = bench::thread_switches();
            partner_turns++;
            m.give(0);
        }
        partner_to = bench::thread_switches();
    });
    ready.wait();
    for (long i = 0; i < warm; i++) {
        m.give(1);
        m.wait_turn(0);
    }
    const bench::Switches from = bench::thread_switches();
    const auto begun = std::chrono::steady_clock::now();
    for (long i = 0; i < trips; i++) {
        m.give(1);
        m.wait_turn(0);
    }
    const double seconds = bench::seconds_since(begun);
    const bench::Switches to = bench::thread_switches();
    partner.join();
    if (partner_turns != warm + trips) {
        bench::fail("handoff " + p.name + ": the partner had " + std::to_string(partner_turns) +
                    " turns, not " + std::to_string(warm + trips));
    }
    return {
        seconds, 0, to.voluntary - from.voluntary + partner_to.voluntary - partner_from.voluntary,
        to.involuntary - from.involuntary + partner_to.involuntary - partner_from.involuntary, -1};
}

template <typename Mechanism>
bench::Contender contender(const std::string& name, const Placement& p)
{
    return {name, [p](long trips) { return pass<Mechanism>(p, trips); }};
}

// What each contender is, for the report.
bench::json about()
{
    return {
        {"futex, sleeps at once",
         "one futex word per side, woken only when its waiter has said it may sleep; the waiter "
         "says so at once. The baseline by design: one wake call and one wait call a turn at "
         "most, the least a hand-off that sleeps at once must make; not measured to be the "
         "fastest of them"},
        {"futex, polls then sleeps",
         "the same, but the waiter first reads its word up to " + std::to_string(spin_polls) +
             " times, a pause instruction between reads, before it says it may sleep"},
        {"semaphores", "two unnamed semaphores, sem_post and sem_wait"},
        {"condition variable, notify under lock",
         "one std::mutex and one std::condition_variable, notified before unlocking"},
        {"condition variable, notify after unlock", "the same, notified after unlocking"}};
}

// Where the two sides run: on two cores and on one, as the cores this
// process may use allow; what cannot run goes into skipped.
std::vector<Placement> choose_placements(bench::json& skipped)
{
    // The cores named are the last ones this process may use: the first
    // ones are the likeliest to take the machine's interrupts.
    const std::vector<int> cores = bench::allowed_cores();
    std::vector<Placement> placements;
    if (cores.size() >= 2) {
        const int a = cores[cores.size() - 2];
        const int b = cores.back();
        placements.push_back(
            {"two cores, " + std::to_string(a) + " and " + std::to_string(b), a, b, 2000});
    } else {
        skipped["two cores"] = "the process may run on one core only";
    }
    if (!cores.empty()) {
        const int a = cores.back();
        placements.push_back({"one core, " + std::to_string(a), a, a, 10000});
    }
    return placements;
}

// One placement's row: every mechanism, paired with the baseline, the
// timing thread pinned to its core for the row and let go after it.
bench::json run_row(const Placement& p, const bench::Plan& plan, double target_seconds,
                    double nominal_seconds, bench::json& skipped)
{
    cpu_set_t before;
    CPU_ZERO(&before);
    pthread_getaffinity_np(pthread_self(), sizeof before, &before);
    const int error = bench::pin(p.timing_core);
    if (error != 0) {
        skipped[p.name] = std::string("cannot pin to core ") + std::to_string(p.timing_core) +
                          ": " + std::generic_category().message(error);
        return nullptr;
    }
    const std::vector<bench::Contender> contenders = {
        contender<Futex<0>>("futex, sleeps at once", p),
        contender<Futex<spin_polls>>("futex, polls then sleeps", p),
        contender<Semaphores>("semaphores", p),
        contender<CondVar<true>>("condition variable, notify under lock", p),
        contender<CondVar<false>>("condition variable, notify after unlock", p),
    };
    const long trips = options.smoke ? 20
                                     : std::max(1L, std::lround(static_cast<double>(p.trips) *
                                                                target_seconds / nominal_seconds));
    bench::json group = bench::run_paired(p.name, contenders, trips, plan);
    group["cores"] = {p.timing_core, p.partner_core};
    group["pinned"] = true;
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    return group;
}

}  // namespace

int main(int argc, char** argv)
try {
    options = bench::parse_options(argc, argv);
    bench::json out = bench::header("handoff", options);
    bench::begin(options, out);
    // The budget of a row is shared by six sittings, each a process of its own.
    const bench::Plan whole = options.smoke
                                  ? bench::Plan{2, 2, 0, bench::Figure::micros_per_unit}
                                  : bench::Plan{12, 400, 30, bench::Figure::micros_per_unit};
    const int sittings = bench::sittings_of(options, 6);
    const bench::Plan plan = bench::sitting_plan(whole, sittings);
    // The work of a pass is fixed, the same in every run (see each
    // placement's trips): chosen once so that the baseline's pass would last
    // about the nominal length where it was chosen.
    const double nominal_seconds = 0.02;
    const double target_seconds = options.pass_seconds > 0 ? options.pass_seconds : nominal_seconds;
    const bench::Limits limits = bench::pass_limits(options, 120);
    out["baseline"] = "futex, sleeps at once";
    out["figure"] = "microseconds per round trip";
    out["spin_polls"] = spin_polls;
    out["about"] = about();
    out["plan"] = bench::plan_json(whole, target_seconds, limits);
    out["plan"]["sittings"] = sittings;
    out["plan"]["sitting"] = bench::plan_json(plan, target_seconds, limits);
    if (sittings > 1 && options.sitting == 0) {
        bench::run_sittings(argc, argv, sittings, out);
        bench::write_data(out);
        return 0;
    }
    out["skipped"] = bench::json::object();
    out["groups"] = bench::json::array();
    for (const Placement& p : choose_placements(out["skipped"])) {
        if (p.name.find(options.only) == std::string::npos)
            continue;
        bench::json group = run_row(p, plan, target_seconds, nominal_seconds, out["skipped"]);
        if (!group.is_null())
            out["groups"].push_back(group);
    }
    for (const auto& [name, why] : out["skipped"].items())
        std::printf("skipped: %s (%s)\n", name.c_str(), why.get<std::string>().c_str());
    bench::write_data(out);
    return 0;
} catch (const std::exception& e) {
    bench::fail(std::string("handoff: ") + e.what());
}
