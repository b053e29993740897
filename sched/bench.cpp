// sched_bench: what the scheduler costs and how far its search reaches.
//   --switch      one switch of each mechanism that could hand the turn from
//                 one thread of a program to the next: two fibers of our own
//                 (fiber.h), the C library's swapcontext, and two real
//                 threads handing a turn through a futex;
//   (default)     schedules a second, with the reduction and without it, the
//                 time to explore every schedule of each technique's right
//                 code within its bounds (the monitor in the configuration
//                 of the goal: capacity 2, two producers of two items, two
//                 consumers, main typing s then b, at most 2 preemptions and
//                 1 spurious wake-up), and for each mistake the schedule
//                 number and time of its first counterexample at the smallest
//                 bounds its entry gives.
// Run on one core, pinned by the caller (taskset). --smoke: a quick run of
// every part with small bounds, for the test suite.
#include "explore.h"
#include "fiber.h"
#include "workloads.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace sched;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// --- the switches -----------------------------------------------------------

constexpr long switches = 2'000'000;

Fiber home;
Fiber other;
long bounced = 0;

void bounce()
{
    for (;;) {
        bounced++;
        Fiber::switch_to(other, home);
    }
}

double fiber_switch(long n)
{
    other.reset(bounce);
    const Clock::time_point t = Clock::now();
    for (long i = 0; i < n; i++)
        Fiber::switch_to(home, other);
    return seconds_since(t) / static_cast<double>(2 * n);
}

ucontext_t main_context;
ucontext_t side_context;

void side()
{
    for (;;)
        swapcontext(&side_context, &main_context);
}

double context_switch(long n)
{
    static char stack[64 * 1024];
    getcontext(&side_context);
    side_context.uc_stack.ss_sp = stack;
    side_context.uc_stack.ss_size = sizeof stack;
    makecontext(&side_context, side, 0);
    const Clock::time_point t = Clock::now();
    for (long i = 0; i < n; i++)
        swapcontext(&main_context, &side_context);
    return seconds_since(t) / static_cast<double>(2 * n);
}

std::atomic<int> turn{0};

void wait_for(int mine)
{
    while (turn.load() != mine) {
        syscall(SYS_futex, reinterpret_cast<int*>(&turn), FUTEX_WAIT_PRIVATE, 1 - mine, nullptr,
                nullptr, 0);
    }
}

void hand_to(int next)
{
    turn.store(next);
    syscall(SYS_futex, reinterpret_cast<int*>(&turn), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

double thread_switch(long n)
{
    turn = 0;
    std::thread b([n] {
        for (long i = 0; i < n; i++) {
            wait_for(1);
            hand_to(0);
        }
    });
    const Clock::time_point t = Clock::now();
    for (long i = 0; i < n; i++) {
        hand_to(1);
        wait_for(0);
    }
    const double s = seconds_since(t);
    b.join();
    return s / static_cast<double>(2 * n);
}

void print_switches(long n)
{
    std::printf("One switch, averaged over %ld round trips:\n", n);
    std::printf("  fibers (fiber.h)          %8.1f ns\n", fiber_switch(n) * 1e9);
    std::printf("  swapcontext               %8.1f ns\n", context_switch(n) * 1e9);
    std::printf("  threads, futex hand-off   %8.1f ns\n", thread_switch(n / 10) * 1e9);
}

// --- the searches -------------------------------------------------------------

const Subject* find(std::string_view technique, std::string_view mistake)
{
    for (const Subject& s : subjects()) {
        if (s.technique == technique && s.mistake == mistake)
            return &s;
    }
    return nullptr;
}

Setting words(std::string_view text, Bounds& b)
{
    Setting s;
    std::istringstream in{std::string(text)};
    std::string w;
    while (in >> w) {
        const std::string key = w.substr(0, w.find('='));
        const std::string value = w.substr(w.find('=') + 1);
        if (key == "preemptions") {
            b.preemptions = std::stoi(value);
        } else if (key == "spurious") {
            b.spurious = std::stoi(value);
        } else {
            s[key] = value;
        }
    }
    return s;
}

void right_code(const char* technique, const char* configuration, Bounds b, bool reduce,
                double limit)
{
    Bounds unused;
    const Made made = make_workload(*find(technique, ""), words(configuration, unused));
    Machine m;
    Search s;
    s.bounds = b;
    s.reduce = reduce;
    s.seconds = limit;
    const Explored e = explore(m, *made.workload, s);
    std::printf("  %-8s %-48s K=%d S=%d %-9s %12llu schedules %10.0f /s  %8.2f s  %s\n", technique,
                configuration, b.preemptions, b.spurious, reduce ? "reduced" : "full",
                static_cast<unsigned long long>(e.schedules),
                static_cast<double>(e.schedules) / e.seconds, e.seconds,
                e.found      ? ("BROKEN: " + e.found->violation.text).c_str()
                : e.finished ? "every schedule"
                             : "unfinished");
    std::fflush(stdout);
}

void mistakes()
{
    std::printf("\nEach mistake's first counterexample, bounds raised from 0, 0 to its entry's:\n");
    for (const Subject& s : subjects()) {
        if (s.mistake.empty())
            continue;
        Bounds b{0, 0, 2000};
        const Setting setting = words(s.explore, b);
        const Made made = make_workload(s, setting);
        Machine m;
        Search search;
        search.bounds = b;
        Bounds at;
        const Explored e = explore_smallest(m, *made.workload, search, at);
        std::size_t steps = 0;
        if (e.found)
            steps = e.found->choices.size();
        std::printf("  %-24s K=%d S=%d  schedule %8llu  %8.4f s  %3zu steps  %s%s\n",
                    std::string(s.mistake).c_str(), at.preemptions, at.spurious,
                    static_cast<unsigned long long>(e.found ? e.found->schedule : 0),
                    e.found ? e.found->seconds : e.seconds, steps,
                    e.found ? e.found->violation.guarantee.c_str() : "NOT FOUND",
                    e.found && e.found->violation.guarantee == s.shows ? "" : "  (not its SHOWS)");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    if (argc > 1 && std::strcmp(argv[1], "--switch") == 0) {
        print_switches(switches);
        return 0;
    }
    print_switches(smoke ? 10'000 : switches);
    const char* goal = "capacity=2 producers=2 items=2 consumers=2 keys=sb";
    std::printf("\nThe right code, every schedule within the bounds (the full search cut at "
                "%s s):\n",
                smoke ? "1" : "120");
    const double limit = smoke ? 1 : 120;
    if (smoke) {
        right_code("conveyor", "capacity=1 producers=1 items=1 consumers=1 keys=sb", {1, 1, 2000},
                   true, 0);
        right_code("barrier", "", {0, 0, 2000}, true, 0);
    } else {
        for (const bool reduce : {true, false}) {
            right_code("conveyor", goal, {2, 1, 2000}, reduce, reduce ? 0 : limit);
            right_code("conveyor", "capacity=2 producers=2 items=2 consumers=1 keys=sb",
                       {2, 1, 2000}, reduce, reduce ? 0 : limit);
            right_code("baton", "", {3, 1, 2000}, reduce, limit);
            right_code("tandem", "", {3, 1, 2000}, reduce, limit);
            right_code("barrier", "", {2, 0, 2000}, reduce, reduce ? 0 : limit);
        }
    }
    mistakes();
    return 0;
}
