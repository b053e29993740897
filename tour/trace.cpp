/*
 * Turns uftrace recordings of the programs into lists of calls, works out what ended each wait,
 * and writes the result as Chrome trace JSON. record_command builds the command that makes a
 * recording; load has uftrace dump one and passes the text to parse, which lists the threads,
 * attaches their calls and then names them. waits takes the recordings of a whole scenario
 * together, because a message sent in one process can end a wait in another. chrome_json needs the
 * same recordings again along with those waits, since it finds each wait's call by thread and
 * starting time. Trouble in running uftrace or reading a recording is thrown as
 * std::runtime_error, which program_status turns into an empty result.
 */
#include "trace.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace trace {

namespace {

using namespace std::chrono_literals;

// "CircularArray::insert" -> "insert", "_GLOBAL__N_1::thread_a" -> "thread_a".
std::string short_name(std::string_view name)
{
    // rfind takes the last "::", so nested scopes are dropped together; a name without one comes
    // back whole.
    const std::size_t colons = name.rfind("::");
    return std::string(colons == std::string_view::npos ? name : name.substr(colons + 2));
}

bool starts_with(std::string_view s, std::string_view prefix)
{
    // substr stops at the end of s, so a text shorter than the prefix compares unequal instead of
    // reading past its end.
    return s.substr(0, prefix.size()) == prefix;
}

// A number as uftrace prints it: "0x0000000000000005" or "5".
long long number(const std::string& s)
{
    // Base 0 lets strtoll choose hexadecimal from the "0x" prefix; a text with no digits gives 0,
    // not an error.
    return std::strtoll(s.c_str(), nullptr, 0);
}

// Runs a uftrace command to its end and returns its standard output.
std::string run_uftrace(const std::vector<std::string>& args)
{
    const auto path = uftrace_path();
    // missing() searches PATH by the same uftrace_path, so it holds a message whenever path is
    // empty here.
    if (!path)
        throw std::runtime_error(*missing());
    std::vector<std::string> argv = {*path};
    argv.insert(argv.end(), args.begin(), args.end());
    runner::Options options;
    options.input = runner::Input::null;
    runner::Process p(argv, options);
    const runner::Status status = p.wait(runner::after(120s));
    // The exit and the end of the output are awaited separately: the lines are collected only
    // after the output has closed or ten seconds have passed.
    p.out().wait_closed(runner::after(10s));
    // Anything but exit code 0 is a failure. The exception then carries the whole command line,
    // the status and what uftrace wrote to its standard error.
    if (status != runner::exited(0)) {
        std::string why = "uftrace";
        for (const std::string& a : args)
            why.append(" ").append(a);
        why.append(": ").append(runner::describe(status));
        for (const runner::Line& l : p.err().lines())
            why.append("; ").append(l.text);
        throw std::runtime_error(why);
    }
    std::string text;
    for (const runner::Line& l : p.out().lines())
        text.append(l.text).append("\n");
    return text;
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
    // The leading space makes the key match as a whole word: "pid" is found in "TASK tid=7 pid=5"
    // and gives "5", but would not match inside "ppid=5". A key at the very start of the line is
    // therefore not found.
    const std::string k = " " + std::string(key) + "=";
    const std::size_t at = line.find(k);
    if (at == std::string_view::npos)
        return "";
    std::string_view v = line.substr(at + k.size());
    // A quoted value runs to its closing quote, so it may contain spaces; an unquoted one ends at
    // the next space or at the end of the line.
    if (starts_with(v, "\"")) {
        v.remove_prefix(1);
        return std::string(v.substr(0, v.find('"')));
    }
    return std::string(v.substr(0, v.find(' ')));
}

// What the threads' outermost functions make of their names.
std::string thread_name(const std::string& routine, int index)
{
    // "thread_a" becomes "A" and index goes unused. A routine named just "thread_" has no letter
    // to show and takes the numbered form below.
    if (starts_with(routine, "thread_") && routine.size() > 7) {
        std::string letter = routine.substr(7);
        std::transform(letter.begin(), letter.end(), letter.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return letter;
    }
    // The index tells apart threads that run the same routine: the second "worker" is "worker 2".
    return routine + " " + std::to_string(index);
}

}  // namespace

// Looks through PATH in order, as a shell does, and returns the first executable uftrace. The
// search is repeated at each call and nothing is cached.
std::optional<std::string> uftrace_path()
{
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): nothing sets it
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        // Drops the folder just read and its colon; the last folder has no colon, so everything
        // goes and the loop ends.
        dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
        // An empty entry between two colons means the current folder.
        const std::string candidate = (dir.empty() ? "." : dir) + "/uftrace";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// Empty when uftrace can be found, otherwise the message to show the user. run_uftrace throws this
// same text.
std::optional<std::string> missing()
{
    if (uftrace_path())
        return std::nullopt;
    return "uftrace is not installed (no uftrace on PATH); install it with: apt-get install "
           "uftrace";
}

// The -A and -R options decide what waits() can pair later: it identifies an object by the first
// recorded argument of a call, so a synchronisation call added there needs its argument recorded
// here. The log goes beside the recording folder, not into it: for "x/tandem" it is
// "x/tandem.log".
std::vector<std::string> record_command(const std::string& dir,
                                        const std::vector<std::string>& argv)
{
    std::vector<std::string> command = {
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
        // Semaphores by the symbol at their address (sa, sb).
        "-A",
        "sem_wait@arg1/p",
        "-A",
        "sem_post@arg1/p",
        // Condition variables and the mutex by their address: they live
        // inside ca, which is the only symbol there.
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
        // Queues by the name they were opened by and the descriptor that
        // opening returned.
        "-A",
        "mq_open@arg1/s",
        "-R",
        "mq_open@retval",
        "-A",
        "mq_receive@arg1",
        "-A",
        "mq_send@arg1",
    };
    // The program and its own arguments come last, after all of uftrace's options.
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// Reads how the recorded program ended from the text of `uftrace info`, as the status of uftrace's
// own run is a different matter. Empty if the recording can't be read or its exit status line has
// neither known form.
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
    // Cuts out that one line, so that the texts sought below cannot match elsewhere in the report.
    const std::string line = info.substr(at, info.find('\n', at) - at);
    for (const auto& [text, kind] :
         {std::pair{std::string_view("exited with code: "), runner::Status::exited},
          std::pair{std::string_view("terminated by signal: "), runner::Status::signalled}}) {
        const std::size_t t = line.find(text);
        if (t != std::string::npos) {
            // atoi starts right after the matched text and stops at the first character that is no
            // digit: "exited with code: 3" gives the kind exited and the value 3.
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
    for (std::size_t at = 0; at < tasks.size();) {
        // A last line without a newline ends at the end of the text; at then lies beyond it and
        // the loop stops.
        const std::size_t nl = std::min(tasks.find('\n', at), tasks.size());
        const std::string_view line = tasks.substr(at, nl - at);
        at = nl + 1;
        if (starts_with(line, "SESS ")) {
            r.pid = std::atoi(field(line, "pid").c_str());
            const std::string exe = field(line, "exename");
            // Keeps what follows the last slash. Without a slash, rfind gives npos, npos + 1 wraps
            // to 0 and the whole name stays.
            r.program = exe.substr(exe.rfind('/') + 1);
        } else if (starts_with(line, "TASK ")) {
            const int tid = std::atoi(field(line, "tid").c_str());
            // A thread may be listed more than once but must get only one entry, since read_calls
            // maps each tid to a single index.
            if (std::find(tids.begin(), tids.end(), tid) == tids.end())
                tids.push_back(tid);
            // A TASK line supplies the pid only while no SESS line has.
            if (r.pid == 0)
                r.pid = std::atoi(field(line, "pid").c_str());
        }
    }
    // Thread ids are handed out in increasing order: their order is the
    // order the threads were created in.
    std::sort(tids.begin(), tids.end(),
              [&](int a, int b) { return (a == r.pid) != (b == r.pid) ? a == r.pid : a < b; });
    // The sort above puts the main thread, whose tid equals the pid, before the others whatever
    // its number: with pid 50, the tids 52, 50, 51 come out as 50, 51, 52. chrome_json shows the
    // threads in this order.
    for (const int tid : tids) {
        Thread t;
        t.pid = r.pid;
        t.tid = tid;
        t.process = r.process;
        r.threads.push_back(std::move(t));
    }
}

// Every thread's calls, from the text of `uftrace dump`.
void read_calls(std::string_view dump, Recording& r)
{
    std::map<int, std::size_t> index;
    for (std::size_t i = 0; i < r.threads.size(); i++)
        index[r.threads[i].tid] = i;
    // Lines of the form
    //   570.171024992  16887: [entry] pthread_cond_wait(5601c8cf8150) depth: 2
    //   570.171024992  16887: [args ] length = 16
    //     args[0] x64: 0x00005601c8cfb188
    //   678.560047636  18133: [exit ] mq_open(5565c8e5a060) depth: 2
    //   678.560047636  18133: [retval] length = 8
    //     retval d64: 0x0000000000000005
    // each thread's in the order they were written.
    std::map<int, std::vector<std::size_t>> open;  // per thread, its unfinished calls
    // Gives an end to calls whose exit was never recorded.
    std::map<int, Clock::time_point> last;         // per thread, its last record
    // Where the value lines that follow an args or retval record go; no call
    // begins in between, so the pointers stay valid.
    Call* args_of = nullptr;
    Call* retval_of = nullptr;
    // The call closed by the latest exit record, until the next entry or exit. It is cleared
    // before a new call is appended, because growing the vector would leave the pointer dangling.
    Call* last_ended = nullptr;
    for (std::size_t at = 0; at < dump.size();) {
        const std::size_t nl = std::min(dump.find('\n', at), dump.size());
        std::string_view line = dump.substr(at, nl - at);
        at = nl + 1;
        // Value lines carry no time or thread, so they are recognised first and belong to the
        // record line before them.
        if (starts_with(line, "  args[")) {
            const std::size_t colon = line.find(": ");
            if (args_of != nullptr && colon != std::string_view::npos)
                args_of->args.emplace_back(line.substr(colon + 2));
            continue;
        }
        if (starts_with(line, "  retval ")) {
            const std::size_t colon = line.find(": ");
            if (retval_of != nullptr && colon != std::string_view::npos)
                retval_of->retval = line.substr(colon + 2);
            continue;
        }
        args_of = nullptr;
        retval_of = nullptr;
        // A record line has nothing but spaces and digits before its first dot, and the thread id
        // ends at ": [". Lines of another shape are skipped.
        const std::size_t dot = line.find('.');
        const std::size_t tid_end = line.find(": [");
        if (dot == std::string_view::npos || tid_end == std::string_view::npos || tid_end < dot ||
            line.find_first_not_of(" 0123456789") != dot)
            continue;
        const long long sec = std::atoll(std::string(line.substr(0, dot)).c_str());
        // The nine digits after the dot are nanoseconds, read in base 10 despite leading zeros:
        // "678.560047636" is 678 s and 560047636 ns.
        const long long nsec = std::atoll(std::string(line.substr(dot + 1, 9)).c_str());
        const Clock::time_point ts{std::chrono::duration_cast<Clock::duration>(
            std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec))};
        // The thread id starts ten characters after the dot, past the dot itself and the nine
        // digits; atoi skips the padding spaces.
        const int tid = std::atoi(std::string(line.substr(dot + 10, tid_end - dot - 10)).c_str());
        const auto t = index.find(tid);
        // Threads that the task list does not name are left out.
        if (t == index.end())
            continue;
        Thread& thread = r.threads[t->second];
        // Set for every kind of record, so an unfinished call extends to the last sign of life of
        // its thread.
        last[tid] = ts;
        std::string_view rest = line.substr(tid_end + 2);
        const bool entry = starts_with(rest, "[entry] ");
        const bool exit = starts_with(rest, "[exit ] ");
        std::vector<std::size_t>& stack = open[tid];
        if (starts_with(rest, "[args ]")) {
            // An args record follows the entry of its call, which is then the innermost open call
            // of that thread.
            if (!stack.empty())
                args_of = &thread.calls[stack.back()];
            continue;
        }
        if (starts_with(rest, "[retval]")) {
            retval_of = last_ended;
            continue;
        }
        if (!entry && !exit)
            continue;
        // "[entry] " and "[exit ] " are both eight characters long.
        rest.remove_prefix(8);
        const std::size_t depth_at = rest.rfind(" depth: ");
        // Searching backwards from the depth finds the parenthesis that opens the address, even if
        // the function's name contains one. "pthread_cond_wait(5601c8cf8150) depth: 2" gives the
        // name pthread_cond_wait and depth 2.
        const std::size_t paren = rest.rfind('(', depth_at);
        if (depth_at == std::string_view::npos || paren == std::string_view::npos)
            continue;
        const int depth = std::atoi(std::string(rest.substr(depth_at + 8)).c_str());
        last_ended = nullptr;
        if (entry) {
            Call c;
            c.name = rest.substr(0, paren);
            c.begin = ts;
            c.end = ts;
            c.depth = depth;
            c.ended = false;
            // The innermost open call is the caller; an outermost call keeps an empty one. waits()
            // uses it to say in which function a wait or a release took place.
            if (!stack.empty())
                c.caller = thread.calls[stack.back()].name;
            // The stack holds indices, not pointers, since appending calls may move the vector's
            // elements.
            stack.push_back(thread.calls.size());
            thread.calls.push_back(std::move(c));
        } else {
            // Open calls deeper than this exit have lost their own exit record. With depths 0, 1,
            // 2 open and an exit at depth 1, the call at 2 is dropped from the stack and stays
            // unfinished, and the call at 1 ends. An exit that matches no open call changes
            // nothing.
            while (!stack.empty() && thread.calls[stack.back()].depth > depth)
                stack.pop_back();
            if (!stack.empty() && thread.calls[stack.back()].depth == depth) {
                Call& c = thread.calls[stack.back()];
                stack.pop_back();
                c.end = ts;
                c.ended = true;
                // A retval record follows the exit of its call.
                last_ended = &c;
            }
        }
    }
    // Runs after the whole dump, when the last record of each thread is known.
    for (Thread& thread : r.threads) {
        for (Call& c : thread.calls) {
            if (!c.ended)
                c.end = last[thread.tid];
        }
    }
}

// Names each thread as the tour does, from its start routine.
void name_threads(Recording& r, bool empty)
{
    const std::string& process = r.process;
    bool own_functions = false;
    std::map<std::string, int> created;
    for (Thread& thread : r.threads) {
        // The first call at depth 0 is the outermost function of the thread, taken as its start
        // routine.
        const auto outer = std::find_if(thread.calls.begin(), thread.calls.end(),
                                        [](const Call& c) { return c.depth == 0; });
        own_functions = own_functions || outer != thread.calls.end();
        if (thread.tid == r.pid) {
            thread.routine = "main";
            thread.name = r.program == "conveyor" ? "console" : process;
        } else if (outer != thread.calls.end()) {
            thread.routine = short_name(outer->name);
            // The counter is raised before use, so numbering starts at 1 for each routine.
            thread.name = thread_name(thread.routine, ++created[thread.routine]);
        } else {
            thread.routine = "";
            thread.name = "thread " + std::to_string(thread.tid);
        }
    }
    // Calls without any outermost function mean that the program's own functions were not
    // recorded, and neither threads nor waits could be named. An empty dump is accepted and yields
    // threads without calls.
    if (!own_functions && !empty) {
        throw std::runtime_error("the recording of " + process +
                                 " holds no function of the program's own: is it built "
                                 "with the trace preset?");
    }
}

}  // namespace

// Works on text alone and runs nothing. The three steps depend on their order: read_calls keeps
// only calls of threads that read_tasks has listed, and name_threads needs the pid from the one
// and the calls from the other.
Recording parse(std::string_view dump, std::string_view tasks, const std::string& process)
{
    Recording r;
    r.process = process;
    read_tasks(tasks, r);
    read_calls(dump, r);
    name_threads(r, dump.empty());
    return r;
}

// Takes the calls from `uftrace dump` but reads task.txt straight from the recording folder.
// Throws std::runtime_error if either can't be had.
Recording load(const std::string& dir, const std::string& process)
{
    const std::string dump = run_uftrace({"dump", "--no-pager", "--demangle=simple", "-d", dir});
    const std::string tasks = read_file(dir + "/task.txt");
    return parse(dump, tasks, process);
}

namespace {

// Decides in waits() which releases may end a wait, whether a release is used up by it, and
// whether a call that nothing released is reported at all.
enum class Kind {
    token,      // sem_wait, mq_receive: takes a post or a message
    condition,  // pthread_cond_wait
    mutex,      // pthread_mutex_lock, a wait only when contended
    send,       // mq_send, a wait only when blocked
    key,        // the console's read of a key: nothing in the trace ends it
};

// A call that may have waited, before it is known what ended it. Its key must equal the key of a
// release for the two to be paired.
struct Candidate {
    Wait wait;
    Kind kind;
    std::string key;     // the object, unique across the scenario
    bool queue = false;  // a queue joins processes: its releases come from another one
};

// A call that may have ended someone's wait. Once taken it can't serve a second token, condition
// or send; a broadcast is never marked so, because it wakes several waiters.
struct Made {
    Release release;
    Clock::time_point end;
    std::string key;
    bool broadcast = false;
    bool taken = false;
};

// "5566dbbb20a0 (&_GLOBAL__N_1::sa)" -> "sa"; an address without a symbol
// stays an address.
std::string symbol(const std::string& arg)
{
    const std::size_t amp = arg.find("(&");
    if (amp == std::string::npos)
        return "0x" + arg;
    // Skips "(&" and leaves off the closing parenthesis, three characters in all besides what
    // stands before them; short_name then removes the namespace.
    return short_name(std::string_view(arg).substr(amp + 2, arg.size() - amp - 3));
}

// The address without its symbol, used for the key: two semaphores whose short names are alike
// still have different addresses.
std::string address(const std::string& arg)
{
    return arg.substr(0, arg.find(' '));
}

// The condition variables of CircularArray, by the function that waits on
// each (see circular_array.h).
std::string condition_name(const std::string& in, const std::string& arg)
{
    static const std::map<std::string, std::string> by_waiter = {
        {"insert", "canInsert"}, {"extract", "canExtract"}, {"start", "drained"}};
    // A function not in the table gets a name made from the address, so that an unfamiliar wait is
    // still labelled.
    const auto n = by_waiter.find(in);
    return n != by_waiter.end() ? n->second : "condition variable " + arg;
}

// One read of a key can appear under different names in a recording, as the C library may
// implement getchar by way of another function.
bool is_key_read(const std::string& name)
{
    return name == "getchar" || name == "getc" || name == "fgetc" || name == "_IO_getc";
}

}  // namespace

// Works in three steps: collect every call that may wait and every call that may release, sort
// both by time, then give each wait the release that fits its kind. The result is in the order the
// waits ended. Uncontended locks and unblocked sends are left out; a semaphore, condition or
// receive stays in even if no release was found.
std::vector<Wait> waits(const std::vector<Recording>& recordings)
{
    std::vector<Candidate> candidates;
    std::vector<Made> made;
    for (const Recording& r : recordings) {
        // Addresses are per process: the key of an object inside one
        // carries its pid.
        const auto key = [&r](std::string_view kind, const std::string& object) {
            std::string k(kind);
            k.append(std::to_string(r.pid)).append(":").append(object);
            return k;
        };
        // Descriptors are per process; the queue's name is the object.
        std::map<long long, std::string> queues;
        // Collected in a pass of its own, because the thread that opens a queue may be listed
        // after one that uses it.
        for (const Thread& t : r.threads) {
            for (const Call& c : t.calls) {
                if (c.name == "mq_open" && !c.args.empty() && !c.retval.empty())
                    queues[number(c.retval)] = c.args[0];
            }
        }
        // A descriptor with no recorded opening is shown by its number, such as "queue 5".
        const auto queue = [&](const Call& c) {
            const long long q = c.args.empty() ? -1 : number(c.args[0]);
            const auto n = queues.find(q);
            return n != queues.end() ? n->second : "queue " + std::to_string(q);
        };
        for (const Thread& t : r.threads) {
            for (const Call& c : t.calls) {
                const std::string in = short_name(c.caller);
                Wait w;
                w.pid = t.pid;
                w.tid = t.tid;
                w.process = t.process;
                w.thread = t.name;
                w.call = c.name;
                w.in = in;
                w.begin = c.begin;
                w.end = c.end;
                w.ended = c.ended;
                // A release counts from the moment its call begins: the waiter may already be
                // running again before that call has returned.
                const Release rel{t.pid, t.tid, t.process, t.name, c.name, in, c.begin};
                const std::string arg = c.args.empty() ? "" : c.args[0];
                if (c.name == "sem_wait") {
                    w.object = symbol(arg);
                    w.label = t.name + " waits on " + w.object;
                    candidates.push_back({w, Kind::token, key("", address(arg))});
                } else if (c.name == "sem_post") {
                    made.push_back({rel, c.end, key("", address(arg))});
                } else if (c.name == "pthread_cond_wait") {
                    w.object = condition_name(in, arg);
                    w.label = in + " waits on " + w.object;
                    candidates.push_back({w, Kind::condition, key("", arg)});
                } else if (c.name == "pthread_cond_signal" || c.name == "pthread_cond_broadcast") {
                    made.push_back({rel, c.end, key("", arg), c.name == "pthread_cond_broadcast"});
                } else if (c.name == "pthread_mutex_lock") {
                    // The "lock " prefix in the key below keeps mutexes apart from semaphores and
                    // condition variables.
                    w.object = starts_with(c.caller, "CircularArray::") ? "mutex" : "mutex " + arg;
                    w.label = in + " waits on " + w.object;
                    candidates.push_back({w, Kind::mutex, key("lock ", arg)});
                } else if (c.name == "pthread_mutex_unlock") {
                    made.push_back({rel, c.end, key("lock ", arg)});
                } else if (c.name == "mq_receive" || c.name == "mq_send") {
                    w.object = queue(c);
                    w.label = t.name + " waits on " + w.object;
                    const bool receive = c.name == "mq_receive";
                    // A send leaves a message for a receive; a receive makes
                    // room for a blocked send.
                    const std::string room = "room " + w.object;
                    // Each queue call enters twice, as a possible wait and as a release. For a
                    // queue "/q", a send releases "/q" and waits for "room /q"; a receive does the
                    // reverse. These keys carry no pid, as the processes share the queue by its
                    // name.
                    candidates.push_back(
                        {w, receive ? Kind::token : Kind::send, receive ? w.object : room, true});
                    made.push_back({rel, c.end, receive ? room : w.object});
                } else if (is_key_read(c.name)) {
                    w.object = "standard input";
                    w.label = t.name + " waits for a key";
                    candidates.push_back({w, Kind::key, ""});
                }
            }
        }
    }
    // Ordered by time, so the first match in the searches below is the earliest release, and the
    // last match the latest.
    std::stable_sort(made.begin(), made.end(),
                     [](const Made& a, const Made& b) { return a.release.at < b.release.at; });
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.wait.end < b.wait.end; });

    // Taken in the order the waits ended, so the wait that returned first gets the earliest token
    // still free.
    std::vector<Wait> found;
    for (Candidate& c : candidates) {
        Wait& w = c.wait;
        // A thread cannot release itself. For a queue the release must even come from another
        // process.
        const auto other = [&](const Made& m) {
            return c.queue ? m.release.pid != w.pid : m.release.tid != w.tid;
        };
        const auto during = [&](const Made& m) {
            return m.release.at >= w.begin && m.release.at <= w.end;
        };
        Made* by = nullptr;
        if (!w.ended || c.kind == Kind::key) {
            // nothing in the trace ends it
        } else if (c.kind == Kind::token) {
            // A semaphore or a queue remembers, so the release may lie before the wait began: a
            // post at 10 serves a wait from 20 to 21. Only one that comes after the wait's end is
            // ruled out.
            for (Made& m : made) {
                if (m.key == c.key && !m.taken && other(m) && m.release.at <= w.end) {
                    by = &m;
                    break;
                }
            }
        } else if (c.kind == Kind::condition) {
            // A condition variable does not remember: a signal sent before the wait began wakes
            // nobody, hence the test that it falls within the wait.
            for (Made& m : made) {
                if (m.key == c.key && (m.broadcast || !m.taken) && other(m) && during(m)) {
                    by = &m;
                    break;
                }
            }
        } else if (c.kind == Kind::mutex) {
            // With unlocks at 12 and 18 during a lock call from 10 to 19, the one at 18 let it
            // through; the mutex had been taken again after the first.
            for (Made& m : made) {
                if (m.key == c.key && other(m) && during(m))
                    by = &m;  // the last one
            }
        } else {  // a send
            // The receive must also have returned by the time the send did. A send from 4 to 8 is
            // paired with a receive from 5 to 7, but not with one from 5 to 9.
            for (Made& m : made) {
                if (m.key == c.key && !m.taken && other(m) && during(m) && m.end <= w.end) {
                    by = &m;
                    break;
                }
            }
        }
        if ((c.kind == Kind::mutex || c.kind == Kind::send) && by == nullptr)
            continue;  // it did not block
        if (by != nullptr) {
            // An unlock is not used up, since mutex waits are matched by time alone.
            if (!by->broadcast && c.kind != Kind::mutex)
                by->taken = true;
            // Only a token can get here with an earlier release, as the other kinds demand one
            // during the wait. Such a wait found its token ready, so release stays empty and
            // chrome_json draws no arrow.
            if (by->release.at < w.begin) {
                w.passed = true;
                w.earlier = by->release;
            } else {
                w.release = by->release;
            }
        }
        found.push_back(std::move(w));
    }
    return found;
}

