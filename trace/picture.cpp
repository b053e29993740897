#include "picture.h"

#include "chrome_json.h"
#include "read.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trace {

using tour::Arrow;
using tour::Bar;
using tour::Event;
using tour::Record;

namespace {

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// "2.000 s", or "43 us" below a millisecond, where seconds would read 0.000.
std::string span(double v)
{
    char buf[32];
    if (v >= 0.001) {
        std::snprintf(buf, sizeof buf, "%.3f s", v);
    } else {
        std::snprintf(buf, sizeof buf, "%.0f us", v * 1e6);
    }
    return buf;
}

// What the recording says ended a wait, as the printed line puts it.
std::string ending(const Wait& w)
{
    return claim_words(w.claim).ending(w);
}

// The moment t, in seconds since the run began.
double since(Clock::time_point t, Clock::time_point begun)
{
    return std::max(0.0, seconds(t - begun));
}

// Each line into the lane of the thread whose call wrote it, found by
// its place among the process's writes and by its text. The processes a
// program forks write into its standard output too: their writes are
// among its own.
void lines_to_writers(Record& record, const std::vector<Recording>& recordings)
{
    for (const Recording& first : recordings) {
        if (first.parent != 0)
            continue;
        Recording family;
        const bool forked =
            std::any_of(recordings.begin(), recordings.end(), [&](const Recording& x) {
                return x.session == first.session && x.parent != 0;
            });
        if (forked) {
            for (const Recording& x : recordings) {
                if (x.session == first.session)
                    family.threads.insert(family.threads.end(), x.threads.begin(), x.threads.end());
            }
        }
        const Recording& r = forked ? family : first;
        std::vector<Event*> mine;
        std::vector<std::string> lines;
        for (Event& e : record.events) {
            if (e.process == first.process) {
                mine.push_back(&e);
                lines.push_back(e.text);
            }
        }
        const std::vector<const Thread*> by = line_writers(r, lines);
        for (std::size_t k = 0; k < mine.size(); k++) {
            if (by[k] != nullptr) {
                mine[k]->lane = by[k]->name;
                mine[k]->who = by[k]->name;
            }
        }
    }
}

// A wait's bar, and the arrows into it: from its release, from each of
// its candidates, or from the earlier call whose token it took.
void add_wait(Record& record, const Wait& w, Clock::time_point begun)
{
    const auto at = [&](Clock::time_point t) { return since(t, begun); };
    const std::string still = w.ended ? "" : " (still waiting at the end)";
    record.bars.push_back({w.thread, at(w.begin), at(w.end), w.label + still, w.passed});
    record.bars.back().output = w.call == "puts";
    record.bars.back().timed = w.timed;
    record.bars.back().timed_out = w.timed_out;
    const ClaimWords& says = claim_words(w.claim);
    if (says.arrows == Arrows::release && w.release) {
        record.arrows.push_back({w.release->thread, at(w.release->at), w.thread, at(w.end),
                                 says.arrow(w, *w.release), false});
    } else if (says.arrows == Arrows::candidates) {
        // Each candidate an arrow of its own, drawn as one of several.
        for (const Release& r : w.candidates) {
            Arrow a{r.thread, at(r.at), w.thread, at(w.end), says.arrow(w, r), false};
            a.candidate = true;
            record.arrows.push_back(a);
        }
    } else if (says.arrows == Arrows::earlier && w.earlier) {
        record.arrows.push_back({w.earlier->thread, at(w.earlier->at), w.thread, at(w.begin),
                                 says.arrow(w, *w.earlier), true});
    }
}

// One lane a thread that printed, waited or slept (used), in the order the
// recordings list them; the keystrokes last.
void set_lanes(Record& record, const std::vector<Recording>& recordings,
               const std::map<std::string, bool>& used)
{
    record.lanes.clear();
    for (const Recording& r : recordings) {
        for (const Thread& th : r.threads) {
            if (used.count(th.name) != 0)
                record.lanes.push_back(th.name);
        }
    }
    for (const Event& e : record.events) {
        if (std::find(record.lanes.begin(), record.lanes.end(), e.lane) == record.lanes.end())
            record.lanes.push_back(e.lane);
    }
}

}  // namespace

