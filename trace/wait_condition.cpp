// A condition variable's waits: woken by a signal or a broadcast, then a
// wait of their own to re-acquire the mutex; and the signals and
// broadcasts that slept.
#include "wait_kinds.h"

#include "values.h"

namespace trace::rules {

void match_condition(const Object& o, const Objects& all, std::vector<Wait>& found)
{
    const auto mutex = all.find(o.mutex);
    for (const Use& u : o.waits) {
        Wait w = wait_of(u, o.name, u.in + " waits on " + o.name);
        // Timed out, it takes the mutex back after a timeout, not a call.
        if (!w.ended || w.timed_out) {
            found.push_back(std::move(w));
            continue;
        }
        decide(w, during(w, o.releases));
        if (w.candidates.empty() || mutex == all.end()) {
            found.push_back(std::move(w));
            continue;
        }
        // Woken no earlier than the first call that could have woken it,
        // it then takes the mutex back: another thread's unlock after that
        // is one it may have waited for.
        Wait again = wait_of(u, mutex->second.name,
                             u.in + " re-acquires " + mutex->second.name + " after " + o.name);
        again.begin = w.candidates.front().at;
        again.reacquire = true;
        found.push_back(std::move(w));
        // Too short to hold a wake-up and a sleep on the mutex after it.
        if (again.end - again.begin < sleep_floor)
            continue;
        // Unlocks, and other waiters' condition waits, which release the
        // mutex as they begin.
        std::vector<Release> unlocks;
        for (const Use& x : mutex->second.releases) {
            if (x.thread->tid != again.tid && x.call->begin >= again.begin &&
                x.call->begin <= again.end)
                unlocks.push_back(release_of(x));
        }
        if (!unlocks.empty()) {
            decide(again, unlocks);
            found.push_back(std::move(again));
        }
    }
}

// A signal or a broadcast may sleep too: the condition variable lets its
// signaller wait until the waiters of an earlier round have left it. Known
// only from the kernel's record, as a wake-up of the thread during its
// call by another thread of the process, named by the innermost call that
// thread was in then. The wait is drawn from the start of the call to that
// wake-up: "up to".
void signal_waits(const std::vector<Recording>& recordings,
                  const std::vector<std::pair<Use, std::string>>& signals, std::vector<Wait>& found)
{
    for (const auto& [u, object] : signals) {
        const Recording* r = nullptr;
        for (const Recording& x : recordings) {
            if (x.pid == u.thread->pid)
                r = &x;
        }
        if (r == nullptr || r->wakeups.empty() || !u.call->ended || length(*u.call) < sleep_floor)
            continue;
        const Wakeup* last = last_wakeup(*r, u);
        if (last == nullptr || last->waker == u.thread->tid)
            continue;
        const Thread* waker = nullptr;
        for (const Thread& t : r->threads) {
            if (t.tid == last->waker)
                waker = &t;
        }
        const std::optional<Release> in =
            waker != nullptr ? call_at(*waker, last->at) : std::nullopt;
        if (!in)
            continue;
        Wait w = wait_of(u, object, u.in + " waits in " + u.call->name + " on " + object);
        w.end = last->at;
        w.candidates = {*in};
        w.release = w.candidates.front();
        w.claim = Claim::kernel;
        found.push_back(std::move(w));
    }
}

// Without the kernel's record, an unlock during a re-acquisition does not
// tell that the thread slept on the mutex: its wake-up from the condition
// wait may have come after the unlock, when the mutex was free again. The
// unlock stays a candidate and is named as no release.
void unsure_reacquisitions(const std::vector<Recording>& recordings, std::vector<Wait>& found)
{
    const std::set<int> recorded = kernel_recorded(recordings);
    for (Wait& w : found) {
        if (w.reacquire && w.claim == Claim::only && recorded.count(w.pid) == 0) {
            w.claim = Claim::one_of;
            w.release.reset();
        }
    }
}

}  // namespace trace::rules
