// baton, tandem and the barrier under the scheduler: each program's own
// main, renamed, on the first thread (baton, tandem), or the barrier's
// server and four clients each a process of its own, over the model of the
// message queues (queue_model.h). The guarantees are the narration's, as
// the tour and the tests check them on real runs (narration/narration.h),
// checked after every line: a line that makes the order wrong whatever
// comes later ends the schedule there.
#include "lines.h"
#include "narration.h"
#include "workloads.h"

#include <barrier.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace sched {

namespace {

const Subject* subject = nullptr;
narration::Signal signal_kind = narration::Signal::one_way;
int stale_arrivals = 0;
int stale_releases = 0;

Machine& machine()
{
    return *active();
}

void* program_main(void* /*unused*/)
{
    machine().exit_process(subject->main());
}

std::vector<std::string> stdout_lines(const Machine& m, int process)
{
    std::vector<std::string> out;
    for (const Line& l : m.lines()) {
        if (l.process == process && !l.to_stderr)
            out.push_back(l.text);
    }
    return out;
}

// What is still to come in a run that goes well: the lines missing, after
// every line so far. A problem with them added is one that no later line
// can mend.
std::optional<Violation> semaphore_lines(const Machine& m, bool complete)
{
    std::vector<std::string> lines = stdout_lines(m, 0);
    if (!complete) {
        for (const std::string_view l :
             {narration::a_before, narration::b_before, narration::a_after, narration::b_after}) {
            if (std::find(lines.begin(), lines.end(), l) == lines.end())
                lines.emplace_back(l);
        }
    }
    if (const auto p = narration::semaphore_order(signal_kind, lines))
        return Violation{kind(p->kind), p->text};
    return std::nullopt;
}

std::string waits(const Machine& m, const Thread& t)
{
    return t.name + " waits in " + m.describe(t);
}

// Every thread ended, and every process with status 0.
std::optional<Violation> everyone_ended(const Machine& m, const char* nobody)
{
    // A thread that waits in a join waits for one of the others: they are
    // named first.
    for (const bool joins : {false, true}) {
        for (const auto& t : m.threads()) {
            if (t->state != State::ended && (t->op.kind == Kind::join) == joins) {
                return Violation{kind(narration::Broken::still_running),
                                 std::string(nobody) + ", yet " + waits(m, *t)};
            }
        }
    }
    return std::nullopt;
}

std::optional<Violation> semaphores_end(const Machine& m)
{
    if (auto v = everyone_ended(m, "no thread can move"))
        return v;
    if (const auto st = m.status(0); st && *st != 0) {
        return Violation{kind(narration::Broken::status),
                         "the program ended with status " + std::to_string(*st)};
    }
    return semaphore_lines(m, true);
}

// The semaphores' counts: "sa 0, sb 1".
std::string semaphore_state(const Machine& m)
{
    std::string s;
    for (const auto& [address, value] : m.semaphores())
        s += (s.empty() ? "" : ", ") + symbol_name(address) + " " + std::to_string(value);
    return s;
}

// The barrier: the shell starts the server, waits until it has made both
// queues (a client started before that fails to open them, as in the
// story client_first), then starts the four clients, and waits for all.
void* server_process(void* /*unused*/)
{
    machine().exit_process(subject->server());
}

template <int i>
void* client_process(void* /*unused*/)
{
    machine().exit_process(subject->clients[i]());
}

bool queues_made()
{
    return machine().queues().find(server_queue_name) != nullptr &&
           machine().queues().find(client_queue_name) != nullptr;
}

void* shell(void* /*unused*/)
{
    // No vector and no string here: see the console of monitor_workload.cpp.
    pthread_t programs[1 + barrier_parties] = {};
    machine().next_is_process("server");
    pthread_create(&programs[0], nullptr, server_process, nullptr);
    await("waits until the server has made both queues", queues_made);
    void* (*clients[])(void*) = {client_process<0>, client_process<1>, client_process<2>,
                                 client_process<3>};
    for (int i = 0; i < barrier_parties; i++) {
        machine().next_is_process("client " + std::to_string(i + 1));
        pthread_create(&programs[i + 1], nullptr, clients[i], nullptr);
    }
    for (const pthread_t p : programs)
        pthread_join(p, nullptr);
    return nullptr;
}

// The server's lines and each client's, in the order written; with complete
// false, the lines still to come in a run that goes well added after them.
std::optional<Violation> barrier_lines(const Machine& m, bool complete)
{
    std::vector<std::string> server;
    std::vector<std::vector<narration::Stamped>> clients(barrier_parties);
    using Clock = std::chrono::steady_clock;
    const auto at = [](std::size_t n) { return Clock::time_point(Clock::duration(n)); };
    const std::vector<Line>& lines = m.lines();
    for (std::size_t n = 0; n < lines.size(); n++) {
        const Line& l = lines[n];
        if (l.to_stderr)
            continue;
        if (l.process == 1) {
            server.push_back(l.text);
        } else if (l.process >= 2 && l.process < 2 + barrier_parties) {
            clients[static_cast<std::size_t>(l.process - 2)].push_back({at(n + 1), l.text});
        }
    }
    if (!complete) {
        static const std::vector<std::string> all = narration::server_lines();
        if (server.size() <= all.size() && std::equal(server.begin(), server.end(), all.begin()))
            server = all;
        const std::size_t later = lines.size() + 1;
        for (auto& c : clients) {
            if (c.empty())
                c.push_back({at(later), std::string(narration::client_before)});
            if (c.size() == 1 && c[0].text == narration::client_before)
                c.push_back({at(later + barrier_parties), std::string(narration::client_after)});
        }
    }
    if (const auto p = narration::barrier_order(server, clients))
        return Violation{kind(p->kind), p->text};
    return std::nullopt;
}

std::optional<Violation> barrier_end(const Machine& m)
{
    if (auto v = everyone_ended(m, "no program can move"))
        return v;
    for (int p = 1; p <= barrier_parties + 1; p++) {
        if (const auto st = m.status(p); st && *st != 0) {
            const std::string who = p == 1 ? "the server" : "client " + std::to_string(p - 1);
            return Violation{kind(narration::Broken::status),
                             who + " ended with status " + std::to_string(*st)};
        }
    }
    return barrier_lines(m, true);
}

int setting_number(const Setting& s, const char* key, int high, std::string& error)
{
    const auto it = s.find(key);
    if (it == s.end())
        return 0;
    if (it->second.size() == 1 && it->second[0] >= '0' && it->second[0] - '0' <= high)
        return it->second[0] - '0';
    error = std::string(key) + " takes a number from 0 to " + std::to_string(high) + ", not '" +
            it->second + "'";
    return -1;
}

}  // namespace

