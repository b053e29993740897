// The standard output lock, which a puts waits for while another thread's
// puts holds it: known only from the kernel's record.
#include "wait_kinds.h"

#include "values.h"

#include <algorithm>
#include <map>
#include <vector>

namespace trace::rules {

namespace {

// The puts of thread tid, of its puts in time order, that was running at
// the moment at, or none.
const Use* print_around(const std::map<int, std::vector<Use>>& prints, int tid,
                        Clock::time_point at)
{
    const auto of = prints.find(tid);
    if (of == prints.end())
        return nullptr;
    const std::vector<Use>& list = of->second;
    const auto after =
        std::upper_bound(list.begin(), list.end(), at,
                         [](Clock::time_point t, const Use& u) { return t < u.call->begin; });
    if (after == list.begin() || at > (after - 1)->call->end)
        return nullptr;
    return &*(after - 1);
}

}  // namespace

// A thread that slept inside puts waiting for the lock of standard output,
// which another thread's puts held: known only from the kernel's record, as
// a wake-up of the thread, during its puts, by another thread of the
// process while that one was inside a puts of its own (its unlock of the
// stream). A puts that ran long for any other reason, or a sleep in a write
// to a full pipe (woken by the reader, another process), is none. The wait
// is drawn from the start of the call to that wake-up: "up to".
void output_waits(const std::vector<Recording>& recordings, std::vector<Wait>& found)
{
    // A thread's wake-ups and its puts, each in time order, so that each
    // puts finds its last wake-up, and that wake-up the waker's puts around
    // it, in time logarithmic in their number: a program may print a
    // million lines.
    const auto at_begin = [](const Use& a, const Use& b) { return a.call->begin < b.call->begin; };
    for (const Recording& r : recordings) {
        if (r.wakeups.empty())
            continue;
        std::map<int, std::vector<const Wakeup*>> woken;  // by the thread woken
        for (const Wakeup& k : r.wakeups)
            woken[k.woken].push_back(&k);
        for (auto& [tid, list] : woken) {
            std::stable_sort(list.begin(), list.end(),
                             [](const Wakeup* a, const Wakeup* b) { return a->at < b->at; });
        }
        std::map<int, std::vector<Use>> prints;  // by the thread printing
        for (const Thread& t : r.threads) {
            for (const Call& c : t.calls) {
                if (c.name == "puts")
                    prints[t.tid].push_back({&t, &c, short_name(c.caller)});
            }
        }
        for (auto& [tid, list] : prints)
            std::stable_sort(list.begin(), list.end(), at_begin);
        for (const Thread& t : r.threads) {
            const auto mine = prints.find(t.tid);
            const auto wakeups = woken.find(t.tid);
            if (mine == prints.end() || wakeups == woken.end())
                continue;
            for (const Use& u : mine->second) {
                if (!u.call->ended || length(*u.call) < sleep_floor)
                    continue;
                // The last wake-up of the thread by the end of the call, if
                // it came during the call.
                const std::vector<const Wakeup*>& list = wakeups->second;
                const auto after = std::upper_bound(
                    list.begin(), list.end(), u.call->end,
                    [](Clock::time_point t, const Wakeup* k) { return t < k->at; });
                if (after == list.begin() || (*(after - 1))->at < u.call->begin)
                    continue;
                const Wakeup* last = *(after - 1);
                const Use* by = print_around(prints, last->waker, last->at);
                if (by == nullptr)
                    continue;
                Wait w = wait_of(u, "the standard output lock",
                                 u.thread->name + " waits for the standard output lock");
                w.end = last->at;
                w.candidates = {release_of(*by)};
                w.release = w.candidates.front();
                w.claim = Claim::kernel;
                found.push_back(std::move(w));
            }
        }
    }
}

}  // namespace trace::rules
