// The fibers the scheduler runs a program's threads on: each has a stack of
// its own, and control passes from one to another only by switch_to, in a
// few instructions and without a system call. Used by scheduler.cpp, and
// by the benchmark that weighs it against the other ways.
#pragma once

#include <cstddef>

namespace sched {

class Fiber {
public:
    // A fiber that will run entry() on a stack of its own, the first time
    // it is switched to. entry must never return: it switches away instead.
    Fiber() = default;
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;
    Fiber(Fiber&&) = delete;
    Fiber& operator=(Fiber&&) = delete;

    // Makes the fiber start afresh at entry (the stack is kept from one use
    // to the next, at the same address, so that a thread's stack looks the
    // same in every schedule that gives it the same history).
    void reset(void (*entry)());
    // Saves the running context into from and goes on in to.
    static void switch_to(Fiber& from, Fiber& to);

    // The stack's highest address: a thread's frames lie between its saved
    // stack pointer and here.
    const char* top() const { return stack_ + size_; }

private:
    void* sp_ = nullptr;  // the saved stack pointer while not running
    char* stack_ = nullptr;
    std::size_t size_ = 0;
#if !defined(__x86_64__)
    void* context_ = nullptr;  // a ucontext_t where no switch of our own is written
#endif
};

}  // namespace sched