// Chrome's trace format counts "ts" and "dur" in microseconds; the fraction keeps the nanoseconds.
double micros(Clock::time_point t)
{
    return std::chrono::duration<double, std::micro>(t.time_since_epoch()).count();
}

// Writes metadata events that name and order the processes and threads, one slice for each call,
// and an arrow for each wait with a known release. Both arguments must come from the same
// scenario, or the waits find no slices to label.
std::string chrome_json(const std::vector<Recording>& recordings, const std::vector<Wait>& waits)
{
    using nlohmann::json;
    json events = json::array();
    // Finds a call's wait by thread and starting time. It points into waits, which outlives it.
    std::map<std::pair<int, Clock::rep>, const Wait*> wait_at;
    for (const Wait& w : waits)
        wait_at[{w.tid, w.begin.time_since_epoch().count()}] = &w;
    // Gives, for example, "A (sem_post in thread_a, tandem)".
    const auto describe = [](const Release& r) {
        return r.thread + " (" + r.call + " in " + r.in + ", " + r.process + ")";
    };

    // Without sort indices the viewer would choose its own order; these keep that of the
    // recordings, and of the threads within each.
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
            for (const Call& c : t.calls) {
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
                // The slice of such a call ends at its thread's last record, so its length is not
                // a measured duration.
                if (!c.ended)
                    args["unfinished"] = true;
                const auto w = wait_at.find({t.tid, c.begin.time_since_epoch().count()});
                // The name is compared too, because a function and the call it makes at once can
                // share a starting time.
                if (w != wait_at.end() && w->second->call == c.name) {
                    const Wait& wait = *w->second;
                    e["name"] = wait.label;
                    e["cat"] = "wait";
                    args["call"] = c.name;
                    args["object"] = wait.object;
                    if (wait.release)
                        args["released by"] = describe(*wait.release);
                    if (wait.passed) {
                        args["passed at once"] = true;
                        if (wait.earlier)
                            args["took the token of"] = describe(*wait.earlier);
                    }
                }
                if (!args.empty())
                    e["args"] = args;
                events.push_back(std::move(e));
            }
        }
    }
    // Each arrow starts inside the releasing call and ends inside the wait,
    // a nanosecond from the edges: a flow binds to the slice around it.
    const double ns = 0.001;
    int id = 0;
    for (const Wait& w : waits) {
        if (!w.release)
            continue;
        // The shared id joins the two ends of one arrow, so it must differ from wait to wait.
        id++;
        const std::string name = "releases " + w.label;
        events.push_back({{"ph", "s"},
                          {"cat", "release"},
                          {"name", name},
                          {"id", id},
                          {"pid", w.release->pid},
                          {"tid", w.release->tid},
                          {"ts", micros(w.release->at) + ns}});
        // "bp": "e" ties the arrow's head to the slice that encloses it. A wait from 20 to 31 gets
        // it at 30.999; for one shorter than a nanosecond, max keeps it from falling before the
        // beginning.
        events.push_back({{"ph", "f"},
                          {"bp", "e"},
                          {"cat", "release"},
                          {"name", name},
                          {"id", id},
                          {"pid", w.pid},
                          {"tid", w.tid},
                          {"ts", std::max(micros(w.begin), micros(w.end) - ns)}});
    }
    const json doc = {{"traceEvents", events}, {"displayTimeUnit", "ms"}};
    return doc.dump(1) + "\n";
}

}  // namespace trace
