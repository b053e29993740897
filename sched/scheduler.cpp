/*
 * Runs a workload's threads one at a time on fibers and models the synchronisation calls they
 * make, so that a chooser decides the order. run() loops: choices() lists the pending calls that
 * can go, the chooser picks one, and execute() applies its effect to the model and switches to
 * that thread. The thread runs its own code until call() stores its next Op and switches back to
 * home_. Mutexes, condition variables and semaphores live in objects_, keyed by address. begin()
 * has to clear all of this before a schedule, because the threads, objects and output stay
 * readable after the last one.
 */
#include "scheduler.h"

#include "fiber.h"
#include "hash.h"
#include "lines.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace sched {

namespace {

// Set by begin() and cleared when run() returns. entry() takes no argument, so a new fiber finds
// its machine through this.
thread_local Machine* machine = nullptr;

enum ObjectKind { mutex_object, cond_object, semaphore_object };

}  // namespace

Machine* active()
{
    return machine;
}

// A mutex, condition variable or semaphore, found by its address.
struct Machine::Object {
    const void* address = nullptr;
    int kind = mutex_object;
    int owner = -1;            // a mutex's holder
    std::vector<int> waiters;  // a condition variable's, not yet woken
    unsigned value = 0;        // a semaphore's count
};

Machine::Machine() : home_(std::make_unique<Fiber>()) {}

// Defined here because Fiber and Object are incomplete types in the header, and destroying the
// unique_ptr members needs them complete.
Machine::~Machine() = default;

// Looks up by address alone; kind is stored only when the entry is made. Each entry has its own
// allocation, so a returned reference stays valid while objects_ grows, until begin() clears it.
Machine::Object& Machine::object(const void* p, int kind)
{
    for (const auto& o : objects_) {
        if (o->address == p)
            return *o;
    }
    // A mutex or condition variable used without an init call of its own
    // (PTHREAD_MUTEX_INITIALIZER) starts free.
    objects_.push_back(std::make_unique<Object>());
    objects_.back()->address = p;
    objects_.back()->kind = kind;
    return *objects_.back();
}

// Unlike object(), adds nothing when the address is unknown. The workload's checks can therefore
// ask about an object without changing what state_hash() sees.
const Machine::Object* Machine::find(const void* p) const
{
    for (const auto& o : objects_) {
        if (o->address == p)
            return o.get();
    }
    return nullptr;
}

void Machine::init_mutex(const void* m)
{
    Object& o = object(m, mutex_object);
    o.owner = -1;
}

void Machine::init_cond(const void* c)
{
    object(c, cond_object).waiters.clear();
}

void Machine::init_semaphore(const void* s, unsigned value)
{
    object(s, semaphore_object).value = value;
}

// An unknown semaphore counts as 0, so a sem_wait on it stays blocked until a sem_post creates the
// entry and raises it to 1.
int Machine::sem_value(const void* s) const
{
    const Object* o = find(s);
    return o == nullptr ? 0 : static_cast<int>(o->value);
}

std::vector<std::pair<const void*, int>> Machine::semaphores() const
{
    std::vector<std::pair<const void*, int>> out;
    for (const auto& o : objects_) {
        if (o->kind == semaphore_object)
            out.emplace_back(o->address, static_cast<int>(o->value));
    }
    return out;
}

// -1 also stands for a mutex not seen yet, which agrees with object() making new ones free.
int Machine::owner(const void* m) const
{
    const Object* o = find(m);
    return o == nullptr ? -1 : o->owner;
}

// Returns a sorted copy. The order of arrival carries no meaning here, since a signal may wake
// whichever waiter the chooser takes.
std::vector<int> Machine::waiters(const void* c) const
{
    const Object* o = find(c);
    if (o == nullptr)
        return {};
    std::vector<int> w = o->waiters;
    std::sort(w.begin(), w.end());
    return w;
}

// A negative process turns into a huge index in the cast, so it fails the bounds test and gives
// nullopt as well.
std::optional<int> Machine::status(int process) const
{
    const auto p = static_cast<std::size_t>(process);
    return p < statuses_.size() ? statuses_[p] : std::nullopt;
}

// Only leaves a note: the next create() reads the flag and the name, then clears both.
void Machine::next_is_process(std::string name)
{
    next_process_ = true;
    next_name_ = std::move(name);
}

