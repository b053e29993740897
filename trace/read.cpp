#include "read.h"

#include "object_names.h"
#include "record.h"
#include "values.h"

#include "system.h"

#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace trace {

namespace {

// "570.171024992": seconds and nanoseconds of CLOCK_MONOTONIC.
Clock::time_point stamp(std::string_view text)
{
    const std::size_t dot = text.find('.');
    const long long sec = std::atoll(std::string(text.substr(0, dot)).c_str());
    const long long nsec = dot == std::string_view::npos
                               ? 0
                               : std::atoll(std::string(text.substr(dot + 1, 9)).c_str());
    return Clock::time_point{std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec))};
}

// uftrace with args; throws std::runtime_error if it is not installed.
std::vector<std::string> uftrace(const std::vector<std::string>& args)
{
    const auto path = uftrace_path();
    if (!path)
        throw std::runtime_error(*missing());
    std::vector<std::string> argv = {*path};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The value of key=value in a line of perf's script, or "".
std::string_view value_of(std::string_view line, std::string_view key)
{
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos)
        return "";
    const std::string_view v = line.substr(at + key.size());
    return v.substr(0, v.find(' '));
}

// The scheduler's wake-ups and switches the kernel recorded, from the text
// of `perf script --show-switch-events`:
//   18908   630.705707123:       sched:sched_waking: comm=t pid=15731 prio=120 ...
//   18908   630.705708001:       sched:sched_switch: prev_comm=t prev_pid=18908 ...
//                                    prev_state=S ==> next_comm=swapper/3 next_pid=0 ...
//   18908   630.715709412: PERF_RECORD_SWITCH IN
// A thread switched out asleep (S or D) sleeps until its next switch in.
struct Kernel {
    std::vector<Wakeup> wakeups;
    std::vector<Asleep> asleep;
};

Kernel read_kernel(std::string_view text)
{
    Kernel k;
    std::map<int, std::size_t> sleeping;  // thread -> its sleep still open, in k.asleep
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t nl = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, nl - at);
        at = nl + 1;
        std::istringstream head{
            std::string(line.substr(0, std::min<std::size_t>(line.size(), 40)))};
        int tid = 0;
        std::string time;
        if (!(head >> tid >> time) || time.empty() || time.back() != ':')
            continue;
        time.pop_back();
        const Clock::time_point when = stamp(time);
        if (line.find(" sched:sched_waking: ") != std::string_view::npos) {
            const int woken = std::atoi(std::string(value_of(line, " pid=")).c_str());
            k.wakeups.push_back({when, tid, woken});
        } else if (line.find(" sched:sched_switch: ") != std::string_view::npos) {
            const std::string_view state = value_of(line, "prev_state=");
            if (std::atoi(std::string(value_of(line, "prev_pid=")).c_str()) == tid &&
                !state.empty() && (state[0] == 'S' || state[0] == 'D')) {
                sleeping[tid] = k.asleep.size();
                k.asleep.push_back({tid, when, Clock::time_point::max(), state[0]});
            }
        } else if (line.find("PERF_RECORD_SWITCH IN") != std::string_view::npos) {
            const auto open = sleeping.find(tid);
            if (open != sleeping.end()) {
                k.asleep[open->second].to = when;
                sleeping.erase(open);
            }
        }
    }
    return k;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of key=value in a line of task.txt.
std::string field(std::string_view line, std::string_view key)
{
    const std::string k = " " + std::string(key) + "=";
    const std::size_t at = line.find(k);
    if (at == std::string_view::npos)
        return "";
    std::string_view v = line.substr(at + k.size());
    if (v.starts_with("\"")) {
        v.remove_prefix(1);
        return std::string(v.substr(0, v.find('"')));
    }
    return std::string(v.substr(0, v.find(' ')));
}

