/*
 * Turns two records of one run into structures that can be compared: the lines of perf's script
 * into a Kernel, and a trace-event JSON file into a Trace. On the kernel's side a system call is
 * opened by its enter line and closed by a later exit line of the same thread, so lines have to
 * come in the order they happened within a thread. On the trace's side slices are gathered first
 * and arrows matched to waits afterwards. Both sides count in whole nanoseconds, which lets their
 * moments be set against each other.
 */
#include "check_read.h"

#include "check_run.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>

namespace check {

namespace {

// "12460/12463" as a process and a thread.
bool read_ids(std::string_view ids, int& pid, int& tid)
{
    const std::size_t slash = ids.find('/');
    if (slash == std::string_view::npos)
        return false;
    // Text that is no number becomes 0, and so does the idle task's own id; a tid of 0 makes
    // read_line drop the whole line.
    pid = std::atoi(std::string(ids.substr(0, slash)).c_str());
    tid = std::atoi(std::string(ids.substr(slash + 1)).c_str());
    return tid != 0;
}

// A fork's or an exit's record: "PERF_RECORD_FORK(12460:12473):(12460:12460)".
void read_task(std::string_view line, Ns at, Kernel& k)
{
    const bool fork = line.find("PERF_RECORD_FORK(") != std::string_view::npos;
    const std::size_t open = line.find('(');
    const std::size_t colon = line.find(':', open);
    const std::size_t close = line.find(')', colon);
    const std::size_t second = line.find('(', close);
    // A search that starts at npos finds nothing, so one missing mark carries through to this
    // check.
    if (open == std::string_view::npos || colon == std::string_view::npos ||
        close == std::string_view::npos || second == std::string_view::npos)
        return;
    const int pid = std::atoi(std::string(line.substr(open + 1, colon - open - 1)).c_str());
    const int tid = std::atoi(std::string(line.substr(colon + 1, close - colon - 1)).c_str());
    // atoi stops at the colon: of "(12460:12460)" only the process is read.
    const int by = std::atoi(std::string(line.substr(second + 1)).c_str());
    k.process[tid] = pid;
    if (!fork) {
        k.exited[tid] = at;
        return;
    }
    k.born[tid] = at;
    // A new thread has the process of its creator and gets no parent; only a new process does.
    if (pid != by)
        k.parent[pid] = by;
}

// "10785.703016270" as nanoseconds.
Ns stamp(std::string_view text)
{
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos)
        return 0;
    // Padding on the right keeps the scale: a fraction of "392382" becomes 392382000 ns, not
    // 392382.
    std::string frac(text.substr(dot + 1, 9));
    frac.resize(9, '0');
    return std::stoll(std::string(text.substr(0, dot))) * 1000000000LL + std::stoll(frac);
}

// The text after key up to a space or comma, or to the line's end. A missing key gives "", which
// atoi reads as 0 but stoul and stoull throw on, so that read_kernel skips the line.
std::string value_of(std::string_view line, std::string_view key)
{
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos)
        return "";
    const std::string_view v = line.substr(at + key.size());
    return std::string(v.substr(0, v.find_first_of(" ,")));
}

}  // namespace

// A futex operation that may sleep (wait, wait on bits, lock a
// priority-inheriting mutex), not one that wakes.
bool sleeps(unsigned op)
{
    // The flags for private futexes and the realtime clock lie above the low seven bits: 0x189 &
    // 127 is 9, a wait, while 0x81 gives 1, which is not.
    const unsigned cmd = op & 127U;
    return cmd == 0 || cmd == 6 || cmd == 9 || cmd == 11 || cmd == 13;
}