// Tells whether the pending call could complete now. It changes nothing, and execute() relies on
// it having been asked, as it does not test again.
bool Machine::enabled(const Thread& t) const
{
    if (t.state != State::ready)
        return false;
    const Op& op = t.op;
    switch (op.kind) {
    // The owner may be the asking thread itself, so locking a mutex it already holds blocks it
    // like any other lock.
    case Kind::lock:
        return owner(op.object) == -1;
    case Kind::retake:
        return owner(op.mutex) == -1;
    case Kind::sem_wait:
        return sem_value(op.object) > 0;
    case Kind::join:
        return op.target >= 0 && op.target < static_cast<int>(threads_.size()) &&
               threads_[static_cast<std::size_t>(op.target)]->state == State::ended;
    case Kind::mq_send:
        return queues_.send_ready(t.process, op.target, op.length);
    case Kind::mq_receive:
        return queues_.receive_ready(t.process, op.target, op.length);
    // choices() may ask this twice for the same thread in one step, so ready() has to be a plain
    // test without side effects.
    case Kind::await:
        return op.ready();
    default:
        return true;
    }
}

bool Machine::is_yield(const Thread& t) const
{
    return t.op.kind == Kind::sleep;
}

// Example: thread 0 ran last and can go on, threads 1 and 2 are at free mutexes, and the bound is
// 2 preemptions. With 1 used, the list is 0, then 1 and 2 marked as preempting; with 2 used, it is
// 0 alone. If thread 0 is at a sleep instead, held is false and all three are free.
std::vector<Choice> Machine::choices(const Bounds& b) const
{
    std::vector<Choice> out;
    const Thread* cur =
        current_ >= 0 ? threads_[static_cast<std::size_t>(current_)].get() : nullptr;
    // Going on with the thread that ran last is free; so is any switch once
    // it has blocked, ended or sleeps. The free choice comes first, so that
    // a search meets the schedules with the fewest preemptions first.
    const bool held = cur != nullptr && enabled(*cur) && !is_yield(*cur);
    std::vector<const Thread*> order;
    if (cur != nullptr)
        order.push_back(cur);
    for (const auto& t : threads_) {
        if (t.get() != cur)
            order.push_back(t.get());
    }
    for (const Thread* t : order) {
        if (!enabled(*t))
            continue;
        const bool preempts = held && t != cur;
        if (preempts && preemptions_ >= b.preemptions)
            continue;
        std::vector<int> w;
        if (t->op.kind == Kind::signal)
            w = waiters(t->op.object);
        // Waiters 2 and 3 give two choices, waking 2 or 3. A single waiter is filled in directly,
        // and with none wakes stays -1.
        if (w.size() > 1) {
            for (const int x : w)
                out.push_back(Choice{t->id, x, false, preempts});
        } else {
            out.push_back(Choice{t->id, w.empty() ? -1 : w[0], false, preempts});
        }
    }
    // A waiting thread is never enabled, so the loop above skipped it. These wake-ups have a bound
    // of their own and do not count as preemptions.
    if (spurious_ < b.spurious) {
        for (const auto& t : threads_) {
            if (t->state == State::waiting)
                out.push_back(Choice{t->id, -1, true, false});
        }
    }
    return out;
}

// running_ is set only while the thread's own code runs; entry(), call(), end_thread() and
// exit_process() all take their thread from it. Control returns here when the thread stops at its
// next call, ends, or exits its process.
void Machine::resume(Thread& t)
{
    running_ = &t;
    Fiber::switch_to(*home_, *fibers_[static_cast<std::size_t>(t.id)]);
    running_ = nullptr;
}

void Machine::entry()
{
    Thread& t = *machine->running_;
    t.value = t.routine(t.arg);
    machine->end_thread();
}

// The state has to change before the switch: from then on choices() passes the thread over and a
// join on it becomes enabled.
void Machine::end_thread()
{
    Thread& t = *running_;
    t.state = State::ended;
    Fiber::switch_to(*fibers_[static_cast<std::size_t>(t.id)], *home_);
    // Never switched back to.
    std::abort();
}

