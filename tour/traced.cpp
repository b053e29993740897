#include "traced.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>

namespace tour {

using runner::Clock;
using namespace std::chrono_literals;

namespace {

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

std::string fixed(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

bool prints(const std::string& call)
{
    return call == "puts" || call == "printf" || call == "fputs" || call == "fwrite";
}

// A call that printed, of a process's recording, taken by at most one line.
struct Printing {
    const trace::Thread* thread;
    const trace::Call* call;
    bool taken = false;
};

std::vector<Printing> printing(const trace::Recording& r)
{
    std::vector<Printing> all;
    for (const trace::Thread& th : r.threads) {
        for (const trace::Call& c : th.calls) {
            if (prints(c.name))
                all.push_back({&th, &c});
        }
    }
    return all;
}

// The thread that wrote a line at t: of the threads that could have printed
// it (those named after who printed it, when that names a kind of thread),
// the one whose printing call not yet taken by another line returns soonest
// after t. A line is written inside the call that prints it, and the call
// returns right after; calls of other threads that hold t wait for the
// stream's lock, and return later.
const trace::Thread* writer(std::vector<Printing>& calls, const std::string& process,
                            const Event& e, Clock::time_point t)
{
    constexpr auto slack = 20us;  // between the kernel's stamp and uftrace's
    Printing* best = nullptr;
    for (Printing& p : calls) {
        if (p.taken || p.call->begin > t + slack || p.call->end < t - slack)
            continue;
        if (e.who != process && !p.thread->name.starts_with(e.who))
            continue;
        if (best == nullptr || p.call->end < best->call->end)
            best = &p;
    }
    if (best == nullptr)
        return nullptr;
    best->taken = true;
    return best->thread;
}

}  // namespace

std::vector<trace::Wait> add_trace(Record& record, const std::vector<Stage::Recorded>& recorded,
                                   Clock::time_point begun, const std::string& json_path)
{
    std::vector<trace::Recording> recordings;
    recordings.reserve(recorded.size());
    for (const Stage::Recorded& r : recorded)
        recordings.push_back(trace::load(r.dir, r.process));
    std::vector<trace::Wait> waits = trace::waits(recordings);

    std::ofstream json(json_path);
    json << trace::chrome_json(recordings, waits);
    json.close();
    if (json.fail())
        throw std::runtime_error("could not write " + json_path);

    const auto at = [&](Clock::time_point t) { return std::max(0.0, seconds(t - begun)); };
    // Each line into the lane of its thread.
    std::map<std::string, std::vector<Printing>> by_process;
    for (const trace::Recording& r : recordings)
        by_process[r.process] = printing(r);
    std::map<std::string, bool> used;
    // In the order written, so that each line takes the first call free.
    for (Event& e : record.events) {
        if (const auto r = by_process.find(e.process); r != by_process.end()) {
            const Clock::time_point t = begun + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(e.at));
            if (const trace::Thread* th = writer(r->second, e.process, e, t)) {
                e.lane = th->name;
                e.who = th->name;
            }
        }
        used[e.lane] = true;
    }
    record.bars.clear();
    record.arrows.clear();
    for (const trace::Wait& w : waits) {
        used[w.thread] = true;
        if (w.release)
            used[w.release->thread] = true;
        if (w.earlier)
            used[w.earlier->thread] = true;
        record.bars.push_back({w.thread, at(w.begin), at(w.end), w.label, w.passed});
        if (w.release) {
            record.arrows.push_back({w.release->thread, at(w.release->at), w.thread, at(w.end),
                                     w.release->call + " in " + w.release->in + " by " +
                                         w.release->thread + " ends: " + w.label,
                                     false});
        } else if (w.passed && w.earlier) {
            record.arrows.push_back({w.earlier->thread, at(w.earlier->at), w.thread, at(w.begin),
                                     w.earlier->call + " in " + w.earlier->in + " by " +
                                         w.earlier->thread + ", taken later: " + w.label,
                                     true});
        }
    }
    // One lane a thread that printed or waited, in the order the recordings
    // list them; the keystrokes last.
    record.lanes.clear();
    for (const trace::Recording& r : recordings) {
        for (const trace::Thread& th : r.threads) {
            if (used.count(th.name) != 0)
                record.lanes.push_back(th.name);
        }
    }
    for (const Event& e : record.events) {
        if (std::find(record.lanes.begin(), record.lanes.end(), e.lane) == record.lanes.end())
            record.lanes.push_back(e.lane);
    }
    return waits;
}

std::vector<Event> wait_lines(const std::vector<trace::Wait>& waits, Clock::time_point begun)
{
    std::vector<Event> lines;
    for (const trace::Wait& w : waits) {
        const double end = std::max(0.0, seconds(w.end - begun));
        std::string text;
        if (w.passed) {
            text = "passed " + w.call + " on " + w.object + " at once";
            if (w.earlier) {
                text += ": " + w.earlier->thread + " had " +
                        (w.earlier->call == "mq_send" ? "sent" : "posted") + " " +
                        fixed(seconds(w.begin - w.earlier->at)) + " s before";
            }
        } else {
            text = (w.ended ? "waited " : "was still waiting after ") +
                   fixed(seconds(w.end - w.begin)) + " s in " + w.call +
                   (w.object.empty() ? "" : " on " + w.object);
            if (w.release) {
                text += ", released by " + w.release->thread + " (" + w.release->call + " in " +
                        w.release->in + ")";
            }
        }
        lines.push_back({end, w.thread, w.thread, text});
    }
    return lines;
}

}  // namespace tour
