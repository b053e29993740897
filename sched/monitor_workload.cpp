// conveyor's monitor under the scheduler: a main thread that creates the
// producers and then the consumers, as conveyor's main does, types the
// console's keys (s: stop, b: start) and joins the producers. Each producer
// inserts its items and ends, so that a lost wake-up is not healed by a
// later insert; the consumers extract for ever, as the program's do. The
// checks are the promises of conveyor/circular_array.h.
#include "hash.h"
#include "narration.h"
#include "workloads.h"

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <string>

namespace sched {

namespace {

using narration::Broken;

struct Setup {
    int capacity = 2;
    int producers = 2;
    int items = 2;
    int consumers = 2;
    std::string keys = "sb";
};

// One schedule's monitor and what the checks remember of it. The workload
// runs on one thread of the tool at a time.
const MonitorCode* code = nullptr;
Setup setup;
alignas(64) unsigned char storage[256];
void* ca = nullptr;
std::deque<int> held;  // the items in the buffer, oldest first, as they went in
int pending = 0;       // items held at the last stop, not yet extracted

// An item's value: its producer (from 1) and its number (from 0).
int item(int producer, int k)
{
    return producer * 1000 + k;
}

std::string item_text(int v)
{
    if (v < 1000)
        return "a slot that no insert wrote";
    return "item " + std::to_string(v % 1000) + " of producer " + std::to_string(v / 1000);
}

MonitorFields fields()
{
    return code->fields(ca);
}

std::array<const void*, 4> objects()
{
    return code->objects(ca);
}

Machine& machine()
{
    return *active();
}

std::string thread_name(int id)
{
    return machine().threads()[static_cast<std::size_t>(id)]->name;
}

// At insert's return (the step of its unlock: no other thread has run
// since): the buffer was not stopped, and the item lies in the newest slot.
void inserted(int producer, int v)
{
    const MonitorFields f = fields();
    if (f.stopped != 0) {
        machine().violate(kind(Broken::stop_ignored), "producer " + std::to_string(producer) +
                                                          " inserted " + item_text(v) +
                                                          " into a stopped buffer");
        return;
    }
    const int newest = (f.in + f.size - 1) % f.size;
    if (f.buffer[newest] != v) {
        int slot = -1;
        for (int i = 0; i < f.size; i++) {
            if (f.buffer[i] == v)
                slot = i;
        }
        machine().violate(kind(Broken::out_of_order),
                          item_text(v) + " went into slot " + std::to_string(slot) +
                              ", though the newest item belongs in slot " + std::to_string(newest));
        return;
    }
    held.push_back(v);
}

// At extract's return: an item was there, and it is the oldest.
void extracted(int consumer, int v)
{
    if (held.empty()) {
        machine().violate(kind(Broken::extract_from_empty), "consumer " + std::to_string(consumer) +
                                                                " extracted from an empty buffer");
        return;
    }
    if (v != held.front()) {
        machine().violate(kind(Broken::out_of_order),
                          "consumer " + std::to_string(consumer) + " extracted " + item_text(v) +
                              ", but the oldest item was " + item_text(held.front()));
        return;
    }
    held.pop_front();
    if (pending > 0)
        pending--;
}

// At start's return: the buffer runs, every item held at the stop is out,
// and no producer is left waiting on canInsert unwoken.
void started()
{
    const MonitorFields f = fields();
    if (f.stopped != 0) {
        machine().violate(kind(Broken::stop_ignored),
                          "start returned with the buffer still stopped");
        return;
    }
    if (pending > 0) {
        machine().violate(kind(Broken::start_before_drained),
                          "start returned with " + std::to_string(pending) +
                              " item(s) of the stop still held");
        return;
    }
    const std::vector<int> w = machine().waiters(objects()[1]);
    if (!w.empty()) {
        machine().violate(kind(Broken::producer_not_woken),
                          "start returned, yet " + thread_name(w[0]) +
                              " still waited in insert, not woken by it");
    }
}

void* producer(void* arg)
{
    const int p = *static_cast<const int*>(arg);
    for (int k = 0; k < setup.items; k++) {
        const int v = item(p, k);
        code->insert(ca, v);
        inserted(p, v);
    }
    return nullptr;
}

void* consumer(void* arg)
{
    const int c = *static_cast<const int*>(arg);
    for (;;) {
        int value = -1;
        code->extract(ca, value);
        extracted(c, value);
    }
}

// Each worker's number, from 1, its argument.
int numbers[] = {1, 2, 3, 4};

void* console(void* /*unused*/)
{
    code->construct(storage, setup.capacity);
    ca = storage;
    // Every slot marked unwritten, so that a read of one shows.
    const MonitorFields f = fields();
    for (int i = 0; i < f.size; i++)
        const_cast<int*>(f.buffer)[i] = -1;
    // Arrays, not vectors: the frames of a stopped thread are part of the
    // state the search compares, and a pointer into the heap, which differs
    // from one schedule to the next, would make every state look new.
    pthread_t producers[4] = {};
    pthread_t consumers[2] = {};
    for (std::size_t i = 0; i < static_cast<std::size_t>(setup.producers); i++) {
        machine().name_next("producer " + std::to_string(i + 1));
        pthread_create(&producers[i], nullptr, producer, &numbers[i]);
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(setup.consumers); i++) {
        machine().name_next("consumer " + std::to_string(i + 1));
        pthread_create(&consumers[i], nullptr, consumer, &numbers[i]);
    }
    for (const char key : setup.keys) {
        if (key == 's') {
            code->stop(ca);
            pending = static_cast<int>(held.size());
        } else {
            code->start(ca);
            started();
        }
    }
    for (int i = 0; i < setup.producers; i++)
        pthread_join(producers[i], nullptr);
    return nullptr;
}

std::optional<Violation> check(const Machine& m)
{
    if (ca == nullptr)
        return std::nullopt;
    const MonitorFields f = fields();
    if (f.count > f.size) {
        return Violation{kind(Broken::over_capacity), std::to_string(f.count) +
                                                          " items in a buffer of " +
                                                          std::to_string(f.size) + " slots"};
    }
    if (f.count < 0) {
        return Violation{kind(Broken::extract_from_empty),
                         "an extract from an empty buffer: count " + std::to_string(f.count)};
    }
    // The ring's invariants hold whenever the mutex is free.
    if (m.owner(objects()[0]) == -1) {
        if (f.in != (f.out + f.count) % f.size) {
            return Violation{kind(Broken::out_of_order),
                             "in is " + std::to_string(f.in) + ", not (out + count) % size = " +
                                 std::to_string((f.out + f.count) % f.size)};
        }
        if (f.stopped != 0 && f.stopped != 1)
            return Violation{kind(Broken::stop_ignored), "stopped is " + std::to_string(f.stopped)};
    }
    return std::nullopt;
}

// A thread that can no longer move, and waits for a reason that no longer
// holds: what kind of fault that is, and why.
std::optional<Violation> stuck(const Machine& m, const Thread& t)
{
    const MonitorFields f = fields();
    const std::array<const void*, 4> o = objects();
    const std::string who = "no thread can move, yet " + t.name;
    if (t.state == State::waiting) {
        if (t.op.object == o[1] && !(f.count == f.size || f.stopped != 0)) {
            return Violation{kind(Broken::producer_not_woken),
                             who + " waits on canInsert beside a free slot of the running buffer"};
        }
        if (t.op.object == o[2] && f.count != 0) {
            return Violation{kind(Broken::consumer_not_woken),
                             who + " waits on canExtract beside " + std::to_string(f.count) +
                                 " item(s)"};
        }
        if (t.op.object == o[3] && f.stopped == 0) {
            return Violation{kind(Broken::start_on_running),
                             who + " waits in start, on a buffer that is running"};
        }
        if (t.op.object == o[3] && f.count == 0) {
            return Violation{kind(Broken::start_not_woken),
                             who + " waits in start, on a buffer that is stopped and empty"};
        }
        return std::nullopt;
    }
    if (t.op.kind == Kind::lock || t.op.kind == Kind::retake) {
        return Violation{kind(Broken::still_running), who + " waits for the mutex, which " +
                                                          thread_name(m.owner(o[0])) + " holds"};
    }
    return std::nullopt;
}

std::optional<Violation> at_end(const Machine& m)
{
    for (const auto& t : m.threads()) {
        if (t->state == State::ended)
            continue;
        if (auto v = stuck(m, *t))
            return v;
    }
    if (setup.consumers > 0 && !held.empty()) {
        return Violation{kind(Broken::consumer_not_woken), "no thread can move, yet " +
                                                               std::to_string(held.size()) +
                                                               " item(s) never came out"};
    }
    return std::nullopt;
}

std::string state(const Machine& m)
{
    if (ca == nullptr)
        return "";
    const MonitorFields f = fields();
    const std::array<const void*, 4> o = objects();
    std::string s = "count " + std::to_string(f.count) + " of " + std::to_string(f.size) +
                    ", stopped " + std::to_string(f.stopped) + ", in " + std::to_string(f.in) +
                    ", out " + std::to_string(f.out);
    const int holder = m.owner(o[0]);
    s += holder >= 0 ? "; mutex: " + thread_name(holder) : "; mutex free";
    const char* names[] = {"", "canInsert", "canExtract", "drained"};
    for (int i = 1; i < 4; i++) {
        const std::vector<int> w = m.waiters(o[static_cast<std::size_t>(i)]);
        if (w.empty())
            continue;
        s += std::string("; on ") + names[i] + ":";
        for (const int x : w)
            s += " " + thread_name(x);
    }
    return s;
}

void hash(const Machine& /*unused*/, std::uint64_t (&h)[2])
{
    if (ca == nullptr)
        return;
    const MonitorFields f = fields();
    mix(h, static_cast<std::uint64_t>(f.count));
    mix(h, static_cast<std::uint64_t>(f.stopped));
    mix(h, static_cast<std::uint64_t>(f.in));
    mix(h, static_cast<std::uint64_t>(f.out));
    mix(h, f.buffer, static_cast<std::size_t>(f.size) * sizeof(int));
    for (const int v : held)
        mix(h, static_cast<std::uint64_t>(v));
    mix(h, static_cast<std::uint64_t>(pending));
}

std::string name(const void* p)
{
    if (ca == nullptr)
        return "";
    const std::array<const void*, 4> o = objects();
    const char* names[] = {"mutex", "canInsert", "canExtract", "drained"};
    for (std::size_t i = 0; i < o.size(); i++) {
        if (o[i] == p)
            return names[i];
    }
    return "";
}

bool number(const Setting& s, const char* key, int low, int high, int& into, std::string& error)
{
    const auto it = s.find(key);
    if (it == s.end())
        return true;
    try {
        std::size_t used = 0;
        into = std::stoi(it->second, &used);
        if (used == it->second.size() && into >= low && into <= high)
            return true;
    } catch (const std::exception&) {
    }
    error = std::string(key) + " takes a number from " + std::to_string(low) + " to " +
            std::to_string(high) + ", not '" + it->second + "'";
    return false;
}

}  // namespace

Made make_monitor(const Subject& subject, const Setting& s)
{
    Made made;
    Setup u;
    for (const auto& [key, value] : s) {
        if (key != "capacity" && key != "producers" && key != "items" && key != "consumers" &&
            key != "keys") {
            made.error =
                "conveyor takes capacity, producers, items, consumers and keys, not " + key;
            return made;
        }
    }
    if (!number(s, "capacity", 1, 5, u.capacity, made.error) ||
        !number(s, "producers", 0, 4, u.producers, made.error) ||
        !number(s, "items", 0, 4, u.items, made.error) ||
        !number(s, "consumers", 0, 2, u.consumers, made.error))
        return made;
    if (const auto it = s.find("keys"); it != s.end()) {
        if (it->second.find_first_not_of("sb") != std::string::npos || it->second.size() > 4) {
            made.error = "keys are up to four of s (stop) and b (start), not '" + it->second + "'";
            return made;
        }
        u.keys = it->second;
    }
    made.configuration = "capacity=" + std::to_string(u.capacity) +
                         " producers=" + std::to_string(u.producers) +
                         " items=" + std::to_string(u.items) +
                         " consumers=" + std::to_string(u.consumers) + " keys=" + u.keys;
    Workload w;
    w.title = "the monitor of conveyor (" + std::string(subject.source) + "): capacity " +
              std::to_string(u.capacity) + ", " + std::to_string(u.producers) + " producer(s) of " +
              std::to_string(u.items) + " item(s), " + std::to_string(u.consumers) +
              " consumer(s), main typing '" + u.keys + "'";
    w.main = console;
    w.reset = [monitor = subject.monitor, u](Machine& /*unused*/) {
        if (ca != nullptr)
            code->destroy(ca);
        ca = nullptr;
        code = monitor;
        setup = u;
        held.clear();
        pending = 0;
    };
    w.check = check;
    w.at_end = at_end;
    w.hash = hash;
    w.state = state;
    w.name = name;
    made.workload = std::move(w);
    return made;
}

}  // namespace sched