// The calling thread is ready and belongs to p, so the loop ends it along with the others.
void Machine::exit_process(int status)
{
    Thread& self = *running_;
    const int p = self.process;
    for (const auto& t : threads_) {
        if (t->process != p || t->state == State::ended)
            continue;
        if (t->state == State::waiting) {
            // A waiting thread's op has become a retake, but op.object still names the condition
            // variable. Leaving the id in the waiters would let a later signal pick an ended
            // thread and make it ready again.
            Object& c = object(t->op.object, cond_object);
            std::erase(c.waiters, t->id);
        }
        t->state = State::ended;
    }
    statuses_[static_cast<std::size_t>(p)] = status;
    queues_.end(p);
    Fiber::switch_to(*fibers_[static_cast<std::size_t>(self.id)], *home_);
    std::abort();
}

void Machine::create(const Thread& parent, const Op& op)
{
    auto n = std::make_unique<Thread>();
    // The id is the index in both threads_ and fibers_, so it must be taken before the push at the
    // end.
    n->id = static_cast<int>(threads_.size());
    n->process = parent.process;
    // The process number indexes statuses_, process_names_, partial_ and lines_hash_, so the four
    // grow together. The first thread is process 0, which makes the first one added here process
    // 1.
    if (next_process_) {
        n->process = static_cast<int>(statuses_.size());
        statuses_.emplace_back();
        process_names_.push_back(next_name_);
        partial_.emplace_back();
        lines_hash_.push_back({0, 0});
        next_process_ = false;
    }
    n->name =
        next_name_.empty() ? symbol_name(reinterpret_cast<const void*>(op.routine)) : next_name_;
    // A name given in advance serves one thread; later ones fall back to their routine's symbol.
    next_name_.clear();
    n->routine = op.routine;
    n->arg = op.arg;
    // Its first step is shown at the routine's first line.
    n->op.site.ret[0] = reinterpret_cast<std::uintptr_t>(op.routine) + 1;
    // Fibers outlive a run, so a new one is made only when this run has more threads than any
    // before it. The size of threads_ is still the new thread's id here.
    if (fibers_.size() <= threads_.size())
        fibers_.push_back(std::make_unique<Fiber>());
    fibers_[threads_.size()]->reset(&Machine::entry);
    if (op.out != nullptr)
        *op.out = static_cast<pthread_t>(n->id);
    threads_.push_back(std::move(n));
}

// Applies the chosen call to the model, then lets the thread run on to its next call. c must come
// from choices() for the present state: a sem_wait done at count 0, for instance, would wrap the
// unsigned value.
void Machine::execute(const Choice& c)
{
    Thread& t = *threads_[static_cast<std::size_t>(c.thread)];
    Op& op = t.op;
    // Only makes the thread ready. Its op is already the retake, so it still has to get the mutex
    // in a later step, and none of its code runs now.
    if (c.spurious) {
        std::erase(object(op.object, cond_object).waiters, t.id);
        t.state = State::ready;
        return;
    }
    // Calls that set no result of their own return 0, the success value of the pthread and
    // semaphore calls.
    t.result = 0;
    switch (op.kind) {
    case Kind::lock:
        object(op.object, mutex_object).owner = t.id;
        break;
    case Kind::unlock:
        object(op.object, mutex_object).owner = -1;
        break;
    case Kind::wait:
        // Gives the mutex up and joins the waiters in one step; the thread
        // stays stopped until it is woken and then takes the mutex back.
        object(op.mutex, mutex_object).owner = -1;
        object(op.object, cond_object).waiters.push_back(t.id);
        t.state = State::waiting;
        // Returning without resume() keeps the thread inside its wait: its code must not go on
        // before the retake has made it the mutex's owner.
        op.kind = Kind::retake;
        return;
    case Kind::retake:
        object(op.mutex, mutex_object).owner = t.id;
        break;
    case Kind::signal:
    case Kind::broadcast: {
        Object& cv = object(op.object, cond_object);
        // Woken threads become ready but do not run. After a broadcast to 1, 2 and 3, each has a
        // retake pending, and they pass one at a time as the mutex comes free.
        for (const int w : cv.waiters) {
            if (op.kind == Kind::broadcast || w == c.wakes)
                threads_[static_cast<std::size_t>(w)]->state = State::ready;
        }
        if (op.kind == Kind::broadcast) {
            cv.waiters.clear();
        } else {
            // With wakes at -1 nothing matches, so a signal without waiters is lost, as with a
            // real condition variable.
            std::erase(cv.waiters, c.wakes);
        }
        break;
    }
    case Kind::sem_wait:
        object(op.object, semaphore_object).value--;
        break;
    case Kind::sem_post:
        object(op.object, semaphore_object).value++;
        break;
    case Kind::create:
        // The new thread stays at its start op, to be chosen later, while the parent goes on.
        // threads_ holds pointers, so t and op survive its growth.
        create(t, op);
        break;
    case Kind::join:
        if (op.value_out != nullptr)
            *op.value_out = threads_[static_cast<std::size_t>(op.target)]->value;
        break;
    case Kind::print:
        write(t, op.text, op.to_stderr);
        break;
    case Kind::mq_open:
        t.result = queues_.open(t.process, op.text, op.oflag, op.attributes, t.error);
        break;
    case Kind::mq_close:
        t.result = queues_.close(t.process, op.target, t.error);
        break;
    case Kind::mq_send:
        t.result =
            queues_.send(t.process, op.target, op.send_buffer, op.length, op.priority, t.error);
        break;
    case Kind::mq_receive:
        t.result = queues_.receive(t.process, op.target, op.receive_buffer, op.length,
                                   op.priority_out, t.error);
        break;
    // These change nothing in the model; the step is just the thread's code that follows.
    case Kind::start:
    case Kind::sleep:
    case Kind::await:
        break;
    }
    resume(t);
}

