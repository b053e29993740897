#include "trace.h"

#include "object_names.h"
#include "system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace trace {

namespace {

using namespace std::chrono_literals;

// "Queue::put" -> "put", "_GLOBAL__N_1::thread_a" -> "thread_a".
std::string short_name(std::string_view name)
{
    const std::size_t colons = name.rfind("::");
    return std::string(colons == std::string_view::npos ? name : name.substr(colons + 2));
}

bool starts_with(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// A number as uftrace prints it: "0x0000000000000005" or "5".
long long number(const std::string& s)
{
    return std::strtoll(s.c_str(), nullptr, 0);
}

// An address as uftrace prints it: "0x00005601c8cfb188", "40a0 (&sa)".
std::uint64_t address_value(const std::string& s)
{
    return std::strtoull(s.c_str(), nullptr, 16);
}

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

// Runs a command to its end and returns its standard output.
std::string run(const std::vector<std::string>& argv)
{
    const runner::Ran ran =
        runner::run_to_end(argv, runner::no_input(), 120s, runner::Errors::apart);
    if (ran.status != runner::exited(0)) {
        std::string why;
        for (const std::string& a : argv)
            why.append(why.empty() ? "" : " ").append(a);
        why.append(": ").append(runner::describe(ran.status));
        for (const std::string& l : ran.errors)
            why.append("; ").append(l);
        throw std::runtime_error(why);
    }
    std::string text;
    for (const std::string& l : ran.lines)
        text.append(l).append("\n");
    return text;
}

std::string run_uftrace(const std::vector<std::string>& args)
{
    const auto path = uftrace_path();
    if (!path)
        throw std::runtime_error(*missing());
    std::vector<std::string> argv = {*path};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// The scheduler's wake-ups the kernel recorded, from the text of
// `perf script`:
//   18908   630.705707123:       sched:sched_waking: comm=t pid=15731 prio=120 ...
std::vector<Wakeup> read_wakeups(std::string_view text)
{
    std::vector<Wakeup> found;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t nl = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, nl - at);
        at = nl + 1;
        const std::size_t event = line.find(" sched:sched_waking: ");
        const std::size_t pid = line.find(" pid=", event);
        if (event == std::string_view::npos || pid == std::string_view::npos)
            continue;
        std::istringstream head{std::string(line.substr(0, event))};
        int waker = 0;
        std::string time;
        if (!(head >> waker >> time))
            continue;
        time.erase(time.find_last_not_of(':') + 1);
        found.push_back({stamp(time), waker, std::atoi(std::string(line.substr(pid + 5)).c_str())});
    }
    return found;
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
    if (starts_with(v, "\"")) {
        v.remove_prefix(1);
        return std::string(v.substr(0, v.find('"')));
    }
    return std::string(v.substr(0, v.find(' ')));
}

// What the threads' outermost functions make of their names.
std::string thread_name(const std::string& routine, int index)
{
    if (starts_with(routine, "thread_") && routine.size() > 7) {
        std::string letter = routine.substr(7);
        std::transform(letter.begin(), letter.end(), letter.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return letter;
    }
    return routine + " " + std::to_string(index);
}

// The guard beside the running program (an installed tour's), else the one
// built with it.
std::string guard_path()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path beside = self.parent_path() / "trace_guard";
        if (access(beside.c_str(), X_OK) == 0)
            return beside.string();
    }
    return TRACE_GUARD_PATH;
}

}  // namespace

std::optional<std::string> uftrace_path()
{
    return runner::on_path("uftrace");
}

std::optional<std::string> missing()
{
    if (uftrace_path())
        return std::nullopt;
    return "uftrace is not installed (no uftrace on PATH); install it with: apt-get install "
           "uftrace";
}

std::optional<std::string> kernel_missing()
{
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        const auto perf = runner::on_path("perf");
        if (!perf) {
            return "perf is not installed (no perf on PATH); install it with: apt-get install "
                   "linux-perf";
        }
        // Counting the wake-ups of `true` needs the same permission as
        // recording them, and takes a tenth of the second a record of it
        // takes to end.
        const std::vector<std::string> probe = {*perf, "stat", "-x,", "-e", "sched:sched_waking",
                                                "--",  "true"};
        try {
            run(probe);
        } catch (const std::runtime_error& e) {
            return std::string("perf cannot record the scheduler's wake-ups here: ") + e.what();
        }
        return std::nullopt;
    }();
    return why;
}

