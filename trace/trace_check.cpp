// trace_check DIR COMMAND [ARGS...]: checks a traced run against a record of
// the kernel taken apart from the tracer's own. It runs COMMAND (the traced
// tour with --trace DIR, or trace_program DIR PROGRAM) under a perf of its
// own that follows the command and everything it starts, on the clock the
// traces use (CLOCK_MONOTONIC): the scheduler's switches and wake-ups, the
// processes' forks and exits, and the futex, message-queue and wait4
// system calls. The command reads an empty standard input; a signal that
// ends trace_check ends it, and its perf, first. Then it reads that record
// and every DIR/NAME.json the run wrote, and tells, per trace and in total:
// - of the waits with one named releaser, how many the kernel confirms (the
//   thread whose futex or queue call made the sleep's last wake-up, or
//   whose exit woke a join, or the child whose exit ended a wait4),
//   contradicts (each listed), or leaves undecided; of the waits with
//   candidates, whether the kernel's waker is among them; of the waits
//   said to have timed out, how many the kernel's record confirms (their
//   last sleep returned ETIMEDOUT) or contradicts;
// - every time a thread of the recorded programs was blocked (switched out
//   asleep until switched in again) for more than 1 ms, between its first
//   recorded call and the end of its last, that the waits and sleeps of
//   that thread in the trace leave more than 1 ms of uncovered, each listed,
//   unless the trace says it cannot read that blocking; and every blocking
//   over 1 ms of a thread the trace does not name, of a process it names
//   or one such a process forked, however deep. A blocking in D (the
//   kernel's own waiting: a page from disk, a lock of the kernel's) is
//   counted apart, as no wait of the program's.
// `trace_check --again DIR` reads the record and the traces of the last
// run into DIR once more.
// Ends with 0 when the command succeeded and nothing is contradicted or
// missing, 1 otherwise or when the run or a record could not be read or
// its output written, 2 for a wrong command line.
#include "check_read.h"
#include "check_run.h"
#include "record.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace check;

// ---- the comparison -----------------------------------------------------------

struct Tally {
    std::size_t waits = 0, named = 0, confirmed = 0, contradicted = 0, undecided = 0;
    std::size_t with_candidates = 0, among = 0, not_among = 0, candidates_undecided = 0;
    std::size_t timeouts = 0, timeouts_confirmed = 0;
    std::size_t blocked = 0, missing = 0, said = 0, in_kernel = 0;
    void add(const Tally& o)
    {
        waits += o.waits, named += o.named, confirmed += o.confirmed;
        contradicted += o.contradicted, undecided += o.undecided;
        with_candidates += o.with_candidates, among += o.among, not_among += o.not_among;
        candidates_undecided += o.candidates_undecided;
        timeouts += o.timeouts, timeouts_confirmed += o.timeouts_confirmed;
        blocked += o.blocked, missing += o.missing, said += o.said, in_kernel += o.in_kernel;
    }
};

// The waiter's calls that slept (or could) during [begin, end], and of
// them, for a condition wait, the stretch that re-acquired the mutex: the
// last calls, on one futex word that is not the one the wait began on.
// Any other wait's calls are all its own.
struct Phases {
    std::vector<const Syscall*> wait;
    std::vector<const Syscall*> reacquire;
};

Phases phases(const Kernel& k, int tid, Ns begin, Ns end, bool condition = true)
{
    Phases p;
    const auto c = k.calls.find(tid);
    if (c == k.calls.end())
        return p;
    std::vector<const Syscall*> in;
    for (const Syscall& s : c->second) {
        if (s.enter >= begin - 2 * us && s.enter <= end && s.kind != Sys::futex_wake &&
            s.kind != Sys::exit)
            in.push_back(&s);
    }
    p.wait = in;
    if (!condition || in.size() < 2 || in.back()->kind != Sys::futex_wait ||
        in.front()->address == in.back()->address)
        return p;
    std::size_t cut = in.size();
    while (cut > 0 && in[cut - 1]->kind == Sys::futex_wait &&
           in[cut - 1]->address == in.back()->address)
        cut--;
    p.wait.assign(in.begin(), in.begin() + static_cast<long>(cut));
    p.reacquire.assign(in.begin() + static_cast<long>(cut), in.end());
    return p;
}

// What the kernel's record says of one sleep: the thread whose call made
// its last wake-up, if one did, and whether the waiter slept at all (was
// switched out asleep, or woken, inside one of its calls).
struct Truth {
    std::optional<int> by;
    bool slept = true;
};