Made make_semaphores(const Subject& s, const Setting& setting)
{
    Made made;
    if (!setting.empty()) {
        made.error = std::string(s.technique) + " takes no configuration";
        return made;
    }
    Workload w;
    w.title = std::string(s.technique) + " (" + std::string(s.source) + ")";
    w.main = program_main;
    w.reset = [&s](Machine& /*unused*/) {
        subject = &s;
        signal_kind =
            s.technique == "tandem" ? narration::Signal::rendezvous : narration::Signal::one_way;
    };
    w.check = [](const Machine& m) {
        return m.printed() ? semaphore_lines(m, false) : std::nullopt;
    };
    w.at_end = semaphores_end;
    w.state = semaphore_state;
    made.workload = std::move(w);
    return made;
}

Made make_barrier(const Subject& s, const Setting& setting)
{
    Made made;
    for (const auto& [key, value] : setting) {
        if (key != "stale-arrivals" && key != "stale-releases") {
            made.error = "barrier takes stale-arrivals and stale-releases, not " + key;
            return made;
        }
    }
    const int arrivals = setting_number(setting, "stale-arrivals", 4, made.error);
    const int releases = setting_number(setting, "stale-releases", 4, made.error);
    if (arrivals < 0 || releases < 0)
        return made;
    made.configuration = "stale-arrivals=" + std::to_string(arrivals) +
                         " stale-releases=" + std::to_string(releases);
    Workload w;
    w.title = "the barrier (" + std::string(s.source) +
              "): the server and four clients as processes of one, over a model of the "
              "message queues";
    if (arrivals + releases > 0) {
        w.title += ", the queues holding " + std::to_string(arrivals) + " arrival(s) and " +
                   std::to_string(releases) + " release(s) left by an earlier run";
    }
    w.main = shell;
    w.main_name = "shell";
    w.reset = [&s, arrivals, releases](Machine& m) {
        subject = &s;
        stale_arrivals = arrivals;
        stale_releases = releases;
        const QueueAttributes a{queue_max_messages, static_cast<long>(token_size)};
        std::vector<Message> left(static_cast<std::size_t>(arrivals),
                                  Message{"arrv", arrival_priority});
        if (arrivals > 0)
            m.queues().leave(server_queue_name, a, left);
        if (releases > 0) {
            m.queues().leave(client_queue_name, a,
                             std::vector<Message>(static_cast<std::size_t>(releases),
                                                  Message{"arrv", arrival_priority}));
        }
    };
    w.check = [](const Machine& m) { return m.printed() ? barrier_lines(m, false) : std::nullopt; };
    w.at_end = barrier_end;
    w.state = [](const Machine& m) { return m.queues().describe(); };
    made.workload = std::move(w);
    return made;
}

}  // namespace sched