std::vector<std::string> record_command(const std::string& dir,
                                        const std::vector<std::string>& argv, bool kernel)
{
    std::vector<std::string> command = {guard_path()};
    if (kernel) {
        // The wake-ups each thread of the run makes, stamped with
        // CLOCK_MONOTONIC as uftrace stamps its records.
        const std::vector<std::string> perf = {runner::on_path("perf").value_or("perf"),
                                               "record",
                                               "-q",
                                               "-k",
                                               "CLOCK_MONOTONIC",
                                               "-e",
                                               "sched:sched_waking",
                                               "-o",
                                               dir + ".perf",
                                               "--"};
        command.insert(command.end(), perf.begin(), perf.end());
    }
    const std::vector<std::string> uftrace = {
        uftrace_path().value_or("uftrace"),
        "record",
        // Under lazy binding a library call made first by two threads at
        // once can go unrecorded: tandem lost one of its two sem_waits so.
        "--no-pltbind",
        // The default scheduling events cost about a second of CPU time a
        // second, and say nothing the calls do not.
        "--no-event",
        // uftrace prints a notice that arguments may not be recorded from a
        // program built with -finstrument-functions onto the program's own
        // standard output; --force drops it. The arguments asked for here
        // are all of library calls, which it records.
        "--force",
        "--logfile=" + dir + ".log",
        "-d",
        dir,
        // Semaphores by the symbol at their address, where one begins
        // there; every object is named from the program's debug
        // information too, by its address (object_names.h).
        "-A",
        "sem_wait@arg1/p",
        "-A",
        "sem_post@arg1/p",
        // Condition variables and mutexes by their address: a member of an
        // object has no symbol of its own.
        "-A",
        "pthread_cond_wait@arg1/x,arg2/x",
        "-A",
        "pthread_cond_signal@arg1/x",
        "-A",
        "pthread_cond_broadcast@arg1/x",
        "-A",
        "pthread_mutex_lock@arg1/x",
        "-A",
        "pthread_mutex_unlock@arg1/x",
        "-A",
        "pthread_create@arg3/p",
        // What each line said, to tell whose it is.
        "-A",
        "puts@arg1/s",
        // Queues by the name they were opened by and the descriptor that
        // opening returned.
        "-A",
        "mq_open@arg1/s",
        "-R",
        "mq_open@retval",
        "-A",
        "mq_receive@arg1",
        // A send's priority orders the messages waiting in the queue.
        "-A",
        "mq_send@arg1,arg4",
    };
    command.insert(command.end(), uftrace.begin(), uftrace.end());
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

std::optional<std::string> hold_folder(const std::string& dir)
{
    // The folder itself is locked, so that nothing is left in it. Never
    // closed: the lock goes with the process, however it ends.
    // Close-on-exec, so that no program it starts holds it longer.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return "could not open " + dir + ": " + runner::error_text();
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) {
            return "another run is recording into " + dir +
                   ": wait for its end, or give another folder";
        }
        return "could not lock " + dir + ": " + runner::error_text(error);
    }
    return std::nullopt;
}

bool is_sleep(std::string_view call)
{
    return call == "nanosleep" || call == "clock_nanosleep" || call == "sleep" || call == "usleep";
}

std::vector<Sleep> sleeps(const std::vector<Recording>& recordings)
{
    std::vector<Sleep> found;
    for (const Recording& r : recordings) {
        for (const Thread& t : r.threads) {
            for (const Call& c : t.calls) {
                if (is_sleep(c.name))
                    found.push_back({r.process, t.name, c.name, c.begin, c.end, c.ended});
            }
        }
    }
    return found;
}