// What the threads' outermost functions make of their names.
std::string thread_name(const std::string& routine, int index)
{
    if (routine.starts_with("thread_") && routine.size() > 7) {
        std::string letter = routine.substr(7);
        std::transform(letter.begin(), letter.end(), letter.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return letter;
    }
    return routine + " " + std::to_string(index);
}

// The processes of a recording, from its task list: the program's first,
// then each one it (or another of them) forked, in the order they were
// forked. uftrace lists a forked process by a FORK line, and its threads,
// if it starts any, by TASK lines as the first's.
struct Task {
    int pid = 0;
    int parent = 0;  // 0 for the first
    Clock::time_point forked;
    std::string program;  // the executable's file name
};

// The processes and their threads, from the recording's task list, all
// threads in one recording for the reading of the dump: the first
// process's threads, then each forked process's, each process's main
// thread first.
std::vector<Task> read_tasks(std::string_view tasks, Recording& r)
{
    std::vector<Task> processes;
    std::vector<std::pair<int, int>> tids;  // (pid, tid)
    std::map<int, Clock::time_point> created;
    const auto known = [&](int pid) {
        return std::any_of(processes.begin(), processes.end(),
                           [&](const Task& p) { return p.pid == pid; });
    };
    for (std::size_t at = 0; at < tasks.size();) {
        const std::size_t nl = std::min(tasks.find('\n', at), tasks.size());
        const std::string_view line = tasks.substr(at, nl - at);
        at = nl + 1;
        const int pid = std::atoi(field(line, "pid").c_str());
        if (line.starts_with("SESS ")) {
            const std::string exe = field(line, "exename");
            if (!known(pid))
                processes.push_back({pid, 0, stamp(field(line, "timestamp")), ""});
            for (Task& p : processes) {
                if (p.pid == pid)
                    p.program = exe.substr(exe.rfind('/') + 1);
            }
        } else if (line.starts_with("FORK ") && !known(pid)) {
            const int parent = std::atoi(field(line, "ppid").c_str());
            std::string program;
            for (const Task& p : processes) {
                if (p.pid == parent)
                    program = p.program;
            }
            processes.push_back({pid, parent, stamp(field(line, "timestamp")), program});
            tids.emplace_back(pid, pid);
            created[pid] = processes.back().forked;
        } else if (line.starts_with("TASK ")) {
            const int tid = std::atoi(field(line, "tid").c_str());
            if (!known(pid))
                processes.push_back({pid, 0, stamp(field(line, "timestamp")), ""});
            if (created.count(tid) == 0) {
                tids.emplace_back(pid, tid);
                created[tid] = stamp(field(line, "timestamp"));
            }
        }
    }
    // Thread ids are handed out in increasing order: their order is the
    // order the threads were created in.
    const auto place = [&](int pid) {
        return std::find_if(processes.begin(), processes.end(),
                            [&](const Task& p) { return p.pid == pid; }) -
               processes.begin();
    };
    std::sort(tids.begin(), tids.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first)
            return place(a.first) < place(b.first);
        const bool a_main = a.second == a.first;
        const bool b_main = b.second == b.first;
        return a_main != b_main ? a_main : a.second < b.second;
    });
    if (!processes.empty()) {
        r.pid = processes.front().pid;
        r.program = processes.front().program;
    }
    for (const auto& [pid, tid] : tids) {
        Thread t;
        t.pid = pid;
        t.tid = tid;
        t.created = created[tid];
        t.last = t.created;
        r.threads.push_back(std::move(t));
    }
    return processes;
}

// What reading `uftrace dump` keeps from one line to the next.
struct DumpState {
    std::map<int, std::size_t> index;              // each thread's place in r.threads
    std::map<int, std::vector<std::size_t>> open;  // per thread, its unfinished calls
    std::map<int, Clock::time_point> last;         // per thread, its last record
    // Where the value lines that follow an args or retval record go; no call
    // begins in between, so the pointers stay valid.
    Call* args_of = nullptr;
    Call* retval_of = nullptr;
    Call* last_ended = nullptr;
    std::map<int, const Task*> forked;  // each forked process's, by its main thread
    std::set<int> begun;                // the threads whose first record has come
};

