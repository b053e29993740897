#include "waits.h"

#include "values.h"
#include "wait_kinds.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace trace {

namespace {

using rules::Kind;
using rules::Object;
using rules::Objects;
using rules::Use;

// How a timed call says it timed out: by returning ETIMEDOUT (the pthread
// calls), or -1 with errno ETIMEDOUT (the semaphore's and the queue's; a
// futex wait's -1 after a sleep).
enum class Timeout { none, error_number, minus_one };

// What a call does to its object: waits on it, or may end a wait on it.
struct Role {
    Kind kind;
    bool waits;
    Timeout timeout = Timeout::none;  // for a timed call
};

// The table from call to kind. A queue's send is both: it ends a receive's
// wait, and a full queue makes it wait for a receive. A condition wait
// releases its mutex too (in waits). The C++ standard library's threads,
// mutexes and condition variables are these calls: std::mutex::lock calls
// pthread_mutex_lock from code inlined into the program, std::thread::join
// and std::condition_variable::wait call pthread_join and pthread_cond_wait
// from inside libstdc++, which uftrace records under --nest-libcall
// (record.cpp); std::condition_variable::wait_for is pthread_cond_clockwait.
const std::map<std::string, Role, std::less<>>& roles()
{
    static const std::map<std::string, Role, std::less<>> table = {
        {"sem_wait", {Kind::semaphore, true}},
        {"sem_timedwait", {Kind::semaphore, true, Timeout::minus_one}},
        {"sem_clockwait", {Kind::semaphore, true, Timeout::minus_one}},
        {"sem_post", {Kind::semaphore, false}},
        {"mq_receive", {Kind::queue, true}},
        {"mq_timedreceive", {Kind::queue, true, Timeout::minus_one}},
        {"mq_send", {Kind::queue, false}},
        {"mq_timedsend", {Kind::queue, false, Timeout::minus_one}},
        {"pthread_cond_wait", {Kind::condition, true}},
        {"pthread_cond_timedwait", {Kind::condition, true, Timeout::error_number}},
        {"pthread_cond_clockwait", {Kind::condition, true, Timeout::error_number}},
        {"pthread_cond_signal", {Kind::condition, false}},
        {"pthread_cond_broadcast", {Kind::condition, false}},
        {"pthread_mutex_lock", {Kind::mutex, true}},
        {"pthread_mutex_timedlock", {Kind::mutex, true, Timeout::error_number}},
        {"pthread_mutex_clocklock", {Kind::mutex, true, Timeout::error_number}},
        {"pthread_mutex_unlock", {Kind::mutex, false}},
        {"pthread_rwlock_rdlock", {Kind::mutex, true}},
        {"pthread_rwlock_wrlock", {Kind::mutex, true}},
        {"pthread_rwlock_timedrdlock", {Kind::mutex, true, Timeout::error_number}},
        {"pthread_rwlock_timedwrlock", {Kind::mutex, true, Timeout::error_number}},
        {"pthread_rwlock_clockrdlock", {Kind::mutex, true, Timeout::error_number}},
        {"pthread_rwlock_clockwrlock", {Kind::mutex, true, Timeout::error_number}},
        {"pthread_rwlock_unlock", {Kind::mutex, false}},
        {"pthread_join", {Kind::join, true}},
        {"waitpid", {Kind::child, true}},
        {"wait", {Kind::child, true}},
        {"pthread_barrier_wait", {Kind::barrier, true}},
        {"getchar", {Kind::key, true}},
        {"getc", {Kind::key, true}},
        {"fgetc", {Kind::key, true}},
        {"_IO_getc", {Kind::key, true}},
    };
    return table;
}

// A futex call's role by its operation (its second argument, less the
// private and clock flags): a wait (FUTEX_WAIT, FUTEX_WAIT_BITSET) or a
// wake (FUTEX_WAKE, FUTEX_WAKE_BITSET). A wait given a timeout is timed.
std::optional<Role> futex_role(const Call& c, bool& timed)
{
    if (c.args.size() < 2)
        return std::nullopt;
    const long long op = number(c.args[1]) & 127;
    timed = (op == 0 || op == 9) && c.args.size() > 3 && number(c.args[3]) != 0;
    if (op == 0 || op == 9)
        return Role{Kind::futex, true, Timeout::minus_one};
    if (op == 1 || op == 10)
        return Role{Kind::futex, false};
    return std::nullopt;
}

// The role of a call, whether it is a timed form and whether it returned
// its timeout; nothing for a call that is none of the table's.
std::optional<Role> role_of(const Call& c, bool& timed, bool& timed_out)
{
    std::optional<Role> role;
    timed = false;
    if (c.name == "futex") {
        role = futex_role(c, timed);
    } else if (const auto r = roles().find(c.name); r != roles().end()) {
        role = r->second;
        timed = role->timeout != Timeout::none;
    }
    timed_out = false;
    if (role && timed && !c.retval.empty()) {
        const auto value = static_cast<std::int32_t>(number(c.retval));
        timed_out = role->timeout == Timeout::error_number ? value == ETIMEDOUT : value == -1;
    }
    return role;
}

// "5566dbbb20a0 (&_GLOBAL__N_1::sa)" -> "sa"; an address without a symbol
// stays an address: "semaphore 0x7f5b68891000".
std::string symbol(const std::string& arg)
{
    const std::size_t amp = arg.find("(&");
    if (amp == std::string::npos)
        return "semaphore " + std::string(arg.starts_with("0x") ? "" : "0x") + arg;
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

// The rule of each kind, by its kind.
const std::map<Kind, rules::Match>& matchers()
{
    static const std::map<Kind, rules::Match> table = {
        {Kind::semaphore, rules::match_semaphore}, {Kind::queue, rules::match_queue},
        {Kind::condition, rules::match_condition}, {Kind::mutex, rules::match_mutex},
        {Kind::join, rules::match_join},           {Kind::key, rules::match_key},
        {Kind::child, rules::match_child},         {Kind::barrier, rules::match_barrier},
        {Kind::futex, rules::match_futex},
    };
    return table;
}

// What names an object across calls, beyond its address: the queues by
// the name each descriptor was opened by (descriptors are per process),
// the named semaphores by their names (sem_open returns an address of the
// process's own), and the semaphores sem_init made to be shared between
// processes, at one address in a process and those it forks.
struct Names {
    std::map<long long, std::string> queues;     // descriptor -> "/client.mq"
    std::map<std::uint64_t, std::string> named;  // address -> "/ready"
    std::set<std::uint64_t> shared;              // of the session's processes
};

Names names_of(const Recording& r, const std::vector<Recording>& recordings)
{
    Names n;
    for (const Recording& x : recordings) {
        const bool mine = x.pid == r.pid;
        if (!mine && (x.session != r.session || r.session == 0))
            continue;
        for (const Thread& t : x.threads) {
            for (const Call& c : t.calls) {
                if (mine && c.name == "mq_open" && !c.args.empty() && !c.retval.empty())
                    n.queues[number(c.retval)] = c.args[0];
                if (mine && c.name == "sem_open" && !c.args.empty() && !c.retval.empty())
                    n.named[address_value(c.retval)] = c.args[0];
                if (c.name == "sem_init" && c.args.size() > 1 && number(c.args[1]) != 0)
                    n.shared.insert(address_value(c.args[0]));
            }
        }
    }
    return n;
}

// The object a call is on, and its key, unique across the scenario:
// addresses and descriptors are per process, a queue's name is not, nor a
// named semaphore's, and a shared semaphore's address is its session's.
std::pair<std::string, std::string> object_of(const Recording& r, const Thread& t, const Call& c,
                                              Kind kind, const Names& names)
{
    const std::string arg = c.args.empty() ? "" : c.args[0];
    const std::string pid = std::to_string(r.pid) + ":";
    switch (kind) {
    case Kind::semaphore: {
        const std::uint64_t at = address_value(arg);
        if (const auto n = names.named.find(at); n != names.named.end())
            return {"sem " + n->second, n->second};
        const std::string where =
            names.shared.count(at) != 0 ? "shared " + std::to_string(r.session) + ":" : pid;
        return {"sem " + where + address(arg), object_name(r, arg, symbol(arg))};
    }
    case Kind::queue: {
        const long long q = c.args.empty() ? -1 : number(c.args[0]);
        const auto n = names.queues.find(q);
        const std::string name = n != names.queues.end() ? n->second : "queue " + std::to_string(q);
        return {"queue " + name, name};
    }
    case Kind::condition:
        return {"cond " + pid + arg, object_name(r, arg, "condition variable " + arg)};
    case Kind::mutex:
        return {"lock " + pid + arg,
                object_name(r, arg,
                            (c.name.starts_with("pthread_rwlock") ? "read-write lock " : "mutex ") +
                                arg)};
    case Kind::join:
        return {"join " + pid, "a thread"};
    case Kind::key:
        return {"key " + pid + std::to_string(t.tid), "standard input"};
    case Kind::child:
        return {"child " + pid, "a child process"};
    case Kind::barrier:
        return {"barrier " + pid + arg, object_name(r, arg, "barrier " + arg)};
    case Kind::futex: {
        // std::barrier and std::atomic::wait wait on a word of libstdc++'s
        // own, shared by every object whose address maps to it.
        std::string name = object_name(r, arg, "futex word " + arg);
        if (name.starts_with("__"))
            name = "libstdc++'s waiter word " + arg;
        return {"futex " + pid + arg, name};
    }
    }
    return {"", ""};
}

// The function each call was made in, as the program wrote it: its
// caller, past the C++ standard library's own functions around a library
// call (pthread_cond_wait inside std::condition_variable::wait is made in
// the function that waits).
std::vector<std::string> made_in(const Thread& t)
{
    std::vector<std::string> in(t.calls.size());
    std::vector<const Call*> open;  // by depth
    for (std::size_t i = 0; i < t.calls.size(); i++) {
        const Call& c = t.calls[i];
        open.resize(static_cast<std::size_t>(std::max(c.depth, 0)), nullptr);
        for (auto up = open.rbegin(); up != open.rend(); ++up) {
            if (*up != nullptr && !(*up)->name.starts_with("std::")) {
                in[i] = routine_of((*up)->name);
                break;
            }
        }
        if (in[i].empty() && !c.caller.empty())
            in[i] = routine_of(c.caller);
        open.push_back(&c);
    }
    return in;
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
    bool timed = false;
    bool timed_out = false;
    if (innermost != nullptr && role_of(*innermost, timed, timed_out))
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

// A thread's end may end a join; a process's, a wait for it.
void add_ends(const Recording& r, const std::vector<Recording>& recordings, Objects& objects)
{
    for (const Thread& t : r.threads) {
        if (!t.calls.empty() && t.tid != r.pid) {
            Object& o = objects["join " + std::to_string(r.pid) + ":"];
            o.kind = Kind::join;
            o.name = "a thread";
            o.releases.push_back({&t, &t.calls.front(), routine_of(t.calls.front().name)});
        }
    }
    // A process ends with its last thread: the one with the last record.
    const Thread* last = nullptr;
    for (const Thread& t : r.threads) {
        if (!t.calls.empty() && (last == nullptr || t.last > last->last))
            last = &t;
    }
    const bool forked = std::any_of(recordings.begin(), recordings.end(),
                                    [&](const Recording& p) { return p.pid == r.parent; });
    if (r.parent != 0 && forked && last != nullptr) {
        Object& o = objects["child " + std::to_string(r.parent) + ":"];
        o.kind = Kind::child;
        o.name = "a child process";
        o.releases.push_back({last, &last->calls.front(), r.process});
    }
}

}  // namespace

std::vector<Wait> waits(const std::vector<Recording>& recordings)
{
    Objects objects;
    std::vector<Wait> found;
    std::vector<std::pair<Use, std::string>> signals;  // and the name of what each signals
    for (const Recording& r : recordings) {
        const Names names = names_of(r, recordings);
        add_ends(r, recordings, objects);
        for (const Thread& t : r.threads) {
            if (const auto w = unwritten(r, t))
                found.push_back(*w);
            const std::vector<std::string> ins = made_in(t);
            for (std::size_t i = 0; i < t.calls.size(); i++) {
                const Call& c = t.calls[i];
                bool timed = false;
                bool timed_out = false;
                const auto role = role_of(c, timed, timed_out);
                if (!role)
                    continue;
                const Kind kind = role->kind;
                const auto [key, name] = object_of(r, t, c, kind, names);
                Object& o = objects[key];
                o.kind = kind;
                if (o.name.empty())
                    o.name = name;
                const Use use{&t, &c, ins[i], false, timed, timed_out};
                (role->waits ? o.waits : o.releases).push_back(use);
                if (kind == Kind::condition && !role->waits)
                    signals.push_back({use, o.name});
                if (kind == Kind::condition && role->waits && c.args.size() > 1) {
                    // It unlocks its mutex as it goes to sleep.
                    o.mutex = "lock " + std::to_string(r.pid) + ":" + c.args[1];
                    Object& m = objects[o.mutex];
                    m.kind = Kind::mutex;
                    if (m.name.empty())
                        m.name = object_name(r, c.args[1], "mutex " + c.args[1]);
                    m.releases.push_back({&t, &c, ins[i], true});
                }
            }
        }
    }
    for (const auto& [key, o] : objects)
        matchers().at(o.kind)(o, objects, found);
    rules::from_kernel(recordings, found);
    rules::unsure_reacquisitions(recordings, found);
    rules::output_waits(recordings, found);
    rules::signal_waits(recordings, signals, found);
    std::stable_sort(found.begin(), found.end(),
                     [](const Wait& a, const Wait& b) { return a.end < b.end; });
    return found;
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

}  // namespace trace