std::optional<runner::Status> program_status(const std::string& dir)
{
    std::string info;
    try {
        info = run_uftrace({"info", "--no-pager", "-d", dir});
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

// The process and its threads, from the recording's task list.
void read_tasks(std::string_view tasks, Recording& r)
{
    std::vector<int> tids;
    std::map<int, Clock::time_point> created;
    for (std::size_t at = 0; at < tasks.size();) {
        const std::size_t nl = std::min(tasks.find('\n', at), tasks.size());
        const std::string_view line = tasks.substr(at, nl - at);
        at = nl + 1;
        if (starts_with(line, "SESS ")) {
            r.pid = std::atoi(field(line, "pid").c_str());
            const std::string exe = field(line, "exename");
            r.program = exe.substr(exe.rfind('/') + 1);
        } else if (starts_with(line, "TASK ")) {
            const int tid = std::atoi(field(line, "tid").c_str());
            if (std::find(tids.begin(), tids.end(), tid) == tids.end()) {
                tids.push_back(tid);
                created[tid] = stamp(field(line, "timestamp"));
            }
            if (r.pid == 0)
                r.pid = std::atoi(field(line, "pid").c_str());
        }
    }
    // Thread ids are handed out in increasing order: their order is the
    // order the threads were created in.
    std::sort(tids.begin(), tids.end(),
              [&](int a, int b) { return (a == r.pid) != (b == r.pid) ? a == r.pid : a < b; });
    for (const int tid : tids) {
        Thread t;
        t.pid = r.pid;
        t.tid = tid;
        t.created = created[tid];
        t.last = t.created;
        t.process = r.process;
        r.threads.push_back(std::move(t));
    }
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
};

// An argument's or a return value's line; false for any other line.
bool read_value(std::string_view line, const DumpState& s)
{
    if (starts_with(line, "  args[")) {
        const std::size_t colon = line.find(": ");
        if (s.args_of != nullptr && colon != std::string_view::npos)
            s.args_of->args.emplace_back(line.substr(colon + 2));
        return true;
    }
    if (starts_with(line, "  retval ")) {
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

// A record's line: its stamp, its thread, and what it records.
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
    s.last[tid] = ts;
    std::string_view rest = line.substr(tid_end + 2);
    const bool entry = starts_with(rest, "[entry] ");
    const bool exit = starts_with(rest, "[exit ] ");
    std::vector<std::size_t>& stack = s.open[tid];
    if (starts_with(rest, "[args ]")) {
        if (!stack.empty())
            s.args_of = &thread.calls[stack.back()];
        return;
    }
    if (starts_with(rest, "[retval]")) {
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

// Every thread's calls, from the text of `uftrace dump`.
void read_calls(std::string_view dump, Recording& r)
{
    DumpState s;
    for (std::size_t i = 0; i < r.threads.size(); i++)
        s.index[r.threads[i].tid] = i;
    // Lines of the form
    //   570.171024992  16887: [entry] pthread_cond_wait(5601c8cf8150) depth: 2
    //   570.171024992  16887: [args ] length = 16
    //     args[0] x64: 0x00005601c8cfb188
    //   678.560047636  18133: [exit ] mq_open(5565c8e5a060) depth: 2
    //   678.560047636  18133: [retval] length = 8
    //     retval d64: 0x0000000000000005
    // each thread's in the order they were written.
    for (std::size_t at = 0; at < dump.size();) {
        const std::size_t nl = std::min(dump.find('\n', at), dump.size());
        const std::string_view line = dump.substr(at, nl - at);
        at = nl + 1;
        if (read_value(line, s))
            continue;
        s.args_of = nullptr;
        s.retval_of = nullptr;
        read_record(line, r, s);
    }
    end_calls(r, s);
}

// Names each thread from its start routine, or by the caller's table.
void name_threads(Recording& r, bool empty, const ThreadNames& names)
{
    const std::string& process = r.process;
    bool own_functions = false;
    std::map<std::string, int> created;
    for (Thread& thread : r.threads) {
        const auto outer = std::find_if(thread.calls.begin(), thread.calls.end(),
                                        [](const Call& c) { return c.depth == 0; });
        own_functions = own_functions || outer != thread.calls.end();
        if (thread.tid == r.pid) {
            thread.routine = "main";
            const auto named = names.find(thread.routine);
            thread.name = named != names.end() ? named->second : process;
        } else if (outer != thread.calls.end()) {
            thread.routine = short_name(outer->name);
            const auto named = names.find(thread.routine);
            thread.name = thread_name(named != names.end() ? named->second : thread.routine,
                                      ++created[thread.routine]);
        } else {
            thread.routine = "";
            thread.name = "thread " + std::to_string(thread.tid);
        }
    }
    if (!own_functions && !empty) {
        throw std::runtime_error("the recording of " + process +
                                 " holds no function of the program's own: is it built "
                                 "with the trace preset?");
    }
}

}  // namespace

Recording parse(std::string_view dump, std::string_view tasks, const std::string& process,
                const ThreadNames& threads)
{
    Recording r;
    r.process = process;
    read_tasks(tasks, r);
    read_calls(dump, r);
    name_threads(r, dump.empty(), threads);
    return r;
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
        if (starts_with(line, "SESS ")) {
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
                               starts_with(id, key) ? id.substr(key.size()) : "");
    }
    return {};
}

}  // namespace

Recording load(const std::string& dir, const std::string& process, const ThreadNames& threads)
{
    const std::string dump = run_uftrace({"dump", "--no-pager", "--demangle=simple", "-d", dir});
    const std::string tasks = read_file(dir + "/task.txt");
    Recording r = parse(dump, tasks, process, threads);
    // The objects at fixed addresses by their names; the others a condition
    // wait relates by the members its two objects are of a class.
    const ProgramObjects program = recorded_objects(dir, tasks);
    r.objects = program.fixed;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> condition_waits;
    for (const Thread& t : r.threads) {
        for (const Call& c : t.calls) {
            if (c.name == "pthread_cond_wait" && c.args.size() > 1)
                condition_waits.emplace_back(address_value(c.args[0]), address_value(c.args[1]));
        }
    }
    name_by_waits(program, condition_waits, r.objects);
    // The kernel's record, if it was taken and is whole: a run killed
    // leaves it cut off, and the recording without it.
    const std::string perf = dir + ".perf";
    if (const auto path = runner::on_path("perf"); path && access(perf.c_str(), R_OK) == 0) {
        try {
            r.wakeups = read_wakeups(
                run({*path, "script", "--ns", "-F", "tid,time,event,trace", "-i", perf}));
        } catch (const std::runtime_error&) {
            r.wakeups.clear();
        }
    }
    return r;
}

namespace {

enum class Kind {
    semaphore,  // sem_wait takes a token that sem_post leaves
    queue,      // mq_receive takes a message that mq_send leaves
    condition,  // pthread_cond_wait, woken by a signal or a broadcast
    mutex,      // pthread_mutex_lock, a wait only when it slept
    join,       // pthread_join, ended by the end of a thread
    key,        // a read of a key: nothing in the trace ends it
};

// What a call does to its object: waits on it, or may end a wait on it.
struct Role {
    Kind kind;
    bool waits;
};

// The table from call to kind. A queue's send is both: it ends a receive's
// wait, and a full queue makes it wait for a receive.
const std::map<std::string, Role, std::less<>>& roles()
{
    static const std::map<std::string, Role, std::less<>> table = {
        {"sem_wait", {Kind::semaphore, true}},
        {"sem_post", {Kind::semaphore, false}},
        {"mq_receive", {Kind::queue, true}},
        {"mq_send", {Kind::queue, false}},
        {"pthread_cond_wait", {Kind::condition, true}},
        {"pthread_cond_signal", {Kind::condition, false}},
        {"pthread_cond_broadcast", {Kind::condition, false}},
        {"pthread_mutex_lock", {Kind::mutex, true}},
        {"pthread_mutex_unlock", {Kind::mutex, false}},
        {"pthread_join", {Kind::join, true}},
        {"getchar", {Kind::key, true}},
        {"getc", {Kind::key, true}},
        {"fgetc", {Kind::key, true}},
        {"_IO_getc", {Kind::key, true}},
    };
    return table;
}

// One call on an object.
struct Use {
    const Thread* thread;
    const Call* call;
    std::string in;  // the function it was made in
};

// Everything done to one object in the scenario.
struct Object {
    Kind kind;
    std::string name;   // "sa", "notEmpty", "/client.mq", "lock", "mutex 0x00005601c8cfb100"
    std::string mutex;  // a condition variable's: the key of the mutex its waits re-acquire
    std::vector<Use> waits;
    std::vector<Use> releases;
};

using Objects = std::map<std::string, Object>;

// "5566dbbb20a0 (&_GLOBAL__N_1::sa)" -> "sa"; an address without a symbol
// stays an address.
std::string symbol(const std::string& arg)
{
    const std::size_t amp = arg.find("(&");
    if (amp == std::string::npos)
        return "0x" + arg;
    return short_name(std::string_view(arg).substr(amp + 2, arg.size() - amp - 3));
}

std::string address(const std::string& arg)
{
    return arg.substr(0, arg.find(' '));
}

// An object by the program's own name for it, or else by what it is and
// where: "notEmpty", "condition variable 0x00005601c8cfb188".
std::string object_name(const Recording& r, const std::string& arg, const std::string& otherwise)
{
    const auto n = r.objects.find(address_value(arg));
    return n != r.objects.end() ? n->second : otherwise;
}

Release release_of(const Use& u, Clock::time_point at)
{
    const Thread& t = *u.thread;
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
    w.pid = t.pid;
    w.tid = t.tid;
    w.process = t.process;
    w.thread = t.name;
    w.call = u.call->name;
    w.in = u.in;
    w.object = object;
    w.label = label;
    w.begin = u.call->begin;
    w.end = u.call->end;
    w.ended = u.call->ended;
    return w;
}

Clock::duration length(const Call& c)
{
    return c.end - c.begin;
}

// The calls of other threads that overlap the wait: any of them could have
// ended it, and none other could.
std::vector<Release> during(const Wait& w, const std::vector<Use>& releases)
{
    std::vector<Release> found;
    for (const Use& u : releases) {
        if (u.thread->tid != w.tid && u.call->begin <= w.end && u.call->end >= w.begin)
            found.push_back(release_of(u));
    }
    return found;
}

// Puts what the candidates decide into the wait: one names its release,
// several are only candidates.
void decide(Wait& w, std::vector<Release> candidates, Claim single = Claim::only)
{
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Release& a, const Release& b) { return a.at < b.at; });
    w.candidates = std::move(candidates);
    if (w.candidates.size() == 1) {
        w.claim = single;
        w.release = w.candidates.front();
    } else {
        w.claim = w.candidates.empty() ? Claim::none : Claim::one_of;
    }
}

void match_semaphore(const Object& o, const Objects& /*all*/, std::vector<Wait>& found)
{
    for (const Use& u : o.waits) {
        Wait w = wait_of(u, o.name, u.thread->name + " waits on " + o.name);
        std::vector<Release> posts = during(w, o.releases);
        if (w.ended && (length(*u.call) < sleep_floor || posts.empty())) {
            // It took a token already there. Which post left it is known
            // only when one post was ever made before it and no wait
            // took one: tokens carry no name.
            w.passed = true;
            w.claim = Claim::passed;
            std::vector<const Use*> before;
            for (const Use& p : o.releases) {
                if (p.call->begin < w.begin)
                    before.push_back(&p);
            }
            const bool taken = std::any_of(o.waits.begin(), o.waits.end(), [&](const Use& x) {
                return x.call != u.call && x.call->end < w.begin;
            });
            if (before.size() == 1 && !taken)
                w.earlier = release_of(*before.front());
        } else if (w.ended) {
            decide(w, std::move(posts));
        }
        found.push_back(std::move(w));
    }
}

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

// A queue's sends and receives, each in the order its call began, paired by
// the kernel's rule where the calls decide it.
void match_queue(const Object& o, const Objects& /*all*/, std::vector<Wait>& found)
{
    std::vector<const Use*> sends;
    for (const Use& s : o.releases)
        sends.push_back(&s);
    std::stable_sort(sends.begin(), sends.end(),
                     [](const Use* a, const Use* b) { return a->call->begin < b->call->begin; });
    std::vector<const Use*> receives;
    for (const Use& r : o.waits)
        receives.push_back(&r);
    std::stable_sort(receives.begin(), receives.end(),
                     [](const Use* a, const Use* b) { return a->call->begin < b->call->begin; });
    const QueueRule rule = run_queue_rule(sends, receives);
    receive_waits(o, sends, receives, rule.taken, found);
    send_waits(o, sends, receives, rule.may_block, found);
}

void match_condition(const Object& o, const Objects& all, std::vector<Wait>& found)
{
    const auto mutex = all.find(o.mutex);
    for (const Use& u : o.waits) {
        Wait w = wait_of(u, o.name, u.in + " waits on " + o.name);
        if (!w.ended) {
            found.push_back(std::move(w));
            continue;
        }
        decide(w, during(w, o.releases));
        if (w.candidates.empty() || mutex == all.end()) {
            found.push_back(std::move(w));
            continue;
        }
        // Woken no earlier than the first call that could have woken it,
        // it then takes the mutex back: another thread's unlock after that
        // is one it may have waited for.
        Wait again = wait_of(u, mutex->second.name,
                             u.in + " re-acquires " + mutex->second.name + " after " + o.name);
        again.begin = w.candidates.front().at;
        again.reacquire = true;
        found.push_back(std::move(w));
        // Too short to hold a wake-up and a sleep on the mutex after it.
        if (again.end - again.begin < sleep_floor)
            continue;
        std::vector<Release> unlocks;
        for (const Use& x : mutex->second.releases) {
            if (x.thread->tid != again.tid && x.call->begin >= again.begin &&
                x.call->begin <= again.end)
                unlocks.push_back(release_of(x));
        }
        if (!unlocks.empty()) {
            decide(again, unlocks);
            found.push_back(std::move(again));
        }
    }
}

void match_mutex(const Object& o, const Objects& /*all*/, std::vector<Wait>& found)
{
    for (const Use& u : o.waits) {
        Wait w = wait_of(u, o.name, u.in + " waits on " + o.name);
        if (w.ended) {
            if (length(*u.call) < sleep_floor)
                continue;
            decide(w, during(w, o.releases));
            if (w.candidates.empty())
                continue;
        }
        found.push_back(std::move(w));
    }
}

// The releases of a join are the ends of the process's threads: their last
// records.
void match_join(const Object& o, const Objects& /*all*/, std::vector<Wait>& found)
{
    for (const Use& u : o.waits) {
        Wait w = wait_of(u, o.name, u.thread->name + " waits to join a thread");
        if (w.ended) {
            if (length(*u.call) < sleep_floor)
                continue;  // the thread had ended already
            // A thread's last record comes before its exit, by as much as
            // uftrace takes to let the thread go: one whose last record came
            // before the join may still have been ending. Each earlier join
            // of this thread took one of those; if they were more, any of
            // them may be the one this join waited for.
            std::size_t joined = 0;
            for (const Use& j : o.waits) {
                if (j.thread->tid == w.tid && j.call->ended && j.call->end < w.begin)
                    joined++;
            }
            std::size_t gone = 0;
            for (const Use& e : o.releases) {
                if (e.thread->tid != w.tid && e.thread->last < w.begin)
                    gone++;
            }
            std::vector<Release> ends;
            for (const Use& e : o.releases) {
                const bool before = e.thread->last < w.begin && gone > joined;
                if (e.thread->tid != w.tid && e.thread->last <= w.end &&
                    (before || e.thread->last >= w.begin)) {
                    ends.push_back(release_of(e, e.thread->last));
                    ends.back().call = "thread end";
                    // Its last wake-up comes as the kernel ends the thread.
                    ends.back().until = w.end;
                }
            }
            // No thread ended during it: the one it joined had returned
            // before, and the join waited for nothing the trace shows.
            if (ends.empty())
                continue;
            decide(w, ends);
        }
        found.push_back(std::move(w));
    }
}

void match_key(const Object& o, const Objects& /*all*/, std::vector<Wait>& found)
{
    for (const Use& u : o.waits)
        found.push_back(wait_of(u, o.name, u.thread->name + " waits for a key"));
}

using Match = void (*)(const Object&, const Objects&, std::vector<Wait>&);

// One rule per kind, in the order of Kind.
constexpr Match matches[] = {match_semaphore, match_queue, match_condition,
                             match_mutex,     match_join,  match_key};

// The object a call is on, and its key, unique across the scenario:
// addresses and descriptors are per process, a queue's name is not.
std::pair<std::string, std::string> object_of(const Recording& r, const Thread& t, const Call& c,
                                              Kind kind,
                                              const std::map<long long, std::string>& queues)
{
    const std::string arg = c.args.empty() ? "" : c.args[0];
    const std::string pid = std::to_string(r.pid) + ":";
    switch (kind) {
    case Kind::semaphore:
        return {"sem " + pid + address(arg), object_name(r, arg, symbol(arg))};
    case Kind::queue: {
        const long long q = c.args.empty() ? -1 : number(c.args[0]);
        const auto n = queues.find(q);
        const std::string name = n != queues.end() ? n->second : "queue " + std::to_string(q);
        return {"queue " + name, name};
    }
    case Kind::condition:
        return {"cond " + pid + arg, object_name(r, arg, "condition variable " + arg)};
    case Kind::mutex:
        return {"lock " + pid + arg, object_name(r, arg, "mutex " + arg)};
    case Kind::join:
        return {"join " + pid, "a thread"};
    case Kind::key:
        return {"key " + pid + std::to_string(t.tid), "standard input"};
    }
    return {"", ""};
}

// A thread that had not returned when the recording ended, in a call that
// uftrace had not written: it writes an entry only with the thread's next
// record. Nothing says which call it is, only the innermost function that
// was written, and how long the thread has been silent.
std::optional<Wait> unwritten(const Recording& r, const Thread& t)
{
    constexpr auto silent = std::chrono::milliseconds(1);
    if (r.end - t.last < silent)
        return std::nullopt;
    const Call* innermost = nullptr;
    for (const Call& c : t.calls) {
        if (!c.ended && c.end == r.end && (innermost == nullptr || c.depth > innermost->depth))
            innermost = &c;
    }
    if (innermost != nullptr && roles().count(innermost->name) != 0)
        return std::nullopt;  // a wait whose entry was written: its kind's rule has it
    if (innermost == nullptr && !t.calls.empty())
        return std::nullopt;  // it had returned from everything: it was ending
    Wait w;
    w.pid = t.pid;
    w.tid = t.tid;
    w.process = t.process;
    w.thread = t.name;
    w.in = innermost != nullptr ? short_name(innermost->name) : "";
    w.label = t.name + " still in " + (w.in.empty() ? "its first call" : w.in);
    w.begin = t.last;
    w.end = r.end;
    w.ended = false;
    return w;
}

// The candidate whose call made the last wake-up of the wait's sleep in the
// kernel's record, if one did.
const Release* woken_by(const Wait& w, const std::map<int, std::vector<Wakeup>>& of)
{
    const auto list = of.find(w.tid);
    if (list == of.end() || !w.ended || w.passed)
        return nullptr;
    const Release* by = nullptr;
    for (const Wakeup& k : list->second) {
        if (k.at < w.begin || k.at > w.end)
            continue;
        for (const Release& c : w.candidates) {
            if (c.tid == k.waker && c.at <= k.at && k.at <= c.until)
                by = &c;
        }
    }
    return by;
}

// The processes the kernel's record follows.
std::set<int> kernel_recorded(const std::vector<Recording>& recordings)
{
    std::set<int> recorded;
    for (const Recording& r : recordings) {
        if (!r.wakeups.empty())
            recorded.insert(r.pid);
    }
    return recorded;
}

// The kernel's last wake-up of u's thread during its call, or none.
const Wakeup* last_wakeup(const Recording& r, const Use& u)
{
    const Wakeup* last = nullptr;
    for (const Wakeup& k : r.wakeups) {
        if (k.woken == u.thread->tid && k.at >= u.call->begin && k.at <= u.call->end &&
            (last == nullptr || k.at > last->at))
            last = &k;
    }
    return last;
}

// How many times the kernel woke thread tid from from up to until.
long wakeups_between(const std::map<int, std::vector<Wakeup>>& of, int tid, Clock::time_point from,
                     Clock::time_point until)
{
    const auto list = of.find(tid);
    if (list == of.end())
        return 0;
    return std::count_if(list->second.begin(), list->second.end(),
                         [&](const Wakeup& k) { return k.at >= from && k.at <= until; });
}

// Where the kernel's record is there: the candidate whose call made the
// last wake-up of the sleep released it. A condition wait's re-acquisition
// then begins at that wake-up, with only the unlocks after it.
void from_kernel(const std::vector<Recording>& recordings, std::vector<Wait>& found)
{
    std::map<int, std::vector<Wakeup>> of;  // by the thread woken
    for (const Recording& r : recordings) {
        for (const Wakeup& k : r.wakeups)
            of[k.woken].push_back(k);
    }
    if (of.empty())
        return;
    for (auto& [tid, list] : of) {
        std::stable_sort(list.begin(), list.end(),
                         [](const Wakeup& a, const Wakeup& b) { return a.at < b.at; });
    }
    // A lock whose thread the kernel did not wake during it never slept (its
    // futex call found the lock changed and returned at once): no wait.
    const std::set<int> recorded = kernel_recorded(recordings);
    std::erase_if(found, [&](const Wait& w) {
        return !w.reacquire && w.ended && w.call == "pthread_mutex_lock" &&
               recorded.count(w.pid) != 0 && wakeups_between(of, w.tid, w.begin, w.end) == 0;
    });
    std::map<std::pair<int, Clock::rep>, Clock::time_point> woken;  // (tid, end) -> wake-up
    for (Wait& w : found) {
        if (w.reacquire)
            continue;
        if (const Release* by = woken_by(w, of)) {
            w.release = *by;
            w.claim = Claim::kernel;
            woken[{w.tid, w.end.time_since_epoch().count()}] = by->at;
        }
    }
    for (Wait& w : found) {
        if (!w.reacquire)
            continue;
        const auto at = woken.find({w.tid, w.end.time_since_epoch().count()});
        if (at != woken.end() && at->second > w.begin) {
            w.begin = at->second;
            std::erase_if(w.candidates, [&](const Release& c) { return c.at < w.begin; });
            w.release.reset();
            decide(w, w.candidates);
        }
        if (const Release* by = woken_by(w, of)) {
            w.release = *by;
            w.claim = Claim::kernel;
        } else if (at != woken.end() && wakeups_between(of, w.tid, at->second, w.end) <= 1) {
            // Woken once since the call that ended the condition wait, by
            // that call: it found the mutex free and never slept on it.
            w.candidates.clear();
        }
    }
    // A re-acquisition left without a candidate after the wake-up, or
    // without time for a sleep, was none.
    std::erase_if(found, [](const Wait& w) {
        return w.reacquire && (w.candidates.empty() || w.end - w.begin < sleep_floor);
    });
}

// A thread that slept inside puts waiting for the lock of standard output,
// which another thread's puts held: known only from the kernel's record, as
// a wake-up of the thread, during its puts, by another thread of the
// process while that one was inside a puts of its own (its unlock of the
// stream). A puts that ran long for any other reason, or a sleep in a write
// to a full pipe (woken by the reader, another process), is none. The wait
// is drawn from the start of the call to that wake-up: "up to".
void output_waits(const std::vector<Recording>& recordings, std::vector<Wait>& found)
{
    for (const Recording& r : recordings) {
        if (r.wakeups.empty())
            continue;
        std::vector<Use> prints;
        for (const Thread& t : r.threads) {
            for (const Call& c : t.calls) {
                if (c.name == "puts")
                    prints.push_back({&t, &c, short_name(c.caller)});
            }
        }
        for (const Use& u : prints) {
            if (!u.call->ended || length(*u.call) < sleep_floor)
                continue;
            const Wakeup* last = last_wakeup(r, u);
            if (last == nullptr)
                continue;
            const Use* by = nullptr;
            for (const Use& o : prints) {
                if (o.thread->tid == last->waker && o.call->begin <= last->at &&
                    last->at <= o.call->end)
                    by = &o;
            }
            if (by == nullptr)
                continue;
            Wait w = wait_of(u, "the standard output lock",
                             u.thread->name + " waits for the standard output lock");
            w.end = last->at;
            w.candidates = {release_of(*by)};
            w.release = w.candidates.front();
            w.claim = Claim::kernel;
            found.push_back(std::move(w));
        }
    }
}

// A signal or a broadcast may sleep too: the condition variable lets its
// signaller wait until the waiters of an earlier round have left it. Known
// only from the kernel's record, as a wake-up of the thread during its
// call by another thread of the process, named by the innermost call that
// thread was in then. The wait is drawn from the start of the call to that
// wake-up: "up to".
void signal_waits(const std::vector<Recording>& recordings,
                  const std::vector<std::pair<Use, std::string>>& signals, std::vector<Wait>& found)
{
    for (const auto& [u, object] : signals) {
        const Recording* r = nullptr;
        for (const Recording& x : recordings) {
            if (x.pid == u.thread->pid)
                r = &x;
        }
        if (r == nullptr || r->wakeups.empty() || !u.call->ended || length(*u.call) < sleep_floor)
            continue;
        const Wakeup* last = last_wakeup(*r, u);
        if (last == nullptr || last->waker == u.thread->tid)
            continue;
        const Thread* waker = nullptr;
        for (const Thread& t : r->threads) {
            if (t.tid == last->waker)
                waker = &t;
        }
        if (waker == nullptr)
            continue;
        const Call* in = nullptr;
        for (const Call& c : waker->calls) {
            if (c.begin <= last->at && last->at <= c.end && (in == nullptr || c.depth > in->depth))
                in = &c;
        }
        if (in == nullptr)
            continue;
        Wait w = wait_of(u, object, u.in + " waits in " + u.call->name + " on " + object);
        w.end = last->at;
        w.candidates = {release_of({waker, in, short_name(in->caller)}, last->at)};
        w.release = w.candidates.front();
        w.claim = Claim::kernel;
        found.push_back(std::move(w));
    }
}

// Without the kernel's record, an unlock during a re-acquisition does not
// tell that the thread slept on the mutex: its wake-up from the condition
// wait may have come after the unlock, when the mutex was free again. The
// unlock stays a candidate and is named as no release.
void unsure_reacquisitions(const std::vector<Recording>& recordings, std::vector<Wait>& found)
{
    const std::set<int> recorded = kernel_recorded(recordings);
    for (Wait& w : found) {
        if (w.reacquire && w.claim == Claim::only && recorded.count(w.pid) == 0) {
            w.claim = Claim::one_of;
            w.release.reset();
        }
    }
}

}  // namespace