// An argument's or a return value's line; false for any other line.
bool read_value(std::string_view line, const DumpState& s)
{
    if (line.starts_with("  args[")) {
        const std::size_t colon = line.find(": ");
        if (s.args_of != nullptr && colon != std::string_view::npos)
            s.args_of->args.emplace_back(line.substr(colon + 2));
        return true;
    }
    if (line.starts_with("  retval ")) {
        const std::size_t colon = line.find(": ");
        if (s.retval_of != nullptr && colon != std::string_view::npos)
            s.retval_of->retval = line.substr(colon + 2);
        return true;
    }
    return false;
}

// An entry's or an exit's record, rest after its "[entry] " or "[exit ] ".
void read_entry_or_exit(std::string_view rest, bool entry, Clock::time_point ts, Thread& thread,
                        std::vector<std::size_t>& stack, DumpState& s)
{
    const std::size_t depth_at = rest.rfind(" depth: ");
    const std::size_t paren = rest.rfind('(', depth_at);
    if (depth_at == std::string_view::npos || paren == std::string_view::npos)
        return;
    const int depth = std::atoi(std::string(rest.substr(depth_at + 8)).c_str());
    s.last_ended = nullptr;
    if (entry) {
        Call c;
        c.name = rest.substr(0, paren);
        c.begin = ts;
        c.end = ts;
        c.depth = depth;
        c.ended = false;
        if (!stack.empty())
            c.caller = thread.calls[stack.back()].name;
        stack.push_back(thread.calls.size());
        thread.calls.push_back(std::move(c));
    } else {
        while (!stack.empty() && thread.calls[stack.back()].depth > depth)
            stack.pop_back();
        if (!stack.empty() && thread.calls[stack.back()].depth == depth) {
            Call& c = thread.calls[stack.back()];
            stack.pop_back();
            c.end = ts;
            c.ended = true;
            // A retval record follows the exit of its call.
            s.last_ended = &c;
        }
    }
}

void begin_as_forked(const Recording& r, const Task& child, Thread& main,
                     std::vector<std::size_t>& stack);

// A record's line: its stamp, its thread, and what it records. A forked
// process's main thread begins, at its first record, as forked.
void read_record(std::string_view line, Recording& r, DumpState& s)
{
    const std::size_t dot = line.find('.');
    const std::size_t tid_end = line.find(": [");
    if (dot == std::string_view::npos || tid_end == std::string_view::npos || tid_end < dot ||
        line.find_first_not_of(" 0123456789") != dot)
        return;
    const Clock::time_point ts = stamp(line.substr(0, dot + 10));
    const int tid = std::atoi(std::string(line.substr(dot + 10, tid_end - dot - 10)).c_str());
    const auto t = s.index.find(tid);
    if (t == s.index.end())
        return;
    Thread& thread = r.threads[t->second];
    if (s.begun.insert(tid).second) {
        const auto forked = s.forked.find(tid);
        if (forked != s.forked.end())
            begin_as_forked(r, *forked->second, thread, s.open[tid]);
    }
    s.last[tid] = ts;
    std::string_view rest = line.substr(tid_end + 2);
    const bool entry = rest.starts_with("[entry] ");
    const bool exit = rest.starts_with("[exit ] ");
    std::vector<std::size_t>& stack = s.open[tid];
    if (rest.starts_with("[args ]")) {
        if (!stack.empty())
            s.args_of = &thread.calls[stack.back()];
        return;
    }
    if (rest.starts_with("[retval]")) {
        s.retval_of = s.last_ended;
        return;
    }
    if (!entry && !exit)
        return;
    rest.remove_prefix(8);
    read_entry_or_exit(rest, entry, ts, thread, stack, s);
}

