#include "chrome_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <utility>

namespace trace {

double micros(Clock::time_point t)
{
    return std::chrono::duration<double, std::micro>(t.time_since_epoch()).count();
}

namespace {

std::string describe(const Release& r)
{
    return r.thread + " (" + r.call + " in " + r.in + ", " + r.process + ")";
}

// What a wait's event says of its end: the claim, the release or the
// candidates, and whether it was still going.
void claim_args(const Wait& w, nlohmann::json& args)
{
    const ClaimWords& says = claim_words(w.claim);
    args["claim"] = says.name;
    if (w.release)
        args["released by"] = describe(*w.release);
    if (says.arrows == Arrows::candidates) {
        nlohmann::json candidates = nlohmann::json::array();
        for (const Release& c : w.candidates)
            candidates.push_back(describe(c));
        args["candidates"] = candidates;
    }
    if (!w.ended)
        args["still waiting at the end"] = true;
}

using nlohmann::json;

// The trace's events, each written out as it is made: the whole document as
// one tree would take several times the memory of its text.
class Events {
public:
    void push_back(const json& e)
    {
        text_ += count_++ == 0 ? "\n" : ",\n";
        // A program may print any bytes, and a caller name a thread so: each
        // byte that is not UTF-8 becomes U+FFFD, as in the picture (svg.h's
        // escape), and the trace stays valid JSON.
        text_ += e.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    std::string document() const
    {
        return "{\"displayTimeUnit\": \"ms\", \"traceEvents\": [" + text_ + "\n]}\n";
    }

private:
    std::string text_;
    std::size_t count_ = 0;
};

// The waits that are calls of their own, by thread and start.
using WaitsAt = std::map<std::pair<int, Clock::rep>, const Wait*>;

WaitsAt waits_at(const std::vector<Wait>& waits)
{
    WaitsAt wait_at;
    for (const Wait& w : waits) {
        if (!w.reacquire && !w.call.empty())
            wait_at[{w.tid, w.begin.time_since_epoch().count()}] = &w;
    }
    return wait_at;
}

// A call's slice: a wait's when the call is one, a sleep's, or a call's.
json call_event(const Thread& t, const Call& c, const WaitsAt& wait_at)
{
    json e = {{"ph", "X"},
              {"cat", "call"},
              {"name", c.name},
              {"pid", t.pid},
              {"tid", t.tid},
              {"ts", micros(c.begin)},
              {"dur", micros(c.end) - micros(c.begin)}};
    json args = json::object();
    if (!c.args.empty())
        args["arguments"] = c.args;
    if (!c.retval.empty())
        args["retval"] = c.retval;
    if (!c.ended)
        args["unfinished"] = true;
    if (is_sleep(c.name))
        e["cat"] = "sleep";
    const auto w = wait_at.find({t.tid, c.begin.time_since_epoch().count()});
    if (w != wait_at.end() && w->second->call == c.name) {
        const Wait& wait = *w->second;
        e["name"] = wait.label;
        e["cat"] = "wait";
        args["call"] = c.name;
        args["object"] = wait.object;
        claim_args(wait, args);
        if (wait.passed) {
            args["passed at once"] = true;
            if (wait.earlier)
                args["took the token of"] = describe(*wait.earlier);
        }
    }
    if (!args.empty())
        e["args"] = args;
    return e;
}

// Each process and thread named and in its order, and the slices of the
// calls of each thread.
void call_events(const std::vector<Recording>& recordings, const WaitsAt& wait_at, Events& events)
{
    int process_index = 0;
    for (const Recording& r : recordings) {
        events.push_back({{"ph", "M"},
                          {"name", "process_name"},
                          {"pid", r.pid},
                          {"args", {{"name", r.process}}}});
        events.push_back({{"ph", "M"},
                          {"name", "process_sort_index"},
                          {"pid", r.pid},
                          {"args", {{"sort_index", process_index++}}}});
        int thread_index = 0;
        for (const Thread& t : r.threads) {
            events.push_back({{"ph", "M"},
                              {"name", "thread_name"},
                              {"pid", t.pid},
                              {"tid", t.tid},
                              {"args", {{"name", t.name}}}});
            events.push_back({{"ph", "M"},
                              {"name", "thread_sort_index"},
                              {"pid", t.pid},
                              {"tid", t.tid},
                              {"args", {{"sort_index", thread_index++}}}});
            for (const Call& c : t.calls)
                events.push_back(call_event(t, c, wait_at));
        }
    }
}

// The waits that are no call of their own: a re-acquisition inside a
// condition wait, and a call uftrace had not written when it ended.
void loose_wait_events(const std::vector<Wait>& waits, Events& events)
{
    for (const Wait& w : waits) {
        if (!w.reacquire && !w.call.empty())
            continue;
        json args = {{"object", w.object}};
        claim_args(w, args);
        events.push_back({{"ph", "X"},
                          {"cat", "wait"},
                          {"name", w.label},
                          {"pid", w.pid},
                          {"tid", w.tid},
                          {"ts", micros(w.begin)},
                          {"dur", micros(w.end) - micros(w.begin)},
                          {"args", args}});
    }
}

// Each arrow starts inside the releasing call and ends inside the wait,
// a nanosecond from the edges: a flow binds to the slice around it.
void arrow_events(const std::vector<Wait>& waits, Events& events)
{
    const double ns = 0.001;
    int id = 0;
    // A wait with candidates has an arrow from each, of their own category.
    for (const Wait& w : waits) {
        const ClaimWords& says = claim_words(w.claim);
        const bool one_of = says.arrows == Arrows::candidates;
        if (says.flow.empty() || (!one_of && !w.release))
            continue;
        const std::string cat(says.flow);
        const std::string name = std::string(says.flow_name) + w.label;
        for (const Release& r : one_of ? w.candidates : std::vector<Release>{*w.release}) {
            id++;
            events.push_back({{"ph", "s"},
                              {"cat", cat},
                              {"name", name},
                              {"id", id},
                              {"pid", r.pid},
                              {"tid", r.tid},
                              {"ts", micros(r.at) + ns}});
            events.push_back({{"ph", "f"},
                              {"bp", "e"},
                              {"cat", cat},
                              {"name", name},
                              {"id", id},
                              {"pid", w.pid},
                              {"tid", w.tid},
                              {"ts", std::max(micros(w.begin), micros(w.end) - ns)}});
        }
    }
}

}  // namespace

std::string chrome_json(const std::vector<Recording>& recordings, const std::vector<Wait>& waits,
                        const std::vector<Unread>& unread)
{
    Events events;
    call_events(recordings, waits_at(waits), events);
    loose_wait_events(waits, events);
    for (const Unread& u : unread) {
        json args = {{"call", u.in}};
        if (u.state != 0)
            args["kernel"] = std::string("asleep (") + u.state + ")";
        events.push_back(
            {{"ph", "X"},
             {"cat", "unread"},
             {"name", u.thread + " blocked in " + u.in + ": not a call this trace reads"},
             {"pid", u.pid},
             {"tid", u.tid},
             {"ts", micros(u.begin)},
             {"dur", micros(u.end) - micros(u.begin)},
             {"args", args}});
    }
    arrow_events(waits, events);
    return events.document();
}

}  // namespace trace