namespace {

// One line of `perf script --ns --show-switch-events --show-task-events -F
// pid,tid,time,event,trace`:
//   14585/14585 10785.709545116:   syscalls:sys_enter_futex: uaddr: 0x7f15385f848c, op: ...
//   14585/14587 10785.709066439: PERF_RECORD_SWITCH IN
//   12460/12460  5873.392382879: PERF_RECORD_FORK(12460:12473):(12460:12460)
void read_line(std::string_view line, Kernel& k)
{
    // The ids and the time stand at the front, so the long rest of the line need not go through
    // the stream.
    std::istringstream head{std::string(line.substr(0, 48))};
    std::string ids;
    std::string time;
    int pid = 0;
    int tid = 0;
    if (!(head >> ids >> time) || time.empty() || time.back() != ':' || !read_ids(ids, pid, tid))
        return;
    time.pop_back();
    const Ns at = stamp(time);
    k.events++;
    // The maximum, not the latest line read, so a line out of order cannot move the end of the
    // record back.
    k.last = std::max(k.last, at);
    k.process[tid] = pid;
    const auto has = [&](std::string_view s) { return line.find(s) != std::string_view::npos; };
    // "syscalls:sys_exit_futex: 0xffffffffffffff92": the call's result.
    const auto leave = [&](std::initializer_list<Sys> kinds) {
        auto& list = k.calls[tid];
        // The search starts at the event's name. The result is read as unsigned and then made
        // signed: 0xffffffffffffff92 becomes -110.
        const std::size_t colon = line.find(": 0x", line.find("sys_exit_"));
        const long long result = colon == std::string_view::npos
                                     ? 0
                                     : static_cast<long long>(std::stoull(
                                           std::string(line.substr(colon + 2)), nullptr, 16));
        // Newest first, for the call still open. If none is, as when the call began before the
        // record did, the exit changes nothing.
        for (auto c = list.rbegin(); c != list.rend(); ++c) {
            if (std::find(kinds.begin(), kinds.end(), c->kind) != kinds.end() &&
                c->leave == never) {
                c->leave = at;
                c->result = result;
                return;
            }
        }
    };
    if (has("PERF_RECORD_FORK(") || has("PERF_RECORD_EXIT(")) {
        read_task(line, at, k);
    } else if (has("PERF_RECORD_SWITCH IN")) {
        k.ins[tid].push_back(at);
    } else if (has("sched:sched_switch:")) {
        const std::string state = value_of(line, "prev_state=");
        // The switch counts for the line's own thread only, and the first letter is enough: "R+"
        // is kept as 'R'.
        if (std::atoi(value_of(line, "prev_pid=").c_str()) == tid && !state.empty())
            k.outs[tid].push_back({at, state[0]});
    } else if (has("sched:sched_waking:")) {
        // Filed under the thread woken; the line's own thread is the waker.
        k.woken[std::atoi(value_of(line, " pid=").c_str())].push_back({at, tid});
    } else if (has("sys_enter_futex:")) {
        const unsigned op = std::stoul(value_of(line, "op: "), nullptr, 16);
        k.calls[tid].push_back({sleeps(op) ? Sys::futex_wait : Sys::futex_wake, at, never,
                                std::stoull(value_of(line, "uaddr: "), nullptr, 16),
                                std::stoull(value_of(line, "val: "), nullptr, 16)});
    } else if (has("sys_exit_futex:")) {
        // The exit line does not say which operation it ends, so either kind may match.
        leave({Sys::futex_wait, Sys::futex_wake});
    } else if (has("sys_enter_mq_timedsend:")) {
        k.calls[tid].push_back({Sys::mq_send, at});
    } else if (has("sys_enter_mq_timedreceive:")) {
        k.calls[tid].push_back({Sys::mq_receive, at});
    } else if (has("sys_exit_mq_timedsend:")) {
        leave({Sys::mq_send});
    } else if (has("sys_exit_mq_timedreceive:")) {
        leave({Sys::mq_receive});
    } else if (has("sys_enter_wait4:")) {
        // A pid is 32 bits wide, but the line may show it as a wider register: 0xffffffff and
        // 0xffffffffffffffff both come out as -1 here.
        const auto upid =
            static_cast<std::int32_t>(std::stoull(value_of(line, "upid: "), nullptr, 16));
        k.calls[tid].push_back({Sys::wait4, at, never, 0, static_cast<std::uint64_t>(upid)});
    } else if (has("sys_exit_wait4:")) {
        leave({Sys::wait4});
    } else if (has("sys_enter_exit:") || has("sys_enter_exit_group:")) {
        // No exit line follows, so leave stays never and call_at finds the thread in this call at
        // any later moment.
        k.calls[tid].push_back({Sys::exit, at});
    }
}

}  // namespace

std::optional<Kernel> read_kernel(const std::string& perf_data)
{
    Kernel k;
    const bool read = check_run::script(perf_data, [&](const std::string& line) {
        // Caught for each line, so that a malformed one costs only itself and the script is read
        // on.
        try {
            read_line(line, k);
        } catch (const std::exception&) {
            // A line of another shape than the events asked for: not one of them.
        }
    });
    if (!read)
        return std::nullopt;
    // One thread's wakings come from many wakers, so they are put in order of time here; those of
    // the same moment stay in no set order.
    for (auto& [tid, list] : k.woken) {
        std::sort(list.begin(), list.end(),
                  [](const Waking& a, const Waking& b) { return a.at < b.at; });
    }
    return k;
}

// The call thread tid was in at moment at, of those that can wake a
// sleeper (a futex call, a send or receive, the exit that wakes a join).
const Syscall* call_at(const Kernel& k, int tid, Ns at)
{
    const auto c = k.calls.find(tid);
    if (c == k.calls.end())
        return nullptr;
    // Both edges count, and the first match in the list wins. The pointer is into k and lasts only
    // as long as its lists are unchanged.
    for (const Syscall& s : c->second) {
        if (s.enter <= at && at <= s.leave)
            return &s;
    }
    return nullptr;
}