// Each thread's last record, the recording's end, and an end for every
// call that has none.
void end_calls(Recording& r, DumpState& s)
{
    r.end = Clock::time_point{};
    for (Thread& thread : r.threads) {
        if (s.last.count(thread.tid) != 0)
            thread.last = s.last[thread.tid];
        r.end = std::max(r.end, thread.last);
    }
    for (Thread& thread : r.threads) {
        // A call left without its exit ends with its thread's last record;
        // one still open when the recording ended runs to the end.
        for (Call& c : thread.calls) {
            if (!c.ended)
                c.end = thread.last;
        }
        for (const std::size_t i : s.open[thread.tid])
            thread.calls[i].end = r.end;
    }
}

// A forked process begins inside the calls its parent's thread was in when
// it forked, fork the innermost: uftrace writes the child's exits of them,
// not their entries. They are its calls too, from the fork on.
void begin_as_forked(const Recording& r, const Task& child, Thread& main,
                     std::vector<std::size_t>& stack)
{
    const Thread* by = nullptr;
    for (const Thread& t : r.threads) {
        if (t.pid != child.parent)
            continue;
        for (const Call& c : t.calls) {
            if (short_name(c.name) == "fork" && c.begin <= child.forked &&
                (!c.ended || c.end >= child.forked))
                by = &t;
        }
    }
    if (by == nullptr)
        return;
    for (const Call& c : by->calls) {
        if (c.begin > child.forked || (c.ended && c.end < child.forked))
            continue;
        Call copy = c;
        copy.begin = child.forked;
        copy.ended = false;
        copy.caller = stack.empty() ? "" : main.calls[stack.back()].name;
        stack.push_back(main.calls.size());
        main.calls.push_back(std::move(copy));
    }
}

// What reading `uftrace dump` starts from: each thread's place in r, and
// the forked processes, each to begin as forked.
DumpState dump_state(const Recording& r, const std::vector<Task>& processes)
{
    DumpState s;
    for (std::size_t i = 0; i < r.threads.size(); i++)
        s.index[r.threads[i].tid] = i;
    for (const Task& p : processes) {
        if (p.parent != 0)
            s.forked[p.pid] = &p;
    }
    return s;
}

// One line of `uftrace dump`, of the forms
//   570.171024992  16887: [entry] pthread_cond_wait(5601c8cf8150) depth: 2
//   570.171024992  16887: [args ] length = 16
//     args[0] x64: 0x00005601c8cfb188
//   678.560047636  18133: [exit ] mq_open(5565c8e5a060) depth: 2
//   678.560047636  18133: [retval] length = 8
//     retval d64: 0x0000000000000005
// each thread's in the order they were written, and each process's threads
// before those of the processes it forked.
void read_dump_line(std::string_view line, Recording& r, DumpState& s)
{
    if (read_value(line, s))
        return;
    s.args_of = nullptr;
    s.retval_of = nullptr;
    read_record(line, r, s);
}

// Names each thread from its start routine, or by the caller's table, its
// number counted over every process of the recording; a process's main
// thread by the process's name, the first process's by the table's name
// for "main" if it has one.
void name_threads(std::vector<Recording>& all, bool empty, const ThreadNames& names)
{
    bool own_functions = false;
    std::map<std::string, int> created;
    for (Recording& r : all) {
        for (Thread& thread : r.threads) {
            const auto outer = std::find_if(thread.calls.begin(), thread.calls.end(),
                                            [](const Call& c) { return c.depth == 0; });
            own_functions = own_functions || outer != thread.calls.end();
            if (thread.tid == r.pid) {
                thread.routine = "main";
                const auto named = names.find(thread.routine);
                thread.name = named != names.end() && r.parent == 0 ? named->second : r.process;
            } else if (outer != thread.calls.end()) {
                thread.routine = routine_of(outer->name);
                const auto named = names.find(thread.routine);
                thread.name = thread_name(named != names.end() ? named->second : thread.routine,
                                          ++created[thread.routine]);
            } else {
                thread.routine = "";
                thread.name = "thread " + std::to_string(thread.tid);
            }
        }
    }
    if (!own_functions && !empty) {
        throw std::runtime_error("the recording of " + all.front().process +
                                 " holds no function of the program's own: is it built "
                                 "with the trace preset?");
    }
}

