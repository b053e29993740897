// What the kernel's record of wake-ups decides, over every kind: the call
// whose wake-up ended a sleep, and the locks that never slept.
#include "wait_kinds.h"

#include "values.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace trace::rules {

namespace {

// The candidate whose call made the last wake-up of the wait's sleep in the
// kernel's record, if one did.
const Release* woken_by(const Wait& w, const std::map<int, std::vector<Wakeup>>& of)
{
    const auto list = of.find(w.tid);
    if (list == of.end() || !w.ended || w.passed || w.timed_out)
        return nullptr;
    const Release* by = nullptr;
    for (const Wakeup& k : list->second) {
        if (k.at < w.begin || k.at > w.end)
            continue;
        for (const Release& c : w.candidates) {
            if (c.tid == k.waker && c.at <= k.at && k.at <= c.until)
                by = &c;
        }
    }
    return by;
}

// How many times the kernel woke thread tid from from up to until.
long wakeups_between(const std::map<int, std::vector<Wakeup>>& of, int tid, Clock::time_point from,
                     Clock::time_point until)
{
    const auto list = of.find(tid);
    if (list == of.end())
        return 0;
    return std::count_if(list->second.begin(), list->second.end(),
                         [&](const Wakeup& k) { return k.at >= from && k.at <= until; });
}

// The call another thread of the program was in when the kernel's record
// has it make the last wake-up of w's sleep, if that call releases a mutex
// (an unlock, or a condition wait, which unlocks it as it begins): for a
// lock, the release, whichever of them it was and whenever it began. A
// wake-up from inside no such call (a record uftrace lost) names nothing.
std::optional<Release> waker_call(const Wait& w, const std::map<int, std::vector<Wakeup>>& of,
                                  const std::map<int, const Thread*>& threads)
{
    static const std::set<std::string, std::less<>> releases = {
        "pthread_mutex_unlock", "pthread_rwlock_unlock", "pthread_cond_wait",
        "pthread_cond_timedwait", "pthread_cond_clockwait"};
    const auto list = of.find(w.tid);
    if (list == of.end() || !w.ended)
        return std::nullopt;
    const Wakeup* last = nullptr;
    for (const Wakeup& k : list->second) {
        if (k.at >= w.begin && k.at <= w.end)
            last = &k;
    }
    if (last == nullptr || last->waker == w.tid)
        return std::nullopt;
    const auto t = threads.find(last->waker);
    if (t == threads.end())
        return std::nullopt;
    std::optional<Release> by = call_at(*t->second, last->at);
    if (by && releases.count(by->call) == 0)
        return std::nullopt;
    return by;
}

}  // namespace

bool is_lock(const Wait& w)
{
    return w.call.starts_with("pthread_mutex_") || w.call.starts_with("pthread_rwlock_");
}

std::optional<Release> call_at(const Thread& t, Clock::time_point at)
{
    const Call* in = nullptr;
    for (const Call& c : t.calls) {
        if (c.begin <= at && at <= c.end && (in == nullptr || c.depth > in->depth))
            in = &c;
    }
    if (in == nullptr)
        return std::nullopt;
    return release_of({&t, in, routine_of(in->caller)}, at);
}

std::set<int> kernel_recorded(const std::vector<Recording>& recordings)
{
    std::set<int> recorded;
    for (const Recording& r : recordings) {
        if (!r.wakeups.empty())
            recorded.insert(r.pid);
    }
    return recorded;
}

const Wakeup* last_wakeup(const Recording& r, const Use& u)
{
    const Wakeup* last = nullptr;
    for (const Wakeup& k : r.wakeups) {
        if (k.woken == u.thread->tid && k.at >= u.call->begin && k.at <= u.call->end &&
            (last == nullptr || k.at > last->at))
            last = &k;
    }
    return last;
}

// Where the kernel's record is there: the candidate whose call made the
// last wake-up of the sleep released it. A condition wait's re-acquisition
// then begins at that wake-up, with only the unlocks after it.
void from_kernel(const std::vector<Recording>& recordings, std::vector<Wait>& found)
{
    std::map<int, std::vector<Wakeup>> of;  // by the thread woken
    std::map<int, const Thread*> threads;   // of the program, by id
    for (const Recording& r : recordings) {
        for (const Wakeup& k : r.wakeups)
            of[k.woken].push_back(k);
        for (const Thread& t : r.threads)
            threads[t.tid] = &t;
    }
    if (of.empty())
        return;
    for (auto& [tid, list] : of) {
        std::stable_sort(list.begin(), list.end(),
                         [](const Wakeup& a, const Wakeup& b) { return a.at < b.at; });
    }
    // A lock whose thread the kernel did not wake during it never slept (its
    // futex call found the lock changed and returned at once): no wait.
    const std::set<int> recorded = kernel_recorded(recordings);
    std::erase_if(found, [&](const Wait& w) {
        return !w.reacquire && w.ended && !w.timed_out && is_lock(w) &&
               recorded.count(w.pid) != 0 && wakeups_between(of, w.tid, w.begin, w.end) == 0;
    });
    std::map<std::pair<int, Clock::rep>, Clock::time_point> woken;  // (tid, end) -> wake-up
    for (Wait& w : found) {
        if (w.reacquire)
            continue;
        if (const Release* by = woken_by(w, of)) {
            w.release = *by;
            w.claim = Claim::kernel;
            woken[{w.tid, w.end.time_since_epoch().count()}] = by->at;
        } else if (is_lock(w) && !w.timed_out && recorded.count(w.pid) != 0) {
            if (const auto by = waker_call(w, of, threads)) {
                w.candidates.push_back(*by);
                w.release = *by;
                w.claim = Claim::kernel;
            }
        }
    }
    for (Wait& w : found) {
        if (!w.reacquire)
            continue;
        const auto at = woken.find({w.tid, w.end.time_since_epoch().count()});
        if (at != woken.end() && at->second > w.begin) {
            w.begin = at->second;
            std::erase_if(w.candidates, [&](const Release& c) { return c.at < w.begin; });
            w.release.reset();
            decide(w, w.candidates);
        }
        if (const Release* by = woken_by(w, of)) {
            w.release = *by;
            w.claim = Claim::kernel;
        } else if (at != woken.end() && wakeups_between(of, w.tid, at->second, w.end) <= 1) {
            // Woken once since the call that ended the condition wait, by
            // that call: it found the mutex free and never slept on it.
            w.candidates.clear();
        } else if (at != woken.end()) {
            // Woken again, by a release the calls do not show.
            if (const auto by = waker_call(w, of, threads)) {
                w.candidates = {*by};
                w.release = *by;
                w.claim = Claim::kernel;
            }
        }
    }
    // A re-acquisition left without a candidate after the wake-up, or
    // without time for a sleep, was none.
    std::erase_if(found, [](const Wait& w) {
        return w.reacquire && (w.candidates.empty() || w.end - w.begin < sleep_floor);
    });
}

}  // namespace trace::rules