Truth waker(const Kernel& k, int tid, const std::vector<const Syscall*>& calls, Ns end)
{
    const auto inside = [&](Ns at) {
        return std::any_of(calls.begin(), calls.end(), [&](const Syscall* s) {
            return s->enter <= at && at <= std::min(s->leave, end + 5 * us);
        });
    };
    Truth truth;
    const auto outs = k.outs.find(tid);
    truth.slept = outs != k.outs.end() &&
                  std::any_of(outs->second.begin(), outs->second.end(), [&](const Out& o) {
                      return (o.state == 'S' || o.state == 'D') && inside(o.at);
                  });
    const auto w = k.woken.find(tid);
    if (w == k.woken.end())
        return truth;
    for (auto x = w->second.rbegin(); x != w->second.rend(); ++x) {
        if (x->at > end + 5 * us || !inside(x->at))
            continue;
        truth.slept = true;
        if (x->waker != tid && call_at(k, x->waker, x->at) != nullptr)
            truth.by = x->waker;
        return truth;
    }
    return truth;
}

std::string at_text(const Trace& t, Ns at)
{
    char text[32];
    std::snprintf(text, sizeof text, "+%.6f s", static_cast<double>(at - t.first) / 1e9);
    return text;
}

std::string thread_text(const Trace& t, int tid)
{
    const auto n = t.threads.find(tid);
    return n != t.threads.end() ? n->second : "thread " + std::to_string(tid);
}

// A join sleeps on the joined thread's id until its exit clears it: the
// thread its last sleep waited for, when that thread's exit began before
// the sleep ended. (The exit's wake-up itself is not in the record: the
// exiting thread's events end with its exit.)
Truth joined(const Kernel& k, int tid, Ns begin, Ns end)
{
    const std::vector<const Syscall*> calls = phases(k, tid, begin, end, false).wait;
    if (calls.empty() || calls.back()->kind != Sys::futex_wait)
        return {};
    const int target = static_cast<int>(calls.back()->value);
    const auto c = k.calls.find(target);
    if (c == k.calls.end())
        return {};
    for (const Syscall& s : c->second) {
        if (s.kind == Sys::exit && s.enter <= std::min(calls.back()->leave, end))
            return {target, true};
    }
    return {};
}

// A wait4 sleeps until a child it waits for exits: the child, of those the
// call waits for (one pid, or any), whose exit came first after the call
// began, or else the last to exit before it (then it did not sleep). The
// exit's wake-up itself is not in the record, as for a join.
Truth reaped(const Kernel& k, int tid, Ns begin, Ns end)
{
    const std::vector<const Syscall*> calls = phases(k, tid, begin, end, false).wait;
    const auto wait = std::find_if(calls.rbegin(), calls.rend(),
                                   [](const Syscall* s) { return s->kind == Sys::wait4; });
    const auto self = k.process.find(tid);
    if (wait == calls.rend() || self == k.process.end())
        return {};
    const auto upid = static_cast<int>(static_cast<std::int32_t>((*wait)->value));
    std::optional<std::pair<Ns, int>> after;
    std::optional<std::pair<Ns, int>> before;
    for (const auto& [child, by] : k.parent) {
        const auto exit = k.exited.find(child);
        if (by != self->second || (upid > 0 && child != upid) || exit == k.exited.end() ||
            exit->second > std::min((*wait)->leave, end))
            continue;
        auto& best = exit->second >= (*wait)->enter ? after : before;
        const bool earlier = exit->second >= (*wait)->enter;
        if (!best || (earlier ? exit->second < best->first : exit->second > best->first))
            best = std::pair{exit->second, child};
    }
    if (after)
        return {after->second, true};
    if (before)
        return {before->second, false};
    return {};
}

// The kernel's releaser of one wait of the trace.
Truth true_releaser(const Kernel& k, const Trace& t, const Slice& w)
{
    if (w.call == "pthread_join")
        return joined(k, w.tid, w.begin, w.end);
    if (w.call == "waitpid" || w.call == "wait")
        return reaped(k, w.tid, w.begin, w.end);
    const bool condition = w.call.rfind("pthread_cond_", 0) == 0;
    if (!w.call.empty() && !condition)
        return waker(k, w.tid, phases(k, w.tid, w.begin, w.end, false).wait, w.end);
    if (condition) {
        const Phases p = phases(k, w.tid, w.begin, w.end);
        return waker(k, w.tid, p.wait, p.reacquire.empty() ? w.end : p.reacquire.front()->enter);
    }
    // A re-acquisition inside a condition wait: the stretch of that call.
    for (const Slice& outer : t.waits) {
        if (outer.tid == w.tid && outer.call.rfind("pthread_cond_", 0) == 0 &&
            outer.begin <= w.begin && w.end <= outer.end) {
            const Phases p = phases(k, w.tid, outer.begin, outer.end);
            return waker(k, w.tid, p.reacquire, outer.end);
        }
    }
    return waker(k, w.tid, phases(k, w.tid, w.begin, w.end, false).wait, w.end);
}

