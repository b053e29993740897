#include "waits.h"

#include "values.h"
#include "wait_kinds.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trace {

namespace {

using rules::Kind;
using rules::Object;
using rules::Objects;
using rules::Use;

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

// The rule of each kind, by its kind.
const std::map<Kind, rules::Match>& matchers()
{
    static const std::map<Kind, rules::Match> table = {
        {Kind::semaphore, rules::match_semaphore}, {Kind::queue, rules::match_queue},
        {Kind::condition, rules::match_condition}, {Kind::mutex, rules::match_mutex},
        {Kind::join, rules::match_join},           {Kind::key, rules::match_key},
    };
    return table;
}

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