namespace {

// Rounds to the nearest nanosecond, since the cast cuts toward zero: 1.9996 gives 1999.6, then
// 2000.1, then 2000. Below zero the half is subtracted for the same reason.
Ns from_micros(double us_value)
{
    return static_cast<Ns>(us_value * 1000.0 + (us_value >= 0 ? 0.5 : -0.5));
}

// The end of an arrow, in the wait's thread.
struct Flow {
    int tid;
    Ns at;
    std::string name;
    // Whether the source is the one releaser, or else one of several candidates.
    bool release;
};

// Each arrow (by its id, from the releasing tid in sources to its end in
// ends) ends a nanosecond before the end of the wait it ends, of the same
// label: the wait of that thread whose end is nearest.
void link_flows(Trace& t, const std::map<long, int>& sources,
                const std::vector<std::pair<long, Flow>>& ends)
{
    for (const auto& [id, f] : ends) {
        Slice* best = nullptr;
        const Ns at = f.at;
        const auto off = [at](const Slice& w) { return std::abs(w.end - at); };
        const std::string prefix = f.release ? "releases " : "may release ";
        // A microsecond of slack on both sides can let two neighbours fit, so the nearest end
        // decides. For an arrow at 8999, a wait from 5000 to 9000 is off by 1 and one from 9000 to
        // 12000 by 3001: the first is taken. On a tie the earlier in the list stays.
        for (Slice& w : t.waits) {
            if (w.tid == f.tid && f.name == prefix + w.name && w.begin - us <= f.at &&
                f.at <= w.end + us && (best == nullptr || off(w) < off(*best)))
                best = &w;
        }
        const auto source = sources.find(id);
        // An arrow that lacks its wait or its source is dropped without a word.
        if (best == nullptr || source == sources.end())
            continue;
        if (f.release) {
            best->release = source->second;
        } else {
            best->candidates.push_back(source->second);
        }
    }
}

}  // namespace

std::optional<Trace> read_trace(const std::filesystem::path& file)
{
    // A file that cannot be opened fails in the parser as well, so it ends in the same catch.
    std::ifstream in(file);
    nlohmann::json doc;
    try {
        in >> doc;
    } catch (const nlohmann::json::exception& e) {
        std::fprintf(stderr, "trace_check: cannot read %s: %s\n", file.c_str(), e.what());
        return std::nullopt;
    }
    Trace t;
    t.name = file.stem().string();
    std::map<int, std::string> processes;
    std::map<long, int> sources;  // flow id: the releasing tid
    // Kept until all slices are read, because an arrow's end may stand in the file before its
    // wait.
    std::vector<std::pair<long, Flow>> ends;
    for (const nlohmann::json& e : doc.at("traceEvents")) {
        const std::string ph = e.value("ph", "");
        const int tid = e.value("tid", 0);
        if (ph == "M") {
            const std::string name = e.at("args").value("name", "");
            if (e.value("name", "") == "process_name")
                processes[e.value("pid", 0)] = name;
            if (e.value("name", "") == "thread_name") {
                t.threads[tid] = name;
                t.process_of[tid] = e.value("pid", 0);
            }
            continue;
        }
        if (ph == "s") {
            sources[e.value("id", 0L)] = tid;
            continue;
        }
        if (ph == "f") {
            ends.push_back({e.value("id", 0L),
                            {tid, from_micros(e.value("ts", 0.0)), e.value("name", ""),
                             e.value("cat", "") == "release"}});
            continue;
        }
        if (ph != "X")
            continue;
        Slice s;
        s.tid = tid;
        s.begin = from_micros(e.value("ts", 0.0));
        // Start and length are rounded apart, so the end can differ by a nanosecond from the one
        // the writer had.
        s.end = s.begin + from_micros(e.value("dur", 0.0));
        s.name = e.value("name", "");
        s.cat = e.value("cat", "");
        t.first = std::min(t.first, s.begin);
        const nlohmann::json args = e.value("args", nlohmann::json::object());
        if (s.cat == "wait") {
            s.call = args.value("call", "");
            s.still = args.value("still waiting at the end", false);
            s.passed = args.value("passed at once", false);
            s.claim = args.value("claim", "");
            t.waits.push_back(s);
        }
        if (s.cat == "unread") {
            t.unread.push_back(s);
            continue;
        }
        // A wait that is a call stands in both lists. This copy is made before link_flows, so
        // releases and candidates appear only on the one in waits.
        if (s.cat != "wait" || !s.call.empty())
            t.calls.push_back(s);
    }
    // Done after the loop, since a process may be named later than its threads.
    for (auto& [tid, name] : t.threads)
        name.insert(0, processes[t.process_of[tid]] + ": ");
    link_flows(t, sources, ends);
    return t;
}

}  // namespace check
