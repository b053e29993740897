#include "claims.h"

#include "waits.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

namespace trace {

namespace {

std::string fixed(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// The end of a thread or of a process, which no call makes.
bool is_end(const Release& r)
{
    return r.call == "thread end" || r.call == "process end";
}

// "B (sem_post in thread_b)", or "A (its end)" for the end of a thread.
std::string releaser(const Release& r)
{
    return r.thread + " (" + (is_end(r) ? "its end" : r.call + " in " + r.in) + ")";
}

// "sem_post in thread_b by B", "the end of A": where an arrow starts.
std::string arrow_from(const Release& r)
{
    return is_end(r) ? "the end of " + r.thread : r.call + " in " + r.in + " by " + r.thread;
}

// How the candidates of a wait read: the threads, "consumer 1 or consumer 2",
// and their calls, "pthread_cond_signal in extract".
std::string threads_of(const std::vector<Release>& candidates)
{
    std::vector<std::string> names;
    for (const Release& r : candidates) {
        if (std::find(names.begin(), names.end(), r.thread) == names.end())
            names.push_back(r.thread);
    }
    std::string text;
    for (std::size_t i = 0; i < names.size(); i++) {
        if (i > 0)
            text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

std::string calls_of(const std::vector<Release>& candidates)
{
    std::vector<std::string> calls;
    for (const Release& r : candidates) {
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
std::string verb(const std::vector<Release>& candidates)
{
    static const std::map<std::string, std::string> verbs = {
        {"sem_post", "posted"},
        {"pthread_cond_signal", "signalled"},
        {"pthread_cond_broadcast", "broadcast"},
        {"pthread_mutex_unlock", "unlocked"},
        {"pthread_rwlock_unlock", "unlocked"},
        {"pthread_cond_wait", "unlocked"},
        {"pthread_cond_timedwait", "unlocked"},
        {"pthread_cond_clockwait", "unlocked"},
        {"pthread_barrier_wait", "arrived"},
        {"futex", "woke"},
        {"mq_send", "sent"},
        {"mq_timedsend", "sent"},
        {"mq_receive", "received"},
        {"mq_timedreceive", "received"}};
    std::vector<std::string> done;
    for (const Release& r : candidates) {
        const auto v = verbs.find(r.call);
        const std::string word = v != verbs.end() ? v->second : "ended";
        if (std::find(done.begin(), done.end(), word) == done.end())
            done.push_back(word);
    }
    std::string text;
    for (std::size_t i = 0; i < done.size(); i++)
        text += (i > 0 ? " or " : "") + done[i];
    return text;
}

std::string nothing(const Wait& /*w*/)
{
    return "";
}

constexpr std::string_view only_call = "the only call during the wait that could have ended it";

std::string only_ending(const Wait& w)
{
    return ", released by " + releaser(*w.release) + ": " + std::string(only_call);
}

std::string queue_ending(const Wait& w)
{
    return ", released by " + releaser(*w.release) +
           ": the queue gives each message to the receiver that blocked first";
}

std::string kernel_ending(const Wait& w)
{
    return ", woken by " + releaser(*w.release) + ": the kernel's record of the wake-up";
}

// A join's candidates are the ends of threads; a re-acquisition's, the
// unlocks of its mutex, of which the calls alone do not tell whether it
// slept until one of them.
std::string candidates_ending(const Wait& w)
{
    if (w.candidates.front().call == "thread end") {
        return ", " + threads_of(w.candidates) +
               " ended during it: which one it joined the recording does not tell";
    }
    if (w.candidates.front().call == "process end") {
        return ", " + threads_of(w.candidates) +
               " ended: which one it waited for the recording does not tell";
    }
    if (w.reacquire) {
        return ", " + verb(w.candidates) + " during it by " + threads_of(w.candidates) + " (" +
               calls_of(w.candidates) +
               "): whether it slept until then the recording does not tell";
    }
    return ", " + verb(w.candidates) + " during the wait by " + threads_of(w.candidates) + " (" +
           std::to_string(w.candidates.size()) + " calls: " + calls_of(w.candidates) +
           "): which one ended it the recording does not tell";
}

std::string passed_ending(const Wait& w)
{
    if (!w.earlier)
        return "";
    const double before = std::chrono::duration<double>(w.begin - w.earlier->at).count();
    return ": " + w.earlier->thread + " had " +
           (w.earlier->call.starts_with("mq_") ? "sent" : "posted") + " " + fixed(before) +
           " s before";
}

std::string ends(const Wait& w, const Release& from)
{
    return arrow_from(from) + " ends: " + w.label;
}

std::string one_of_several(const Wait& w, const Release& from)
{
    return arrow_from(from) + ", one of " + std::to_string(w.candidates.size()) +
           " calls that could have ended: " + w.label;
}

std::string taken_later(const Wait& w, const Release& from)
{
    return arrow_from(from) + ", taken later: " + w.label;
}

}  // namespace

const ClaimWords& claim_words(Claim c)
{
    static const std::map<Claim, ClaimWords> table = {
        // Nothing in the recording ended it: a key, a wait still going at
        // the end.
        {Claim::none, {.name = "none", .ending = nothing, .arrows = Arrows::none}},
        // One call during the wait could have ended it: that is the
        // release.
        {Claim::only,
         {.name = only_call,
          .ending = only_ending,
          .arrows = Arrows::release,
          .arrow = ends,
          .flow = "release",
          .flow_name = "releases "}},
        // A queue hands each message to the receiver that blocked first (of
        // equal priority): the release is the send the rule gives it.
        {Claim::queue_rule,
         {.name = "the send the queue gives to the receiver that blocked first",
          .ending = queue_ending,
          .arrows = Arrows::release,
          .arrow = ends,
          .flow = "release",
          .flow_name = "releases "}},
        // Several calls could have: the candidates, and no release.
        {Claim::one_of,
         {.name = "one of the candidates, which the recording does not decide",
          .ending = candidates_ending,
          .arrows = Arrows::candidates,
          .arrow = one_of_several,
          .flow = "candidate",
          .flow_name = "may release "}},
        // It did not block: what it took was there before it began, left
        // by the earlier call where the recording decides which one.
        {Claim::passed,
         {.name = "did not block",
          .ending = passed_ending,
          .arrows = Arrows::earlier,
          .arrow = taken_later}},
        // A timed call returned its timeout: nothing ended it, whatever
        // was called during it. Its line says so as it begins ("timed out
        // after 30.093 ms in ...").
        {Claim::timed_out,
         {.name = "timed out: no call ended it", .ending = nothing, .arrows = Arrows::none}},
        // The kernel's record: the last wake-up of the sleep came from
        // inside this call.
        {Claim::kernel,
         {.name = "the kernel's record: the sleep's last wake-up came from this call",
          .ending = kernel_ending,
          .arrows = Arrows::release,
          .arrow = ends,
          .flow = "release",
          .flow_name = "releases "}},
    };
    return table.at(c);
}

}  // namespace trace
