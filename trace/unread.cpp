// What the trace cannot read: a thread blocked where no wait or sleep of the
// trace covers it, in a call the tracer does not know (a poll, a read of a
// pipe, a lock of the C++ library's that is no call of the C library's).
#include "waits.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

namespace trace {

namespace {

// How much of [begin, end] no span of cover covers.
Clock::duration uncovered(Clock::time_point begin, Clock::time_point end,
                          std::vector<std::pair<Clock::time_point, Clock::time_point>> cover)
{
    std::sort(cover.begin(), cover.end());
    Clock::time_point open = begin;
    Clock::duration gap{};
    for (const auto& [b, e] : cover) {
        if (e <= open)
            continue;
        if (b > open)
            gap += std::min(b, end) - open;
        open = std::max(open, e);
        if (open >= end)
            break;
    }
    if (open < end)
        gap += end - open;
    return gap;
}

// The innermost call of t running at moment at, or nullptr.
const Call* innermost(const Thread& t, Clock::time_point at)
{
    const Call* in = nullptr;
    for (const Call& c : t.calls) {
        if (c.begin <= at && at <= c.end && (in == nullptr || c.depth > in->depth))
            in = &c;
    }
    return in;
}

// The waits and sleeps of thread t.
std::vector<std::pair<Clock::time_point, Clock::time_point>>
cover_of(const Thread& t, const std::vector<Wait>& waits)
{
    std::vector<std::pair<Clock::time_point, Clock::time_point>> cover;
    for (const Wait& w : waits) {
        if (w.tid == t.tid && w.pid == t.pid)
            cover.emplace_back(w.begin, w.end);
    }
    for (const Call& c : t.calls) {
        if (is_sleep(c.name))
            cover.emplace_back(c.begin, c.end);
    }
    return cover;
}

Unread unread_of(const Thread& t, const Call* in, Clock::time_point begin, Clock::time_point end,
                 char state)
{
    return {t.pid, t.tid, t.process, t.name, in != nullptr ? in->name : "", begin, end, state};
}

// The kernel's record of when the thread slept, against the trace.
void asleep_unread(const Recording& r, const Thread& t, const std::vector<Wait>& waits,
                   std::vector<Unread>& found)
{
    if (t.calls.empty())
        return;
    Clock::time_point first = Clock::time_point::max();
    Clock::time_point last{};
    for (const Call& c : t.calls) {
        first = std::min(first, c.begin);
        last = std::max(last, c.end);
    }
    const auto cover = cover_of(t, waits);
    for (const Asleep& a : r.asleep) {
        // Asleep in D, the thread waits for the kernel itself (a page from
        // disk, a lock of the kernel's as a thread is made), not for
        // another thread or process: no wait of the program's.
        if (a.tid != t.tid || a.state != 'S')
            continue;
        const Clock::time_point begin = std::max(a.from, first);
        const Clock::time_point end = std::min(a.to, last);
        if (end - begin <= unread_floor || uncovered(begin, end, cover) <= unread_floor)
            continue;
        found.push_back(unread_of(t, innermost(t, begin), begin, end, a.state));
    }
}

// Without the kernel's record: the long calls that hold no other.
void long_calls(const Thread& t, const std::vector<Wait>& waits, std::vector<Unread>& found)
{
    static const std::set<std::string, std::less<>> prints = {"puts",   "printf",  "fputs",
                                                              "fwrite", "putchar", "fflush"};
    const auto cover = cover_of(t, waits);
    for (std::size_t i = 0; i < t.calls.size(); i++) {
        const Call& c = t.calls[i];
        const bool leaf = i + 1 == t.calls.size() || t.calls[i + 1].depth <= c.depth ||
                          t.calls[i + 1].begin > c.end;
        if (!leaf || !c.ended || c.end - c.begin <= unread_floor || prints.count(c.name) != 0 ||
            uncovered(c.begin, c.end, cover) <= unread_floor)
            continue;
        found.push_back(unread_of(t, &c, c.begin, c.end, 0));
    }
}

}  // namespace

std::vector<Unread> unread(const std::vector<Recording>& recordings, const std::vector<Wait>& waits)
{
    std::vector<Unread> found;
    for (const Recording& r : recordings) {
        for (const Thread& t : r.threads) {
            if (r.kernel) {
                asleep_unread(r, t, waits, found);
            } else {
                long_calls(t, waits, found);
            }
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Unread& a, const Unread& b) { return a.begin < b.begin; });
    return found;
}

}  // namespace trace
