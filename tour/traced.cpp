/*
 * Turns uftrace recordings into what a traced scenario shows. Recorders builds the recording
 * command for each program, keeps its data directory and, once the programs have ended, passes the
 * directories to add_trace. That loads them, derives the waits, writes the JSON and refills the
 * record's lanes, bars and arrows; wait_lines words the same waits as events, which finish merges
 * with the printed lines by time. Times in the record are seconds since the run began, and a
 * thread finds its lane by name. Entries of recorded_ and recorded_by_ belong together by index,
 * so started() must follow command() in the same order.
 */
#include "traced.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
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

// "2.000 s", or "43 us" below a millisecond, where seconds would read 0.000.
std::string span(double v)
{
    // The unit is chosen before rounding: 0.0016 gives "0.002 s", 0.000043 gives "43 us".
    if (v >= 0.001)
        return fixed(v) + " s";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f us", v * 1e6);
    return buf;
}

// How the candidates of a wait read: the threads, "consumer 1 or consumer 2",
// and their calls, "pthread_cond_signal in extract".
std::string threads_of(const std::vector<trace::Release>& candidates)
{
    std::vector<std::string> names;
    for (const trace::Release& r : candidates) {
        // A thread that made several of the calls is named once, at the place of its first.
        if (std::find(names.begin(), names.end(), r.thread) == names.end())
            names.push_back(r.thread);
    }
    std::string text;
    for (std::size_t i = 0; i < names.size(); i++) {
        // Only the last join is " or ": three names read "A, B or C", two read "A or B", one
        // stands alone.
        if (i > 0)
            text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

std::string calls_of(const std::vector<trace::Release>& candidates)
{
    std::vector<std::string> calls;
    for (const trace::Release& r : candidates) {
        // The call and its function together are the key, so the same call made in the same
        // function by two threads is listed once.
        const std::string c = r.call + " in " + r.in;
        if (std::find(calls.begin(), calls.end(), c) == calls.end())
            calls.push_back(c);
    }
    std::string text;
    for (std::size_t i = 0; i < calls.size(); i++)
        text += (i > 0 ? ", " : "") + calls[i];
    return text;
}

// What the candidate calls did: "signalled", "posted", "sent", ...
std::string verb(const std::vector<trace::Release>& candidates)
{
    static const std::map<std::string, std::string> verbs = {
        {"sem_post", "posted"},
        {"pthread_cond_signal", "signalled"},
        {"pthread_cond_broadcast", "broadcast"},
        {"pthread_mutex_unlock", "unlocked"},
        {"mq_send", "sent"},
        {"mq_receive", "received"}};
    std::vector<std::string> done;
    for (const trace::Release& r : candidates) {
        const auto v = verbs.find(r.call);
        // A call outside the table, such as "thread end", reads "ended".
        const std::string word = v != verbs.end() ? v->second : "ended";
        if (std::find(done.begin(), done.end(), word) == done.end())
            done.push_back(word);
    }
    std::string text;
    for (std::size_t i = 0; i < done.size(); i++)
        text += (i > 0 ? " or " : "") + done[i];
    return text;
}

// What the recording says ended a wait, as the printed line and the
// picture put it.
std::string ending(const trace::Wait& w)
{
    using trace::Claim;
    // This branch and the next read w.release without testing it, so a wait with the claim kernel,
    // only or queue_rule must carry its release.
    if (w.claim == Claim::kernel) {
        const trace::Release& r = *w.release;
        return ", woken by " + r.thread + " (" +
               (r.call == "thread end" ? "its end" : r.call + " in " + r.in) +
               "): the kernel's record of the wake-up";
    }
    if (w.claim == Claim::only || w.claim == Claim::queue_rule) {
        const trace::Release& r = *w.release;
        std::string text = ", released by " + r.thread + " (" +
                           (r.call == "thread end" ? "its end" : r.call + " in " + r.in) + ")";
        return text + (w.claim == Claim::only
                           ? ": the only call during the wait that could end it"
                           : ": the queue gives each message to the receiver that blocked first");
    }
    // The three one_of cases run from the special to the general, so their order matters. front()
    // needs at least one candidate, and the first one alone decides whether the wait is worded as
    // a join.
    if (w.claim == Claim::one_of && w.candidates.front().call == "thread end") {
        return ", " + threads_of(w.candidates) +
               " ended during it: which one it joined the recording does not tell";
    }
    // Has to come before the general case, whose wording says that the thread was waiting all
    // along; here that is left open.
    if (w.claim == Claim::one_of && w.reacquire) {
        return ", " + verb(w.candidates) + " during it by " + threads_of(w.candidates) + " (" +
               calls_of(w.candidates) +
               "): whether it slept until then the recording does not tell";
    }
    if (w.claim == Claim::one_of) {
        // The number counts candidates, while the two lists drop repeats: three signals in extract
        // by two consumers read "3 calls: pthread_cond_signal in extract".
        return ", " + verb(w.candidates) + " during the wait by " + threads_of(w.candidates) +
               " (" + std::to_string(w.candidates.size()) + " calls: " + calls_of(w.candidates) +
               "): which one ended it the recording does not tell";
    }
    // Every other claim adds nothing, so wait_lines can append the result without a test.
    return "";
}

// The moment t, in seconds since the run began.
double since(Clock::time_point t, Clock::time_point begun)
{
    // A time before begun becomes 0, which keeps bars and arrows from starting left of the run.
    return std::max(0.0, seconds(t - begun));
}

void write_json(const std::vector<trace::Recording>& recordings,
                const std::vector<trace::Wait>& waits, const std::string& json_path)
{
    std::ofstream json(json_path);
    json << trace::chrome_json(recordings, waits);
    // Closing flushes what is still buffered, so a disk that fills up at the very end is noticed
    // by the test below; a file that never opened fails there too.
    json.close();
    if (json.fail())
        throw std::runtime_error("could not write " + json_path);
}

// Each line into the lane of the thread whose call wrote it, found by
// its place among the process's writes and by its text.
void lines_to_writers(Record& record, const std::vector<trace::Recording>& recordings)
{
    for (const trace::Recording& r : recordings) {
        // These point into record.events, which must not grow or be reordered while they are in
        // use.
        std::vector<Event*> mine;
        std::vector<std::string> lines;
        for (Event& e : record.events) {
            if (e.process == r.process) {
                mine.push_back(&e);
                lines.push_back(e.text);
            }
        }
        // Entry k answers for lines[k] and so for mine[k]. A null entry means no writer was found,
        // and that line keeps the lane and name it had.
        const std::vector<const trace::Thread*> by = trace::line_writers(r, lines);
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
void add_wait(Record& record, const trace::Wait& w, Clock::time_point begun)
{
    const auto at = [&](Clock::time_point t) { return since(t, begun); };
    const std::string still = w.ended ? "" : " (still waiting at the end)";
    record.bars.push_back({w.thread, at(w.begin), at(w.end), w.label + still, w.passed});
    // Set on the bar just pushed, so nothing may be added to bars between the two lines.
    record.bars.back().output = w.call == "puts";
    // A wait gets arrows of one kind only: a known release comes first, then the candidates, then
    // the earlier call. A wait with none of these has just its bar.
    if (w.release) {
        record.arrows.push_back({w.release->thread, at(w.release->at), w.thread, at(w.end),
                                 w.release->call + " in " + w.release->in + " by " +
                                     w.release->thread + " ends: " + w.label,
                                 false});
    } else if (w.claim == trace::Claim::one_of) {
        // Each candidate an arrow of its own, drawn as one of several.
        for (const trace::Release& r : w.candidates) {
            Arrow a{r.thread,
                    at(r.at),
                    w.thread,
                    at(w.end),
                    r.call + " in " + r.in + " by " + r.thread + ", one of " +
                        std::to_string(w.candidates.size()) +
                        " calls that could have ended: " + w.label,
                    false};
            a.candidate = true;
            record.arrows.push_back(a);
        }
    } else if (w.passed && w.earlier) {
        // This arrow ends where the wait begins, not where it ends, because the token was there
        // already and nothing had to arrive during the call.
        record.arrows.push_back({w.earlier->thread, at(w.earlier->at), w.thread, at(w.begin),
                                 w.earlier->call + " in " + w.earlier->in + " by " +
                                     w.earlier->thread + ", taken later: " + w.label,
                                 true});
    }
}

// One lane a thread that printed, waited or slept (used), in the order the
// recordings list them; the keystrokes last.
void set_lanes(Record& record, const std::vector<trace::Recording>& recordings,
               const std::map<std::string, bool>& used)
{
    record.lanes.clear();
    for (const trace::Recording& r : recordings) {
        for (const trace::Thread& th : r.threads) {
            // Only the presence of the name counts; the bool stored with it is not read.
            if (used.count(th.name) != 0)
                record.lanes.push_back(th.name);
        }
    }
    // Adds the lanes that belong to no recorded thread, and any line that found no writer keeps a
    // lane this way.
    for (const Event& e : record.events) {
        if (std::find(record.lanes.begin(), record.lanes.end(), e.lane) == record.lanes.end())
            record.lanes.push_back(e.lane);
    }
}

}  // namespace

std::vector<trace::Wait> add_trace(Record& record, const std::vector<Recorded>& recorded,
                                   Clock::time_point begun, const std::string& json_path)
{
    // Loading, matching and writing the JSON come before the first change to the record, so an
    // exception from any of them leaves it as it was.
    std::vector<trace::Recording> recordings;
    recordings.reserve(recorded.size());
    for (const Recorded& r : recorded)
        recordings.push_back(trace::load(r.dir, r.process, r.threads));
    std::vector<trace::Wait> waits = trace::waits(recordings);
    write_json(recordings, waits, json_path);
    // Has to run before used is filled, since it moves lines to other lanes; otherwise the lanes
    // they left would count as used.
    lines_to_writers(record, recordings);

    std::map<std::string, bool> used;
    for (const Event& e : record.events)
        used[e.lane] = true;
    record.bars.clear();
    record.arrows.clear();
    for (const trace::Wait& w : waits) {
        used[w.thread] = true;
        // An arrow needs a lane at both ends, so a thread that only made a candidate call, or left
        // the token taken later, gets one too.
        for (const trace::Release& r : w.candidates)
            used[r.thread] = true;
        if (w.earlier)
            used[w.earlier->thread] = true;
        add_wait(record, w, begun);
    }
    // A sleep a bar of its own kind: the thread is neither waiting nor gone.
    for (const trace::Sleep& z : trace::sleeps(recordings)) {
        used[z.thread] = true;
        Bar b{z.thread, since(z.begin, begun), since(z.end, begun),
              std::string("sleeps") + (z.ended ? "" : " (still asleep at the end)")};
        b.sleep = true;
        record.bars.push_back(b);
    }
    // Comes last, when lines, waits and sleeps have all marked their threads in used.
    set_lanes(record, recordings, used);
    return waits;
}

std::vector<Event> wait_lines(const std::vector<trace::Wait>& waits, Clock::time_point begun)
{
    std::vector<Event> lines;
    for (const trace::Wait& w : waits) {
        const double end = std::max(0.0, seconds(w.end - begun));
        const std::string on = w.object.empty() ? "" : " on " + w.object;
        std::string text;
        // The order of the cases matters: passed waits first, then unfinished ones, and only then
        // the wordings for a wait that ended, with the plain one last.
        if (w.passed) {
            text = "passed " + w.call + on + " at once";
            if (w.earlier) {
                // Measured from the earlier call to the start of the wait: a post at 1.200 s and a
                // wait begun at 1.500 s give "0.300 s before".
                text += ": " + w.earlier->thread + " had " +
                        (w.earlier->call == "mq_send" ? "sent" : "posted") + " " +
                        fixed(seconds(w.begin - w.earlier->at)) + " s before";
            }
        } else if (!w.ended && w.call.empty()) {
            // With no call name, only the function around it can be named, and the time counts
            // from the thread's last record.
            text = "was still in " + (w.in.empty() ? "its first call" : w.in) +
                   " when the recording ended, in a call uftrace had not written, " +
                   span(seconds(w.end - w.begin)) + " after its last record";
        } else if (!w.ended) {
            text = "was still waiting after " + span(seconds(w.end - w.begin)) + " in " + w.call +
                   on + " when the recording ended";
        } else if (w.call == "puts") {
            // The span covers the whole call, so here and in the next two cases it is given as an
            // upper bound on the waiting.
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

Recorders::Recorders(std::string trace_dir, std::string scenario, std::FILE* out,
                     trace::ThreadNames threads)
    : trace_dir_(std::move(trace_dir)), scenario_(std::move(scenario)), out_(out),
      threads_(std::move(threads))
{
}

// Covers each directory command() handed out, whether or not finish() ran or could read it.
Recorders::~Recorders()
{
    for (const Recorded& r : recorded_)
        trace::remove_buffers(r.dir);
}

std::vector<std::string> Recorders::command(const std::string& process,
                                            const std::vector<std::string>& argv,
                                            runner::Options& options)
{
    const std::filesystem::path folder = std::filesystem::path(trace_dir_) / (scenario_ + ".data");
    std::filesystem::create_directories(folder);
    // Only the directory name loses its blanks: "client 3" is recorded in "client-3", while the
    // entry keeps "client 3", the name by which lines_to_writers matches events to recordings.
    std::string name = process;
    std::replace(name.begin(), name.end(), ' ', '-');
    recorded_.push_back({(folder / name).string(), process, threads_});
    // Killing uftrace alone would leave the program it records running.
    options.own_group = true;
    // Ended at its deadline, the recorder is first asked to stop, so that
    // it writes out what it has: its guard takes up to three seconds.
    options.stop_grace = std::chrono::seconds(5);
    return trace::record_command(recorded_.back().dir, argv);
}

void Recorders::started(runner::Process& p)
{
    // Takes the same index as the entry command() added for this process. The address is all that
    // is kept, so the Process must stay where it is until its status has been asked for.
    recorded_by_.push_back(&p);
}

runner::Status Recorders::status(const runner::Process& p, runner::Status s)
{
    for (std::size_t i = 0; i < recorded_by_.size(); i++) {
        // The exit status at hand is uftrace's, so the program's own is looked up in the
        // recording, with s as the fallback. An end of another kind, or a process not started
        // here, returns s unchanged.
        if (recorded_by_[i] == &p && s.kind == runner::Status::exited)
            return trace::program_status(recorded_[i].dir).value_or(s);
    }
    return s;
}

void Recorders::finish(Record& record, runner::Clock::time_point begun)
{
    // The recordings can be read once every program has ended.
    try {
        const std::string json = trace_dir_ + "/" + record.name + ".json";
        const std::vector<trace::Wait> waits = add_trace(record, recorded_, begun, json);
        // A copy, so the wait lines appear in the printout but not among the record's own events.
        std::vector<Event> merged = record.events;
        const std::vector<Event> ends = wait_lines(waits, begun);
        merged.insert(merged.end(), ends.begin(), ends.end());
        // Stable, and the waits were appended last: at equal times a printed line stays ahead of
        // the end of a wait.
        std::stable_sort(merged.begin(), merged.end(),
                         [](const Event& a, const Event& b) { return a.at < b.at; });
        std::fprintf(out_, "\n  The same run as uftrace recorded it, with every wait that "
                           "ended:\n\n");
        for (const Event& e : merged)
            std::fprintf(out_, "%s\n", format_line(e.at, e.who, 10, e.text).c_str());
        std::fprintf(out_, "  trace: %s\n", json.c_str());
    } catch (const std::exception& e) {
        // A trace that cannot be read becomes a problem of the scenario instead of an exception,
        // so the caller can go on with the record.
        record.problems.push_back(
            {narration::Broken::run, std::string("its trace could not be read: ") + e.what()});
    }
}

}  // namespace tour