Traced add_trace(Record& record, const std::vector<Recorded>& recorded, Clock::time_point begun,
                 std::string& json)
{
    std::vector<Recording> recordings;
    recordings.reserve(recorded.size());
    for (const Recorded& r : recorded) {
        for (Recording& p : load(r.dir, r.process, r.threads))
            recordings.push_back(std::move(p));
    }
    Traced traced;
    traced.waits = trace::waits(recordings);
    traced.unread = trace::unread(recordings, traced.waits);
    traced.kernel = std::all_of(recordings.begin(), recordings.end(),
                                [](const Recording& r) { return r.kernel; });
    json = chrome_json(recordings, traced.waits, traced.unread);
    lines_to_writers(record, recordings);
    const std::vector<Wait>& waits = traced.waits;

    std::map<std::string, bool> used;
    for (const Event& e : record.events)
        used[e.lane] = true;
    record.bars.clear();
    record.arrows.clear();
    for (const Wait& w : waits) {
        used[w.thread] = true;
        for (const Release& r : w.candidates)
            used[r.thread] = true;
        if (w.earlier)
            used[w.earlier->thread] = true;
        add_wait(record, w, begun);
    }
    // A sleep a bar of its own kind: the thread is neither waiting nor gone.
    for (const Sleep& z : sleeps(recordings)) {
        used[z.thread] = true;
        Bar b{z.thread, since(z.begin, begun), since(z.end, begun),
              std::string("sleeps") + (z.ended ? "" : " (still asleep at the end)")};
        b.sleep = true;
        record.bars.push_back(b);
    }
    // A blocking the trace cannot read, a bar that says so.
    for (const Unread& u : traced.unread) {
        used[u.thread] = true;
        record.bars.push_back({u.thread, since(u.begin, begun), since(u.end, begun),
                               u.thread + " blocked in " + u.in + ", not read"});
        record.bars.back().unread = true;
    }
    set_lanes(record, recordings, used);
    return traced;
}

std::vector<Written> writers(const Recording& r)
{
    static const std::set<std::string, std::less<>> prints = {"puts", "printf", "fputs", "fwrite",
                                                              "putchar"};
    std::vector<Written> calls;
    for (const Thread& t : r.threads) {
        for (const Call& c : t.calls) {
            if (prints.count(c.name) != 0)
                calls.push_back({&t, &c});
        }
    }
    std::stable_sort(calls.begin(), calls.end(),
                     [](const Written& a, const Written& b) { return a.call->end < b.call->end; });
    return calls;
}

namespace {

// uftrace records a string argument whole up to 97 bytes, and a longer one
// as its first 95 followed by "...".
constexpr std::size_t recorded_whole = 97;
constexpr std::size_t recorded_start = 95;

// The writes of one kind of text, by the text each is known by, each text's
// in the order of the writes, with how many of them lines have taken: a
// line finds the first free write of its text in time logarithmic in their
// number, whatever their texts.
class ByText {
public:
    void add(std::string_view text, std::size_t write) { writes_.emplace_back(text, write); }
    void sort()
    {
        std::stable_sort(writes_.begin(), writes_.end(), by_text);
        taken_.resize(writes_.size());
    }
    // The first write of text not taken yet, if any.
    std::optional<std::size_t> first(std::string_view text) const
    {
        const std::size_t at = find(text);
        const std::size_t next = at + (at < taken_.size() ? taken_[at] : 0);
        if (next < writes_.size() && writes_[next].first == text)
            return writes_[next].second;
        return std::nullopt;
    }
    void take(std::string_view text) { taken_[find(text)]++; }

private:
    using Entry = std::pair<std::string_view, std::size_t>;

    static bool by_text(const Entry& a, const Entry& b) { return a.first < b.first; }
    // Where the writes of text begin.
    std::size_t find(std::string_view text) const
    {
        const auto at = std::lower_bound(writes_.begin(), writes_.end(), Entry{text, 0}, by_text);
        return static_cast<std::size_t>(at - writes_.begin());
    }

    std::vector<Entry> writes_;
    std::vector<std::size_t> taken_;  // at the first write of each text: how many are taken
};

}  // namespace