std::vector<Wait> waits(const std::vector<Recording>& recordings)
{
    Objects objects;
    std::vector<Wait> found;
    std::vector<std::pair<Use, std::string>> signals;  // and the name of what each signals
    for (const Recording& r : recordings) {
        // Descriptors are per process; the queue's name is the object.
        std::map<long long, std::string> queues;
        for (const Thread& t : r.threads) {
            for (const Call& c : t.calls) {
                if (c.name == "mq_open" && !c.args.empty() && !c.retval.empty())
                    queues[number(c.retval)] = c.args[0];
            }
        }
        for (const Thread& t : r.threads) {
            if (const auto w = unwritten(r, t))
                found.push_back(*w);
            // A thread's end may end a join.
            if (!t.calls.empty() && t.tid != r.pid) {
                Object& o = objects["join " + std::to_string(r.pid) + ":"];
                o.kind = Kind::join;
                o.name = "a thread";
                o.releases.push_back({&t, &t.calls.front(), short_name(t.calls.front().name)});
            }
            for (const Call& c : t.calls) {
                const auto role = roles().find(c.name);
                if (role == roles().end())
                    continue;
                const std::string in = short_name(c.caller);
                const Kind kind = role->second.kind;
                const auto [key, name] = object_of(r, t, c, kind, queues);
                Object& o = objects[key];
                o.kind = kind;
                if (o.name.empty())
                    o.name = name;
                if (kind == Kind::condition && c.args.size() > 1)
                    o.mutex = "lock " + std::to_string(r.pid) + ":" + c.args[1];
                (role->second.waits ? o.waits : o.releases).push_back({&t, &c, in});
                if (kind == Kind::condition && !role->second.waits)
                    signals.push_back({{&t, &c, in}, o.name});
            }
        }
    }
    for (const auto& [key, o] : objects)
        matches[static_cast<std::size_t>(o.kind)](o, objects, found);
    from_kernel(recordings, found);
    unsure_reacquisitions(recordings, found);
    output_waits(recordings, found);
    signal_waits(recordings, signals, found);
    std::stable_sort(found.begin(), found.end(),
                     [](const Wait& a, const Wait& b) { return a.end < b.end; });
    return found;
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

std::vector<const Thread*> line_writers(const Recording& r, const std::vector<std::string>& lines)
{
    const std::vector<Written> writes = writers(r);
    std::vector<bool> taken(writes.size(), false);
    std::size_t first_free = 0;
    std::vector<const Thread*> found;
    found.reserve(lines.size());
    for (const std::string& line : lines) {
        while (first_free < writes.size() && taken[first_free])
            first_free++;
        const Thread* writer = nullptr;
        for (std::size_t k = first_free; k < writes.size(); k++) {
            const Call& c = *writes[k].call;
            // puts's text as recorded; printf's is its format, not the line.
            const bool told = c.name == "puts" && !c.args.empty();
            if (!taken[k] && (!told || c.args[0] == line)) {
                taken[k] = true;
                writer = writes[k].thread;
                break;
            }
        }
        found.push_back(writer);
    }
    return found;
}

std::string claim_name(Claim c)
{
    switch (c) {
    case Claim::none:
        return "none";
    case Claim::only:
        return "the only call during the wait that could have ended it";
    case Claim::queue_rule:
        return "the send the queue gives to the receiver that blocked first";
    case Claim::one_of:
        return "one of the candidates, which the recording does not decide";
    case Claim::passed:
        return "did not block";
    case Claim::kernel:
        return "the kernel's record: the sleep's last wake-up came from this call";
    }
    return "";
}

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
    args["claim"] = claim_name(w.claim);
    if (w.release)
        args["released by"] = describe(*w.release);
    if (w.claim == Claim::one_of) {
        nlohmann::json candidates = nlohmann::json::array();
        for (const Release& c : w.candidates)
            candidates.push_back(describe(c));
        args["candidates"] = candidates;
    }
    if (!w.ended)
        args["still waiting at the end"] = true;
}

using nlohmann::json;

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
void call_events(const std::vector<Recording>& recordings, const WaitsAt& wait_at, json& events)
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
void loose_wait_events(const std::vector<Wait>& waits, json& events)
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
void arrow_events(const std::vector<Wait>& waits, json& events)
{
    const double ns = 0.001;
    int id = 0;
    // A wait with candidates has an arrow from each, of their own category.
    for (const Wait& w : waits) {
        const bool one_of = w.claim == Claim::one_of;
        if (!w.release && !one_of)
            continue;
        const std::string cat = one_of ? "candidate" : "release";
        const std::string name = (one_of ? "may release " : "releases ") + w.label;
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

std::string chrome_json(const std::vector<Recording>& recordings, const std::vector<Wait>& waits)
{
    json events = json::array();
    call_events(recordings, waits_at(waits), events);
    loose_wait_events(waits, events);
    arrow_events(waits, events);
    const json doc = {{"traceEvents", events}, {"displayTimeUnit", "ms"}};
    return doc.dump(1) + "\n";
}

}  // namespace trace