// Whether the last sleep of a timed wait (its futex or queue call, before
// a condition wait's re-acquisition of its mutex) returned ETIMEDOUT: woken
// by a release that another thread then took first, it may sleep again and
// give up, as a timeout.
bool timed_out_in_kernel(const Kernel& k, const Slice& w)
{
    constexpr long long etimedout = -110;
    const bool condition = w.call.rfind("pthread_cond_", 0) == 0;
    const Phases p = phases(k, w.tid, w.begin, w.end, condition);
    return !p.wait.empty() && p.wait.back()->result == etimedout;
}

Tally check_waits(const Kernel& k, const Trace& t)
{
    Tally n;
    for (const Slice& w : t.waits) {
        n.waits++;
        if (w.claim == timed_out) {
            n.timeouts++;
            if (timed_out_in_kernel(k, w)) {
                n.timeouts_confirmed++;
            } else {
                n.contradicted++;
                std::printf("  contradicted: %s %s, %s: the trace says it timed out, the kernel's "
                            "record shows its last sleep ended otherwise\n",
                            at_text(t, w.end).c_str(), thread_text(t, w.tid).c_str(),
                            w.name.c_str());
            }
            continue;
        }
        if (!w.release && w.candidates.empty())
            continue;
        const Truth kernel = true_releaser(k, t, w);
        const std::optional<int> truth = kernel.by;
        if (w.release) {
            n.named++;
            // A lock that never slept (its futex call found the lock changed)
            // was no wait: it names a releaser of nothing. Another wait that
            // did not sleep took what a release left during it, which the
            // kernel does not tell.
            const bool lock = w.call == "pthread_mutex_lock" || (w.call.empty() && !w.still);
            if (!kernel.slept && lock) {
                n.contradicted++;
                std::printf("  contradicted: %s %s, %s (%s): the trace names %s, the kernel's "
                            "record shows no sleep\n",
                            at_text(t, w.end).c_str(), thread_text(t, w.tid).c_str(),
                            w.name.c_str(), w.claim.c_str(), thread_text(t, *w.release).c_str());
            } else if (!truth) {
                n.undecided++;
                std::printf("  undecided: %s %s, %s: the trace names %s, the kernel's record names "
                            "no waker (no sleep, or no wake-up from a futex or queue call or an "
                            "exit)\n",
                            at_text(t, w.end).c_str(), thread_text(t, w.tid).c_str(),
                            w.name.c_str(), thread_text(t, *w.release).c_str());
            } else if (*truth == *w.release) {
                n.confirmed++;
            } else {
                n.contradicted++;
                std::printf("  contradicted: %s %s, %s (%s): the trace names %s, the kernel %s\n",
                            at_text(t, w.end).c_str(), thread_text(t, w.tid).c_str(),
                            w.name.c_str(), w.claim.c_str(), thread_text(t, *w.release).c_str(),
                            thread_text(t, *truth).c_str());
            }
            continue;
        }
        n.with_candidates++;
        if (!truth) {
            n.candidates_undecided++;
            std::printf("  undecided: %s %s, %s, with %zu candidates: the kernel's record names no "
                        "waker (no sleep, or no wake-up from a futex or queue call or an exit)\n",
                        at_text(t, w.end).c_str(), thread_text(t, w.tid).c_str(), w.name.c_str(),
                        w.candidates.size());
        } else if (std::find(w.candidates.begin(), w.candidates.end(), *truth) !=
                   w.candidates.end()) {
            n.among++;
        } else {
            n.not_among++;
            std::printf("  not among the candidates: %s %s, %s: the kernel names %s\n",
                        at_text(t, w.end).c_str(), thread_text(t, w.tid).c_str(), w.name.c_str(),
                        thread_text(t, *truth).c_str());
        }
    }
    return n;
}