// Runs on the calling thread's fiber. It leaves op for the scheduler and switches away; the switch
// returns once execute() has done the call and set result.
long Machine::call(Op op, const char* frames)
{
    Thread& t = *running_;
    t.op = std::move(op);
    t.state = State::ready;
    t.error = 0;
    t.frames = frames;
    t.frames_hash[0] = 0x51ed270b27e1a4c3ULL;
    t.frames_hash[1] = 0x0d6e8feb86659fd9ULL;
    if (frames != nullptr) {
        const char* top = fibers_[static_cast<std::size_t>(t.id)]->top();
        // The stack grows downwards, so the bytes from frames up to top are the callers' frames
        // with their locals. Their hash stands for where the thread is and what it holds. With
        // null frames the two seeds remain.
        mix(t.frames_hash, frames, static_cast<std::size_t>(top - frames));
    }
    Fiber::switch_to(*fibers_[static_cast<std::size_t>(t.id)], *home_);
    return t.result;
}

// Keeps the first violation, so a later one in the same step cannot hide the cause.
void Machine::violate(std::string guarantee, std::string text)
{
    if (!violation_)
        violation_ = Violation{std::move(guarantee), std::move(text)};
}

// Cuts the text into lines per process. "a\nb" followed by "c\n" gives the lines "a" and "bc"; a
// line is credited to the thread that ended it.
void Machine::write(const Thread& t, const std::string& text, bool to_stderr)
{
    const int p = t.process;
    std::string& part = partial_[static_cast<std::size_t>(p)];
    for (const char ch : text) {
        if (ch != '\n') {
            part += ch;
            continue;
        }
        lines_.push_back(Line{p, t.id, to_stderr, part});
        std::uint64_t lh[2] = {lines_hash_[static_cast<std::size_t>(p)][0],
                               lines_hash_[static_cast<std::size_t>(p)][1]};
        mix(lh, part);
        mix(lh, to_stderr ? 1U : 0U);
        lines_hash_[static_cast<std::size_t>(p)] = {lh[0], lh[1]};
        part.clear();
    }
}