// The handler of trace_pending.cpp, which the guard has every thread run as
// the run is ended, so that the call it is blocked in is written: every
// call it ran inside was still going then, whatever it returned after (a
// sem_timedwait returns EINTR, nanosleep returns early).
constexpr std::string_view pending_handler = "trace_pending_call";

void cut_at_pending(Recording& r)
{
    for (Thread& t : r.threads) {
        for (const Call& h : t.calls) {
            if (short_name(h.name) != pending_handler)
                continue;
            for (Call& c : t.calls) {
                if (c.depth < h.depth && c.begin <= h.begin && c.end >= h.end) {
                    c.ended = false;
                    c.end = r.end;
                }
            }
        }
    }
}

// libstdc++'s semaphores, latches, barriers and atomic waits call the
// futex system call themselves, from code inlined into the program:
// syscall(SYS_futex, word, operation, value, timeout), recorded as a call
// of syscall. Such a call is the futex call it makes, with its arguments
// from the word on.
void name_futex_calls(Recording& r)
{
    for (Thread& t : r.threads) {
        for (Call& c : t.calls) {
            if (c.name == "syscall" && !c.args.empty() && number(c.args[0]) == SYS_futex) {
                c.name = "futex";
                c.args.erase(c.args.begin());
            }
        }
    }
}

}  // namespace

namespace {

// The recording of every process read from the dump into whole, one
// recording a process, each forked one named by the first and its place
// among them: "forker child 1".
std::vector<Recording> by_process(Recording& whole, const std::vector<Task>& processes,
                                  DumpState& s, const std::string& process, bool empty,
                                  const ThreadNames& threads)
{
    std::vector<Recording> all;
    for (std::size_t i = 0; i < processes.size() || (i == 0 && all.empty()); i++) {
        Recording r;
        r.pid = i < processes.size() ? processes[i].pid : whole.pid;
        r.session = whole.pid;
        r.parent = i < processes.size() ? processes[i].parent : 0;
        r.program = i < processes.size() ? processes[i].program : whole.program;
        r.process = i == 0 ? process : process + " child " + std::to_string(i);
        all.push_back(std::move(r));
    }
    for (Thread& t : whole.threads) {
        for (Recording& r : all) {
            if (r.pid == t.pid) {
                t.process = r.process;
                r.threads.push_back(std::move(t));
                break;
            }
        }
    }
    for (Recording& r : all) {
        end_calls(r, s);
        cut_at_pending(r);
        name_futex_calls(r);
    }
    name_threads(all, empty, threads);
    return all;
}

}  // namespace

std::vector<Recording> parse(std::string_view dump, std::string_view tasks,
                             const std::string& process, const ThreadNames& threads)
{
    Recording whole;
    const std::vector<Task> processes = read_tasks(tasks, whole);
    DumpState s = dump_state(whole, processes);
    for (std::size_t at = 0; at < dump.size();) {
        const std::size_t nl = std::min(dump.find('\n', at), dump.size());
        read_dump_line(dump.substr(at, nl - at), whole, s);
        at = nl + 1;
    }
    return by_process(whole, processes, s, process, dump.empty(), threads);
}

namespace {

// The objects of the recorded executable, where the session's memory map
// (sid-SID.map in dir, one line a file) says it was loaded:
//   55a17a412000-55a17a417000 r-xp 00000000 00:00 0   /build/two_by_two build-id:1a0c...
// Nothing without the map or the executable.
ProgramObjects recorded_objects(const std::string& dir, std::string_view tasks)
{
    std::string exe;
    std::string sid;
    for (std::size_t at = 0; at < tasks.size() && exe.empty();) {
        const std::size_t nl = std::min(tasks.find('\n', at), tasks.size());
        const std::string_view line = tasks.substr(at, nl - at);
        at = nl + 1;
        if (line.starts_with("SESS ")) {
            exe = field(line, "exename");
            sid = field(line, "sid");
        }
    }
    std::ifstream map(dir + "/sid-" + sid + ".map");
    for (std::string line; !exe.empty() && std::getline(map, line);) {
        std::istringstream words(line);
        std::string range, perms, offset, device, inode, path, id;
        if (!(words >> range >> perms >> offset >> device >> inode >> path) || path != exe)
            continue;
        words >> id;
        const std::string key = "build-id:";
        return program_objects(exe, address_value(range),
                               id.starts_with(key) ? id.substr(key.size()) : "");
    }
    return {};
}

}  // namespace