// How much of [begin, end] no slice covers.
Ns uncovered(Ns begin, Ns end, std::vector<std::pair<Ns, Ns>> cover)
{
    std::sort(cover.begin(), cover.end());
    Ns open = begin;
    Ns gap = 0;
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

// The innermost call of the thread recorded at a moment, to say where it
// blocked.
std::string call_during(const Trace& t, int tid, Ns at)
{
    const Slice* best = nullptr;
    for (const Slice& c : t.calls) {
        if (c.tid == tid && c.begin <= at && at <= c.end &&
            (best == nullptr || c.end - c.begin < best->end - best->begin))
            best = &c;
    }
    return best != nullptr ? best->name : "no recorded call";
}

std::string syscall_text(const Kernel& k, int tid, Ns at)
{
    const Syscall* s = call_at(k, tid, at);
    if (s == nullptr)
        return "in no futex or queue call";
    switch (s->kind) {
    case Sys::futex_wait:
    case Sys::futex_wake:
        return "in futex";
    case Sys::mq_send:
        return "in mq_timedsend";
    case Sys::mq_receive:
        return "in mq_timedreceive";
    case Sys::wait4:
        return "in wait4";
    case Sys::exit:
        return "in exit";
    }
    return "";
}

// The blockings of one thread over 1 ms within [first, last], against the
// trace's cover of it and what it says it cannot read.
void check_thread(const Kernel& k, const Trace& t, int tid, const std::string& name, Ns first,
                  Ns last, const std::vector<std::pair<Ns, Ns>>& cover, Tally& n)
{
    const auto outs = k.outs.find(tid);
    if (outs == k.outs.end())
        return;
    std::vector<std::pair<Ns, Ns>> said = cover;
    for (const Slice& u : t.unread) {
        if (u.tid == tid)
            said.emplace_back(u.begin, u.end);
    }
    const std::vector<Ns>& ins = k.ins.count(tid) != 0 ? k.ins.at(tid) : std::vector<Ns>{};
    for (const Out& o : outs->second) {
        if (o.state != 'S' && o.state != 'D')
            continue;
        const auto in = std::upper_bound(ins.begin(), ins.end(), o.at);
        const Ns begin = std::max(o.at, first);
        const Ns end = std::min(in != ins.end() ? *in : last, last);
        if (end - begin <= ms)
            continue;
        if (o.state == 'D') {
            n.in_kernel++;
            continue;
        }
        n.blocked++;
        if (uncovered(begin, end, cover) <= ms)
            continue;
        if (uncovered(begin, end, said) <= ms) {
            n.said++;
            continue;
        }
        n.missing++;
        std::printf("  missing: %s %s blocked %.3f ms (%c), %s, during %s\n",
                    at_text(t, begin).c_str(), name.c_str(), static_cast<double>(end - begin) / 1e6,
                    o.state, syscall_text(k, tid, o.at).c_str(), call_during(t, tid, o.at).c_str());
    }
}

// Whether process pid is one the trace names, or was forked by one of
// them, however deep.
bool of_the_programs(const Kernel& k, const std::set<int>& named, int pid)
{
    for (int p = pid, hops = 0; hops < 64; hops++) {
        if (named.count(p) != 0)
            return true;
        const auto up = k.parent.find(p);
        if (up == k.parent.end())
            return false;
        p = up->second;
    }
    return false;
}

Tally check_blocking(const Kernel& k, const Trace& t)
{
    Tally n;
    for (const auto& [tid, name] : t.threads) {
        // The thread's own life in the recording: from its first call to
        // the end of its last (the end of the recording for a call still
        // running then). Before, it is not yet in the program's code;
        // after, it is leaving it.
        Ns first = never;
        Ns last = 0;
        std::vector<std::pair<Ns, Ns>> cover;
        for (const Slice& c : t.calls) {
            if (c.tid != tid)
                continue;
            first = std::min(first, c.begin);
            last = std::max(last, c.end);
            if (c.cat == "sleep")
                cover.emplace_back(c.begin, c.end);
        }
        for (const Slice& w : t.waits) {
            if (w.tid != tid)
                continue;
            last = std::max(last, w.end);
            cover.emplace_back(w.begin, w.end);
        }
        check_thread(k, t, tid, name, first, last, cover, n);
    }
    // The threads the trace does not name, of the processes it names and
    // of those they forked: their whole lives, from the fork of each (or
    // the first call of its process in the trace) to its exit.
    std::set<int> named;
    Ns first = never;
    for (const auto& [tid, pid] : t.process_of)
        named.insert(pid);
    for (const Slice& c : t.calls)
        first = std::min(first, c.begin);
    for (const auto& [tid, pid] : k.process) {
        if (t.threads.count(tid) != 0 || !of_the_programs(k, named, pid))
            continue;
        const auto born = k.born.find(tid);
        const auto exited = k.exited.find(tid);
        const Ns from = std::max(born != k.born.end() ? born->second : first, first);
        const Ns until = exited != k.exited.end() ? exited->second : k.last;
        check_thread(k, t, tid,
                     "thread " + std::to_string(tid) + " of process " + std::to_string(pid) +
                         ", not in the trace",
                     from, until, {}, n);
    }
    return n;
}

void print_tally(const char* what, const Tally& n)
{
    std::printf("%s: %zu waits checked; %zu releasers named singly: %zu confirmed by the kernel, "
                "%zu contradicted, %zu undecided; %zu waits with candidates: the kernel's waker "
                "among them in %zu, not among them in %zu, undecided in %zu; %zu timed out: %zu "
                "whose last sleep timed out in the kernel; %zu blocked in the kernel (D) > 1 ms; "
                "%zu said to be in calls the trace does not read; %zu blocked > 1 ms, "
                "%zu of them missing from the trace\n",
                what, n.waits, n.named, n.confirmed, n.contradicted, n.undecided, n.with_candidates,
                n.among, n.not_among, n.candidates_undecided, n.timeouts, n.timeouts_confirmed,
                n.in_kernel, n.said, n.blocked, n.missing);
}

// The events of the kernel's record, with its clock, as perf record's
// options.
std::vector<std::string> events()
{
    std::vector<std::string> options = {"-k", "CLOCK_MONOTONIC", "--switch-events"};
    for (const char* e :
         {"sched:sched_switch", "sched:sched_waking", "syscalls:sys_enter_futex",
          "syscalls:sys_exit_futex", "syscalls:sys_enter_mq_timedsend",
          "syscalls:sys_exit_mq_timedsend", "syscalls:sys_enter_mq_timedreceive",
          "syscalls:sys_exit_mq_timedreceive", "syscalls:sys_enter_wait4",
          "syscalls:sys_exit_wait4", "syscalls:sys_enter_exit", "syscalls:sys_enter_exit_group"}) {
        options.emplace_back("-e");
        options.emplace_back(e);
    }
    return options;
}

// Whatever trace_check printed must have reached its standard output.
int written(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::perror("trace_check: could not write its output");
        return status == 0 ? 1 : status;
    }
    return status;
}

