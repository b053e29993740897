// The watch that the conveyor of every mistake build carries: it follows the
// monitor's items from beside it and tells on standard error, once each,
// when the buffer holds more than its slots, when an insert comes while it is
// stopped, when an extract finds it empty, when an extract takes another
// item than the oldest, or when a producer, a consumer or a start still
// waits long after its reason to wait has gone. The right program has no
// watch: its narration cannot show these, since it prints no counts and no
// values, and a wake-up that comes late is healed by the next one. Called
// with the monitor's mutex held; the state below has a lock of its own all
// the same, for the watcher thread, which looks at the waiters between those
// calls.
#pragma once

#include "watch_says.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace watch {

using Clock = std::chrono::steady_clock;

// Guards the state below: taken in every call, under the monitor's mutex,
// and by the watcher, which holds no other lock. Made once and never
// destroyed, as the waiters below are, since the watcher runs on while a
// process that ends through exit destroys its statics.
inline std::mutex& guard = *new std::mutex;

// Longer than a waiter whose reason has gone takes to be woken and to take
// the mutex back, even 100 ms late as the preloads make it; a quarter of the
// workers' pause of 2 s, so that a wake-up left to the next insert or
// extract, which comes a pause later, is seen.
constexpr auto woken_within = std::chrono::milliseconds(500);

enum Side { producer, consumer, starter };

// A thread waiting in insert, extract or start, and since when its reason
// to wait has been gone: room in a running buffer for a producer, an item
// for a consumer, a running or an empty buffer for a start; and whether the
// buffer was running then.
struct Waiter {
    pthread_t thread;
    Side side;
    std::optional<Clock::time_point> gone;
    bool running = false;
};
inline std::vector<Waiter>& waiters = *new std::vector<Waiter>;
inline bool told_late[3] = {false, false, false};

// The values inserted and not yet extracted, oldest first, as the inserts
// and extracts came under the mutex.
inline std::deque<int> shadow;
inline bool told_full = false;
inline bool told_empty = false;
inline bool told_order = false;
inline bool told_stopped = false;

inline void inserted(int value, int count, int size, int stopped)
{
    const std::lock_guard held(guard);
    shadow.push_back(value);
    if (count > size && !told_full) {
        told_full = true;
        std::fprintf(stderr, "%s (%d of %d)\n", full.words, count, size);
    }
    if (stopped != 0 && !told_stopped) {
        told_stopped = true;
        std::fprintf(stderr, "%s (%d of %d)\n", into_stopped.words, count, size);
    }
}

inline void extracted(int value, int count)
{
    const std::lock_guard held(guard);
    if (count < 0 || shadow.empty()) {
        if (!told_empty) {
            told_empty = true;
            std::fprintf(stderr, "%s (%d items left)\n", empty.words, count);
        }
        return;
    }
    const int oldest = shadow.front();
    shadow.pop_front();
    if (value != oldest && !told_order) {
        told_order = true;
        std::fprintf(stderr, "%s (%d, not %d)\n", not_oldest.words, value, oldest);
    }
}

inline bool reason_gone(Side side, int count, int size, int stopped)
{
    if (side == starter)
        return stopped == 0 || count == 0;
    return side == producer ? count < size && stopped == 0 : count > 0;
}

// Tells, once for each side, of a waiter whose reason has been gone longer
// than a wake-up takes.
inline void check_late(Clock::time_point now)
{
    for (const Waiter& w : waiters) {
        if (!w.gone || now - *w.gone <= woken_within || told_late[w.side])
            continue;
        told_late[w.side] = true;
        const double late = std::chrono::duration<double>(now - *w.gone).count();
        if (w.side == producer) {
            std::fprintf(stderr, "%s %.1f s after the buffer had room and was running\n",
                         producer_late.words, late);
        } else if (w.side == starter && w.running) {
            std::fprintf(stderr, "%s %.1f s\n", start_on_running.words, late);
        } else if (w.side == starter) {
            std::fprintf(stderr, "%s %.1f s after the stopped buffer had drained\n",
                         start_late.words, late);
        } else {
            std::fprintf(stderr, "%s %.1f s after the buffer held an item\n", consumer_late.words,
                         late);
        }
    }
}

// After every change of count or stopped.
inline void changed(int count, int size, int stopped)
{
    const std::lock_guard held(guard);
    const Clock::time_point now = Clock::now();
    for (Waiter& w : waiters) {
        if (!reason_gone(w.side, count, size, stopped)) {
            w.gone.reset();
        } else if (!w.gone) {
            w.gone = now;
            w.running = stopped == 0;
        }
    }
    check_late(now);
}

// Seen only when it is looked for: left to the calls above, a waiter left
// waiting would be told of at the next insert or extract, a pause later,
// when that call's signal heals the lost wake-up, or never, when the call
// gives the waiter its reason to wait back. The watcher looks every tenth
// of a second, and tells of it 0.5 s after its reason has gone, as the check
// says.
inline void watch_waiters()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::lock_guard held(guard);
        check_late(Clock::now());
    }
}

// The wait of insert (producer), extract (consumer) or start (starter),
// watched. Left out of a traced build's records, so that a recording shows
// the wait as its caller's, where the right program makes it.
__attribute__((no_instrument_function)) inline void
wait(Side side, pthread_cond_t* cond, pthread_mutex_t* mutex, int count, int size, int stopped)
{
    {
        const std::lock_guard held(guard);
        // One watcher for the process, started by its first wait; it lives
        // until the process ends.
        static bool watching = false;
        if (!watching) {
            watching = true;
            std::thread(watch_waiters).detach();
        }
        const Clock::time_point entered = Clock::now();
        waiters.push_back({pthread_self(), side, std::nullopt});
        if (reason_gone(side, count, size, stopped)) {
            waiters.back().gone = entered;
            waiters.back().running = stopped == 0;
        }
    }
    pthread_cond_wait(cond, mutex);
    const std::lock_guard held(guard);
    check_late(Clock::now());
    waiters.erase(std::find_if(waiters.begin(), waiters.end(), [](const Waiter& w) {
        return pthread_equal(w.thread, pthread_self()) != 0;
    }));
}

}  // namespace watch