std::vector<Recording> load(const std::string& dir, const std::string& process,
                            const ThreadNames& threads)
{
    const std::string tasks = read_file(dir + "/task.txt");
    Recording whole;
    const std::vector<Task> processes = read_tasks(tasks, whole);
    // The dump read as it comes, never whole: it is many times the size of
    // the recording.
    DumpState s = dump_state(whole, processes);
    bool empty = true;
    each_line(uftrace({"dump", "--no-pager", "--demangle=simple", "-d", dir}),
              [&](std::string_view line) {
                  empty = false;
                  read_dump_line(line, whole, s);
              });
    std::vector<Recording> all = by_process(whole, processes, s, process, empty, threads);
    // The objects at fixed addresses by their names; the others a condition
    // wait relates by the members its two objects are of a class. A forked
    // process that runs the same program has them where its parent has.
    const ProgramObjects program = recorded_objects(dir, tasks);
    for (Recording& r : all) {
        if (r.program != all.front().program)
            continue;
        r.objects = program.fixed;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> condition_waits;
        for (const Thread& t : r.threads) {
            for (const Call& c : t.calls) {
                if (c.name.starts_with("pthread_cond_") && c.name.ends_with("wait") &&
                    c.args.size() > 1) {
                    condition_waits.emplace_back(address_value(c.args[0]),
                                                 address_value(c.args[1]));
                }
            }
        }
        name_by_waits(program, condition_waits, r.objects);
    }
    // The kernel's record, if it was taken and is whole: a run killed
    // leaves it cut off, and the recording without it.
    const std::string perf = dir + ".perf";
    Kernel kernel;
    bool read = false;
    if (const auto path = runner::on_path("perf"); path && access(perf.c_str(), R_OK) == 0) {
        try {
            kernel = read_kernel(output_of({*path, "script", "--ns", "--show-switch-events", "-F",
                                            "tid,time,event,trace", "-i", perf}));
            read = true;
        } catch (const std::runtime_error&) {
            kernel = {};
        }
    }
    // Each wake-up to the process of the thread it woke, or else of the
    // thread that woke it (another recording's thread), or else the first;
    // each sleep to its thread's.
    std::map<int, Recording*> of;  // by thread
    for (Recording& r : all) {
        for (const Thread& t : r.threads)
            of[t.tid] = &r;
    }
    for (const Wakeup& k : kernel.wakeups) {
        const auto woken = of.find(k.woken);
        const auto waker = of.find(k.waker);
        Recording* r = woken != of.end()   ? woken->second
                       : waker != of.end() ? waker->second
                                           : &all.front();
        r->wakeups.push_back(k);
    }
    for (const Asleep& a : kernel.asleep) {
        const auto r = of.find(a.tid);
        if (r != of.end())
            r->second->asleep.push_back(a);
    }
    for (Recording& r : all) {
        r.kernel = read;
        for (Asleep& a : r.asleep)
            a.to = std::min(a.to, r.end);
    }
    return all;
}

