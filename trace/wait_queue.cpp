// A message queue's receives and sends: the kernel hands each message to
// the receiver that blocked first, of the highest priority; a send waits
// only for room.
#include "wait_kinds.h"

#include "values.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <tuple>

namespace trace::rules {

namespace {

// The stretches of a queue's life that begin and end with it empty: at any
// moment when as many sends have begun as receives have returned, the
// receives that returned took exactly the messages of the sends that had
// begun (a message enters the queue during its send, and a receive returns
// one that entered before). A receive takes a message of its own stretch,
// whatever the order of the calls inside it. Each send and each receive is
// given the number of its stretch; if the recording shows a receive return
// more messages than were sent, the queue held some from before and there
// is one stretch.
std::map<const Use*, std::size_t> queue_stretches(const std::vector<const Use*>& sends,
                                                  const std::vector<const Use*>& receives)
{
    // At one moment a send's begin counts before a receive's return.
    std::vector<std::tuple<Clock::time_point, int, const Use*>> events;
    events.reserve(sends.size() + receives.size());
    for (const Use* s : sends)
        events.emplace_back(s->call->begin, 0, s);
    for (const Use* r : receives)
        events.emplace_back(r->call->ended ? r->call->end : Clock::time_point::max(), 1, r);
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    std::map<const Use*, std::size_t> stretch;
    std::size_t n = 0;
    long long held = 0;
    bool sound = true;
    for (const auto& [at, returned, use] : events) {
        stretch[use] = n;
        held += returned != 0 ? -1 : 1;
        if (held < 0)
            sound = false;
        if (held == 0 && sound)
            n++;
    }
    if (!sound) {
        for (auto& [use, k] : stretch)
            k = 0;
    }
    return stretch;
}

// Receivers that may have changed places in the queue's line: a thread can
// be preempted between entering mq_receive and sleeping in the kernel, so
// only receivers that entered further apart than either_order are taken to
// have blocked in that order; and two sends whose calls overlap may leave
// their messages in either order, so their receivers too. Each receive is
// given the number of its group of receivers that may have changed places.
std::map<const Use*, std::size_t> queue_swaps(const std::vector<const Use*>& receives,
                                              const std::map<const Use*, const Use*>& taken)
{
    constexpr auto either_order = std::chrono::milliseconds(20);
    std::vector<std::size_t> group(receives.size());
    for (std::size_t i = 0; i < group.size(); i++)
        group[i] = i;
    const auto root = [&](std::size_t i) {
        while (group[i] != i)
            i = group[i];
        return i;
    };
    const auto overlap = [&](const Use* a, const Use* b) {
        const auto sa = taken.find(a);
        const auto sb = taken.find(b);
        return sa != taken.end() && sb != taken.end() &&
               sa->second->call->begin <= sb->second->call->end &&
               sb->second->call->begin <= sa->second->call->end;
    };
    for (std::size_t i = 0; i < receives.size(); i++) {
        for (std::size_t j = i + 1; j < receives.size(); j++) {
            const auto gap = receives[j]->call->begin - receives[i]->call->begin;
            if (gap < either_order || overlap(receives[i], receives[j]))
                group[root(j)] = root(i);
        }
    }
    std::map<const Use*, std::size_t> by;
    for (std::size_t i = 0; i < receives.size(); i++)
        by[receives[i]] = root(i);
    return by;
}

// The queue as the kernel's rule runs it over the calls' times: a send hands
// its message to the receiver that blocked first, or else queues it, highest
// priority first and in the order sent within a priority, for the next
// receive.
struct QueueRule {
    std::map<const Use*, const Use*> taken;  // receive -> send
    std::set<const Use*> may_block;          // sends that found messages waiting
};

QueueRule run_queue_rule(const std::vector<const Use*>& sends,
                         const std::vector<const Use*>& receives)
{
    const auto priority = [](const Use* s) {
        return s->call->args.size() > 1 ? number(s->call->args[1]) : 0;
    };
    QueueRule rule;
    std::vector<const Use*> line;    // blocked receivers, first blocked first
    std::vector<const Use*> queued;  // messages not yet received
    std::size_t s = 0;
    for (std::size_t r = 0; r <= receives.size(); r++) {
        // The sends before this receive began, each to the first in line.
        const Clock::time_point until =
            r < receives.size() ? receives[r]->call->begin : Clock::time_point::max();
        for (; s < sends.size() && sends[s]->call->begin <= until; s++) {
            // Receivers that ended before the send began did not take it.
            std::erase_if(line, [&](const Use* x) {
                return x->call->ended && x->call->end < sends[s]->call->begin;
            });
            if (line.empty()) {
                // Only a send that finds messages waiting may find the
                // queue full.
                if (!queued.empty())
                    rule.may_block.insert(sends[s]);
                queued.push_back(sends[s]);
            } else {
                rule.taken[line.front()] = sends[s];
                line.erase(line.begin());
            }
        }
        if (r == receives.size())
            break;
        if (queued.empty()) {
            line.push_back(receives[r]);
            continue;
        }
        const auto best =
            std::max_element(queued.begin(), queued.end(),
                             [&](const Use* a, const Use* b) { return priority(a) < priority(b); });
        rule.taken[receives[r]] = *best;
        queued.erase(best);
    }
    return rule;
}

// The receives' waits: each one's message is one of the sends of its
// stretch of the queue that began before it returned; of these, the rule
// gives it one of those it gave to the receivers it may have changed places
// with, unless the calls contradict the rule in the stretch (a receiver
// preempted longer still).
void receive_waits(const Object& o, const std::vector<const Use*>& sends,
                   const std::vector<const Use*>& receives,
                   const std::map<const Use*, const Use*>& taken, std::vector<Wait>& found)
{
    const std::map<const Use*, std::size_t> apart = queue_stretches(sends, receives);
    const std::map<const Use*, std::size_t> swappable = queue_swaps(receives, taken);
    // Where a receive's message by the rule is not one of its stretch that
    // began before it returned, the calls contradict the rule in that
    // stretch: its receives have all its sends as candidates.
    std::set<std::size_t> contradicted;
    for (const Use* r : receives) {
        const auto t = taken.find(r);
        if (r->call->ended && (t == taken.end() || apart.at(t->second) != apart.at(r) ||
                               t->second->call->begin > r->call->end))
            contradicted.insert(apart.at(r));
    }
    for (const Use* r : receives) {
        Wait w = wait_of(*r, o.name, r->thread->name + " waits on " + o.name);
        if (!w.ended) {
            found.push_back(std::move(w));
            continue;
        }
        std::vector<const Use*> stretch;
        std::vector<const Use*> may;
        for (const Use* send : sends) {
            if (apart.at(send) != apart.at(r) || send->call->begin > w.end)
                continue;
            stretch.push_back(send);
            const bool ruled = std::any_of(taken.begin(), taken.end(), [&](const auto& x) {
                return x.second == send && swappable.at(x.first) == swappable.at(r);
            });
            if (ruled)
                may.push_back(send);
        }
        if (may.empty() || contradicted.count(apart.at(r)) != 0)
            may = stretch;
        if (may.empty()) {
            decide(w, during(w, o.releases));
            found.push_back(std::move(w));
            continue;
        }
        if (may.size() == 1 && may.front()->call->begin < w.begin) {
            w.passed = true;
            w.claim = Claim::passed;
            w.earlier = release_of(*may.front());
            found.push_back(std::move(w));
            continue;
        }
        std::vector<Release> candidates;
        candidates.reserve(may.size());
        for (const Use* m : may)
            candidates.push_back(release_of(*m));
        decide(w, candidates, Claim::queue_rule);
        found.push_back(std::move(w));
    }
}

// A send waits for room only when it found messages waiting and slept
// while another thread received from the queue; each receive that
// ended during it made room.
void send_waits(const Object& o, const std::vector<const Use*>& sends,
                const std::vector<const Use*>& receives, const std::set<const Use*>& may_block,
                std::vector<Wait>& found)
{
    for (const Use* s : sends) {
        if (may_block.count(s) == 0 || !s->call->ended || length(*s->call) < send_floor)
            continue;
        Wait w = wait_of(*s, o.name, s->thread->name + " waits for room on " + o.name);
        std::vector<Release> room;
        for (const Use* r : receives) {
            if (r->thread->tid != w.tid && r->call->ended && r->call->end >= w.begin &&
                r->call->end <= w.end)
                room.push_back(release_of(*r, r->call->end));
        }
        if (room.empty())
            continue;
        decide(w, room);
        found.push_back(std::move(w));
    }
}

}  // namespace

// A queue's sends and receives, each in the order its call began, paired by
// the kernel's rule where the calls decide it. A timed send or receive that
// returned its timeout left or took no message: a wait that nothing ended.
void match_queue(const Object& o, const Objects& /*all*/, std::vector<Wait>& found)
{
    for (const std::vector<Use>* u : {&o.releases, &o.waits}) {
        for (const Use& x : *u) {
            if (x.timed_out && x.call->ended && length(*x.call) >= sleep_floor) {
                const std::string waits = u == &o.waits ? " waits on " : " waits for room on ";
                found.push_back(wait_of(x, o.name, x.thread->name + waits + o.name));
            }
        }
    }
    std::vector<const Use*> sends;
    for (const Use& s : o.releases) {
        if (!s.timed_out)
            sends.push_back(&s);
    }
    std::stable_sort(sends.begin(), sends.end(),
                     [](const Use* a, const Use* b) { return a->call->begin < b->call->begin; });
    std::vector<const Use*> receives;
    for (const Use& r : o.waits) {
        if (!r.timed_out)
            receives.push_back(&r);
    }
    std::stable_sort(receives.begin(), receives.end(),
                     [](const Use* a, const Use* b) { return a->call->begin < b->call->begin; });
    const QueueRule rule = run_queue_rule(sends, receives);
    receive_waits(o, sends, receives, rule.taken, found);
    send_waits(o, sends, receives, rule.may_block, found);
}

}  // namespace trace::rules