// Meant to come out equal for equal states however they were reached, so whatever depends on the
// path is sorted first. The preemptions and spurious wake-ups used so far are not mixed in.
void Machine::state_hash(std::uint64_t (&h)[2]) const
{
    h[0] = 0x243f6a8885a308d3ULL;
    h[1] = 0x13198a2e03707344ULL;
    for (const auto& t : threads_) {
        const Op& op = t->op;
        mix(h, static_cast<std::uint64_t>(t->state));
        mix(h, static_cast<std::uint64_t>(op.kind));
        mix(h, reinterpret_cast<std::uintptr_t>(op.object));
        mix(h, reinterpret_cast<std::uintptr_t>(op.mutex));
        mix(h, static_cast<std::uint64_t>(op.target));
        mix(h, op.text);
        mix(h, op.length);
        mix(h, op.priority);
        mix(h, reinterpret_cast<std::uintptr_t>(op.routine));
        mix(h, t->frames_hash[0]);
        mix(h, t->frames_hash[1]);
        mix(h, static_cast<std::uint64_t>(t->role));
    }
    std::vector<const Object*> sorted;
    for (const auto& o : objects_)
        sorted.push_back(o.get());
    // objects_ is in order of first use, which differs between schedules that lead to the same
    // state.
    std::sort(sorted.begin(), sorted.end(),
              [](const Object* a, const Object* b) { return a->address < b->address; });
    for (const Object* o : sorted) {
        mix(h, reinterpret_cast<std::uintptr_t>(o->address));
        mix(h, static_cast<std::uint64_t>(o->owner));
        mix(h, o->value);
        std::vector<int> w = o->waiters;
        std::sort(w.begin(), w.end());
        for (const int x : w)
            mix(h, static_cast<std::uint64_t>(x));
        // Closes the list of waiters, whose length varies, so that its ids do not run into the
        // next object's fields.
        mix(h, 0xabcdULL);
    }
    queues_.hash(h);
    // Each process's lines in the order it wrote them; lines of different
    // processes may come in either order (the checks allow for it).
    for (const auto& p : lines_hash_) {
        mix(h, p[0]);
        mix(h, p[1]);
    }
    // A process still running gets a marker, which keeps it apart from one that ended with status
    // 0.
    for (const auto& s : statuses_)
        mix(h, s ? static_cast<std::uint64_t>(*s) : 0xffffULL);
    // The last thread decides which switches are free, so two states that differ only in it have
    // different futures.
    mix(h, static_cast<std::uint64_t>(current_));
    if (workload_ != nullptr && workload_->hash)
        workload_->hash(*this, h);
}

void Machine::begin(const Workload& w, bool record)
{
    // Comes before w.reset(), so calls made there already find an active machine.
    machine = this;
    workload_ = &w;
    threads_.clear();
    objects_.clear();
    steps_.clear();
    lines_.clear();
    partial_.assign(1, "");
    lines_hash_.assign(1, {0, 0});
    statuses_.assign(1, std::nullopt);
    process_names_.assign(1, w.main_name);
    queues_.clear();
    violation_.reset();
    current_ = -1;
    preemptions_ = 0;
    spurious_ = 0;
    next_process_ = false;
    next_name_.clear();
    record_ = record;
    // Runs after the clearing, so the objects it sets up are kept, and before the first thread
    // exists.
    if (w.reset)
        w.reset(*this);

    auto first = std::make_unique<Thread>();
    first->name = w.main_name;
    first->routine = w.main;
    if (fibers_.empty())
        fibers_.push_back(std::make_unique<Fiber>());
    fibers_[0]->reset(&Machine::entry);
    first->op.site.ret[0] = reinterpret_cast<std::uintptr_t>(w.main) + 1;
    threads_.push_back(std::move(first));
}

// w must outlive the run, as workload_ keeps its address. Each turn of the loop is one step, and
// the checks run between steps, while no thread is running.
End Machine::run(const Workload& w, const Bounds& b, const Chooser& choose, bool record)
{
    begin(w, record);
    End end = End::done;
    for (int n = 0;; n++) {
        const std::vector<Choice> cs = choices(b);
        // No thread can move: all have ended, or the rest are blocked, and at_end tells which is
        // acceptable. The preemption bound cannot empty the list, since it holds switches back
        // only when the current thread can go on itself.
        if (cs.empty()) {
            if (w.at_end)
                violation_ = w.at_end(*this);
            end = violation_ ? End::broken : End::done;
            break;
        }
        // Tested after the empty case, so with a bound of 2000 a schedule that finishes in exactly
        // 2000 steps still counts as done.
        if (n >= b.steps) {
            violate("still_running",
                    "the schedule goes on past " + std::to_string(b.steps) + " steps");
            end = End::broken;
            break;
        }
        const std::optional<std::size_t> pick = choose(*this, cs);
        if (!pick) {
            end = End::cut;
            break;
        }
        const Choice c = cs[*pick];
        Step s;
        // Taken before execute(), which runs the thread up to its next call and so replaces op.
        if (record) {
            const Thread& t = *threads_[static_cast<std::size_t>(c.thread)];
            s.choice = c;
            s.kind = t.op.kind;
            s.call = describe(c);
            s.site = t.op.site;
        }
        if (c.preempts)
            preemptions_++;
        if (c.spurious)
            spurious_++;
        const std::size_t before = lines_.size();
        execute(c);
        // Counts finished lines only; text without a newline leaves this false.
        printed_ = lines_.size() != before;
        // A spurious wake-up runs no code, so the turn stays with the thread that had it, and
        // going on with that thread is still free.
        if (!c.spurious)
            current_ = c.thread;
        // A violation reported by the thread's own code during the step takes precedence over the
        // check.
        if (!violation_ && w.check)
            violation_ = w.check(*this);
        // Done before the loop is left, so the step that broke a guarantee is among those kept.
        if (record) {
            s.state = w.state ? w.state(*this) : "";
            s.lines = lines_.size();
            steps_.push_back(std::move(s));
        }
        if (violation_) {
            end = End::broken;
            break;
        }
    }
    machine = nullptr;
    return end;
}