std::optional<runner::Status> program_status(const std::string& dir)
{
    std::string info;
    try {
        info = output_of(uftrace({"info", "--no-pager", "-d", dir}));
    } catch (const std::runtime_error&) {
        return std::nullopt;  // no recording, or one cut off before its header
    }
    const std::string key = "# exit status";
    const std::size_t at = info.find(key);
    if (at == std::string::npos)
        return std::nullopt;
    const std::string line = info.substr(at, info.find('\n', at) - at);
    for (const auto& [text, kind] :
         {std::pair{std::string_view("exited with code: "), runner::Status::exited},
          std::pair{std::string_view("terminated by signal: "), runner::Status::signalled}}) {
        const std::size_t t = line.find(text);
        if (t != std::string::npos) {
            const int value = std::atoi(line.c_str() + t + text.size());
            return runner::Status{kind, value};
        }
    }
    return std::nullopt;
}

namespace {

// Which recorder ended with s, and how: uftrace alone, or with perf in
// front of it (a record beside it), which ends with uftrace's status, or
// with 128 + the signal that killed uftrace.
std::string how_ended(const std::string& dir, runner::Status s)
{
    std::error_code error;
    const bool perf = std::filesystem::exists(dir + ".perf", error);
    if (s.kind == runner::Status::signalled)
        return (perf ? "perf was " : "uftrace was ") + runner::describe(s);
    if (perf && s.value > 128 && s.value <= 128 + SIGRTMAX)
        return "uftrace was killed by signal " + std::to_string(s.value - 128);
    return (perf ? "perf and uftrace ended with " : "uftrace ended with ") + runner::describe(s);
}

// Why the recorders of dir ended with s, which does not say how the
// program ended, as one line; recorded is the program's end as its
// recording holds it, if it does.
std::string recorders_failure(const std::string& dir, runner::Status s,
                              const std::optional<runner::Status>& recorded)
{
    const std::string how = how_ended(dir, s);
    // Then their own messages may have found no room either.
    const std::string folder = std::filesystem::path(dir).parent_path().parent_path().string();
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) == 0 && fs.f_bavail == 0)
        return "no space left on the trace folder " + folder + " (" + how + ")";
    // uftrace's last error in its log (" ERROR: mmap shmem buffer: Cannot
    // allocate memory"), else its last warning.
    std::ifstream log(dir + ".log");
    std::string error_said;
    std::string warned;
    for (std::string line; std::getline(log, line);) {
        for (auto [word, said] : {std::pair{"ERROR: ", &error_said}, {"WARN: ", &warned}}) {
            const std::size_t at = line.find(word);
            if (at != std::string::npos && at + std::strlen(word) < line.size())
                *said = line.substr(at + std::strlen(word));
        }
    }
    if (!error_said.empty() || !warned.empty())
        return how + " (its log: " + (error_said.empty() ? warned : error_said) + ")";
    std::error_code gone;
    if (std::filesystem::exists(dir + ".perf", gone) && !std::filesystem::exists(dir, gone) &&
        s.kind == runner::Status::exited)
        return "perf ended with " + runner::describe(s) + " before uftrace began";
    if (recorded)
        return how + ", though the program's recording ends with " + runner::describe(*recorded);
    return how + " and left no recording of the program's end";
}

}  // namespace

runner::Status recorded_status(const std::string& dir, runner::Status s)
{
    const std::optional<runner::Status> recorded = program_status(dir);
    if (!recorded && s == runner::exited(0))
        return s;
    // uftrace ends with 0 for a program's exit with 0, 1 for another exit
    // and 2 for a death by a signal: any other end is its own, or perf's.
    const auto uftrace_end = [](runner::Status r) {
        return runner::exited(r.kind == runner::Status::signalled ? 2 : r.value == 0 ? 0 : 1);
    };
    if (!recorded || s != uftrace_end(*recorded))
        throw std::runtime_error(recorders_failure(dir, s, recorded));
    // A program that uftrace saw die before any call of its: what died was
    // what uftrace put into it, which the program alone does not run.
    std::error_code error;
    if (recorded->kind == runner::Status::signalled &&
        !std::filesystem::exists(dir + "/task.txt", error)) {
        throw std::runtime_error("it was " + runner::describe(*recorded) +
                                 " under uftrace before any call of its was recorded");
    }
    return *recorded;
}

}  // namespace trace