// The whole run; main only turns what it throws into a message.
int run_check(int argc, char** argv)
{
    const bool again = argc == 3 && std::string_view(argv[1]) == "--again";
    if (argc < 3) {
        std::fprintf(stderr, "usage: trace_check DIR COMMAND [ARGS...]\n"
                             "       trace_check --again DIR\n");
        return 2;
    }
    if (!again) {
        if (const auto why = trace::perf_refuses(events())) {
            std::fprintf(stderr, "trace_check: %s\n", why->c_str());
            return 1;
        }
    }
    const std::filesystem::path dir = argv[again ? 2 : 1];
    std::error_code error;
    if (!again)
        std::filesystem::create_directories(dir, error);
    if (error) {
        std::fprintf(stderr, "trace_check: could not make %s: %s\n", dir.c_str(),
                     error.message().c_str());
        return 1;
    }
    const std::string data = (dir / "check.perf").string();
    // Again: the record and the traces of the last run into dir.
    const auto started = again ? std::filesystem::file_time_type::min()
                               : std::filesystem::file_time_type::clock::now();
    const std::optional<int> status =
        again ? 0
              : check_run::record(data, events(), std::vector<std::string>(argv + 2, argv + argc));
    if (!status)
        return 1;
    std::fflush(stdout);
    const std::optional<Kernel> kernel = read_kernel(data);
    if (!kernel)
        return 1;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (entry.path().extension() == ".json" && entry.last_write_time() >= started)
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::printf("\ntrace_check: the command ended with status %d; the kernel's record holds %zu "
                "events\n",
                *status, kernel->events);
    if (files.empty()) {
        std::fprintf(stderr, "trace_check: the run wrote no trace into %s\n", dir.c_str());
        return 1;
    }
    Tally total;
    for (const auto& file : files) {
        const std::optional<Trace> trace = read_trace(file);
        if (!trace)
            return 1;
        std::printf("%s:\n", trace->name.c_str());
        Tally n = check_waits(*kernel, *trace);
        const Tally b = check_blocking(*kernel, *trace);
        n.blocked = b.blocked;
        n.missing = b.missing;
        n.said = b.said;
        n.in_kernel = b.in_kernel;
        print_tally(("  " + trace->name).c_str(), n);
        total.add(n);
    }
    print_tally("total", total);
    // A check of a run that failed fails too.
    if (*status != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "trace_check: the command failed, with status %d\n", *status);
        return 1;
    }
    return total.contradicted == 0 && total.missing == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    check_run::catch_signals();
    try {
        return written(run_check(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trace_check: %s\n", e.what());
        return 1;
    }
}