std::string Machine::describe(const Thread& t) const
{
    const Op& op = t.op;
    // The workload's name for an object comes first; an empty answer falls back to the symbol at
    // that address.
    auto name = [&](const void* p) {
        std::string n = workload_ != nullptr && workload_->name ? workload_->name(p) : "";
        return n.empty() ? symbol_name(p) : n;
    };
    auto thread = [&](int id) {
        return id >= 0 && id < static_cast<int>(threads_.size())
                   ? threads_[static_cast<std::size_t>(id)]->name
                   : "thread " + std::to_string(id);
    };
    switch (op.kind) {
    case Kind::start:
        return "starts in " + symbol_name(reinterpret_cast<const void*>(t.routine));
    case Kind::lock:
        return "pthread_mutex_lock(" + name(op.object) + ")";
    case Kind::unlock:
        return "pthread_mutex_unlock(" + name(op.object) + ")";
    case Kind::wait:
        return "pthread_cond_wait(" + name(op.object) + ", " + name(op.mutex) + ")";
    // One op, two situations: not woken yet, or woken and about to take the mutex.
    case Kind::retake:
        return t.state == State::waiting ? "waits in pthread_cond_wait(" + name(op.object) + ")"
                                         : "pthread_cond_wait(" + name(op.object) + ") returns, " +
                                               name(op.mutex) + " taken back";
    case Kind::signal:
        return "pthread_cond_signal(" + name(op.object) + ")";
    case Kind::broadcast:
        return "pthread_cond_broadcast(" + name(op.object) + ")";
    case Kind::sem_wait:
        return "sem_wait(" + name(op.object) + ")";
    case Kind::sem_post:
        return "sem_post(" + name(op.object) + ")";
    case Kind::create:
        return "pthread_create(" + symbol_name(reinterpret_cast<const void*>(op.routine)) + ")";
    case Kind::join:
        return "pthread_join(" + thread(op.target) + ")";
    case Kind::print: {
        std::string s = op.text;
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        return std::string(op.to_stderr ? "prints to stderr \"" : "prints \"") + s + "\"";
    }
    case Kind::sleep:
        return "sleeps";
    case Kind::mq_open:
        return "mq_open(\"" + op.text + "\")";
    case Kind::mq_close:
        return "mq_close(" + std::to_string(op.target) + ")";
    case Kind::mq_send:
        return "mq_send(" + std::to_string(op.target) + ", priority " +
               std::to_string(op.priority) + ")";
    case Kind::mq_receive:
        return "mq_receive(" + std::to_string(op.target) + ")";
    case Kind::await:
        return op.text;
    }
    return "?";
}

// Reads the pending op and the current waiters, so it holds for c only until execute(c) changes
// them.
std::string Machine::describe(const Choice& c) const
{
    const Thread& t = *threads_[static_cast<std::size_t>(c.thread)];
    if (c.spurious)
        return "wakes spuriously in pthread_cond_wait: nobody signalled";
    std::string s = describe(t);
    if (t.op.kind == Kind::signal && c.wakes >= 0)
        s += ", waking " + threads_[static_cast<std::size_t>(c.wakes)]->name;
    // The waiters come sorted by id: for threads A and B it appends ", waking A, B".
    if (t.op.kind == Kind::broadcast) {
        const std::vector<int> w = waiters(t.op.object);
        if (w.empty())
            s += ": nobody waits";
        for (std::size_t i = 0; i < w.size(); i++)
            s += (i == 0 ? ", waking " : ", ") + threads_[static_cast<std::size_t>(w[i])]->name;
    }
    if (t.op.kind == Kind::signal && c.wakes < 0)
        s += ": nobody waits";
    return s;
}

}  // namespace sched
