// The watchdog of a pass: tells a pass that has stalled from one that is
// only slow, and ends the sitting with every thread's stack in its data.
//
// Every pass keeps a core busy while it runs: its threads hand items or
// turns to each other, and a thread that waits is woken by one that works.
// So a pass whose threads have used no CPU at all for `stall` seconds, with
// none of them runnable, can no longer end by itself: every thread sleeps
// on something that nobody will give (a lost wake-up, a deadlock). A pass
// that is still using CPU at its deadline is slow, not stalled: it may be
// starved, livelocked or merely long, and is reported as slow. Either ends
// the sitting (see output.h, end_early), after gdb has taken every thread's
// stack, with each queue's state where the build has debug information.
#pragma once

#include "options.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace bench {

class Watchdog {
public:
    // `what` names the pass in what the watchdog says; `state`, when given,
    // is asked once the pass is stalled or slow, and says how far it got.
    Watchdog(Limits limits, std::string what, std::function<std::string()> state = nullptr);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    Watchdog(Watchdog&&) = delete;
    Watchdog& operator=(Watchdog&&) = delete;

private:
    void watch();
    [[noreturn]] void end(const char* kind, double elapsed, double idle, double cpu);

    Limits limits_;
    std::string what_;
    std::function<std::string()> state_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;  // guarded by mutex_
    std::thread thread_;
};

// What every thread of this process is doing, from /proc (name, state,
// kernel function it sleeps in, system call, kernel stack where readable)
// and from gdb (every stack, the queues' state): for a stalled pass.
nlohmann::json take_stacks();

}  // namespace bench