std::vector<const Thread*> line_writers(const Recording& r, const std::vector<std::string>& lines)
{
    const std::vector<Written> writes = writers(r);
    // Each write by what it printed: the whole text, the start of a text
    // uftrace cut, or no text it recorded (printf's is its format, not the
    // line), and each line takes the first free write of those that fit it.
    ByText whole;
    ByText cut;
    std::vector<std::size_t> untold;
    for (std::size_t k = 0; k < writes.size(); k++) {
        const Call& c = *writes[k].call;
        if (c.name != "puts" || c.args.empty()) {
            untold.push_back(k);
        } else if (c.args[0].size() > recorded_whole) {
            cut.add(std::string_view(c.args[0]).substr(0, recorded_start), k);
        } else {
            whole.add(c.args[0], k);
        }
    }
    whole.sort();
    cut.sort();
    std::size_t next_untold = 0;
    std::vector<const Thread*> found;
    found.reserve(lines.size());
    for (const std::string& line : lines) {
        const std::string_view start =
            std::string_view(line).substr(0, line.size() > recorded_whole ? recorded_start : 0);
        const std::optional<std::size_t> fits[] = {
            whole.first(line), start.empty() ? std::nullopt : cut.first(start),
            next_untold < untold.size() ? std::optional(untold[next_untold]) : std::nullopt};
        std::size_t best = 0;
        for (std::size_t i = 1; i < 3; i++) {
            if (fits[i] && (!fits[best] || *fits[i] < *fits[best]))
                best = i;
        }
        if (!fits[best]) {
            found.push_back(nullptr);
            continue;
        }
        if (best == 0) {
            whole.take(line);
        } else if (best == 1) {
            cut.take(start);
        } else {
            next_untold++;
        }
        found.push_back(writes[*fits[best]].thread);
    }
    return found;
}

std::vector<Event> unread_lines(const std::vector<Unread>& unread, Clock::time_point begun)
{
    std::vector<Event> lines;
    for (const Unread& u : unread) {
        const std::string in = u.in.empty() ? "its first call" : u.in;
        const std::string how = span(seconds(u.end - u.begin)) + " in " + in;
        lines.push_back({since(u.begin, begun), u.thread, u.thread,
                         u.state != 0 ? "blocked " + how + ": not a call this trace reads"
                                      : "spent " + how +
                                            ", not a call this trace reads: whether it blocked "
                                            "there the recording does not tell"});
    }
    return lines;
}

std::vector<Event> wait_lines(const std::vector<Wait>& waits, Clock::time_point begun)
{
    std::vector<Event> lines;
    for (const Wait& w : waits) {
        const double end = std::max(0.0, seconds(w.end - begun));
        const bool child = w.call == "waitpid" || w.call == "wait";
        const std::string on = w.object.empty() ? "" : (child ? " for " : " on ") + w.object;
        std::string text;
        if (w.timed_out) {
            text = "timed out after " + span(seconds(w.end - w.begin)) + " in " + w.call + on;
        } else if (w.passed) {
            text = "passed " + w.call + on + " at once" + ending(w);
        } else if (!w.ended && w.call.empty()) {
            text = "was still in " + (w.in.empty() ? "its first call" : w.in) +
                   " when the recording ended, in a call uftrace had not written, " +
                   span(seconds(w.end - w.begin)) + " after its last record";
        } else if (!w.ended) {
            text = "was still waiting after " + span(seconds(w.end - w.begin)) + " in " + w.call +
                   on + " when the recording ended";
        } else if (w.call == "puts") {
            text = "waited up to " + span(seconds(w.end - w.begin)) + " in puts for " + w.object +
                   ending(w);
        } else if (w.call == "pthread_cond_signal" || w.call == "pthread_cond_broadcast") {
            text =
                "waited up to " + span(seconds(w.end - w.begin)) + " in " + w.call + on + ending(w);
        } else if (w.reacquire) {
            text = "waited up to " + span(seconds(w.end - w.begin)) + " in " + w.call +
                   " to re-acquire " + w.object + ending(w);
        } else {
            text = "waited " + span(seconds(w.end - w.begin)) + " in " + w.call + on + ending(w);
        }
        lines.push_back({end, w.thread, w.thread, text});
    }
    return lines;
}

}  // namespace trace
