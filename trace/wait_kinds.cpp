// What the rules of the kinds of wait share: a call as a wait or as a
// release, and what candidates decide.
#include "wait_kinds.h"

#include <algorithm>

namespace trace::rules {

Release release_of(const Use& u, Clock::time_point at)
{
    const Thread& t = *u.thread;
    // A given moment may lie past the call's end, so the later of the two keeps until from
    // preceding at; woken_by accepts a wake-up only between them.
    return {t.pid, t.tid, t.process, t.name, u.call->name, u.in, at, std::max(at, u.call->end)};
}

Release release_of(const Use& u)
{
    return release_of(u, u.call->begin);
}

Wait wait_of(const Use& u, const std::string& object, const std::string& label)
{
    const Thread& t = *u.thread;
    Wait w;
    w.timed = u.timed;
    w.timed_out = u.timed_out && u.call->ended;
    if (w.timed_out)
        w.claim = Claim::timed_out;
    w.pid = t.pid;
    w.tid = t.tid;
    w.process = t.process;
    w.thread = t.name;
    w.call = u.call->name;
    w.in = u.in;
    w.object = object;
    w.label = label + (w.timed_out ? " (timed out)" : w.timed ? " (timed)" : "");
    w.begin = u.call->begin;
    w.end = u.call->end;
    w.ended = u.call->ended;
    return w;
}

Clock::duration length(const Call& c)
{
    return c.end - c.begin;
}

std::vector<Release> during(const Wait& w, const std::vector<Use>& releases)
{
    std::vector<Release> found;
    for (const Use& u : releases) {
        // For a wait from 10 to 20, an unlock running from 5 to 12 counts, but a condition wait
        // from 5 to 30 let the mutex go at 5 and does not.
        const Clock::time_point until = u.at_begin ? u.call->begin : u.call->end;
        if (u.thread->tid != w.tid && u.call->begin <= w.end && until >= w.begin)
            found.push_back(release_of(u));
    }
    return found;
}

void decide(Wait& w, std::vector<Release> candidates, Claim single)
{
    // Earliest first, since match_condition starts the re-acquisition at the front candidate's
    // moment.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Release& a, const Release& b) { return a.at < b.at; });
    w.candidates = std::move(candidates);
    if (w.candidates.size() == 1) {
        w.claim = single;
        w.release = w.candidates.front();
    } else {
        // A release set by an earlier call stays in place here, so from_kernel resets it before
        // deciding again on fewer candidates.
        w.claim = w.candidates.empty() ? Claim::none : Claim::one_of;
    }
}

}  // namespace trace::rules
