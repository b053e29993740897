#include "fiber.h"

#include "program.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace sched {

namespace {

// Big enough for the programs' frames compiled without optimisation and for
// the formatting of a printf; a page below it is left inaccessible, so that
// an overflow faults instead of writing over the next fiber.
constexpr std::size_t stack_size = std::size_t{256} * 1024;
constexpr std::size_t guard = 4096;

}  // namespace

#if defined(__x86_64__)
// The switch saves the callee-saved registers on the running stack, stores
// the stack pointer, loads the other's and restores its registers: the
// registers a call may clobber are dead across the call by the ABI.
asm(R"(
    .text
    .globl sched_fiber_switch
    .type sched_fiber_switch, @function
sched_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size sched_fiber_switch, .-sched_fiber_switch
    .section .note.GNU-stack,"",@progbits
    .text
)");
extern "C" void sched_fiber_switch(void** save, void* load);
#endif

Fiber::~Fiber()
{
    if (stack_ != nullptr)
        munmap(stack_ - guard, size_ + guard);
#if !defined(__x86_64__)
    delete static_cast<ucontext_t*>(context_);
#endif
}

void Fiber::reset(void (*entry)())
{
    if (stack_ == nullptr) {
        void* m = mmap(nullptr, stack_size + guard, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            fail("Could not map a fiber's stack");
        mprotect(m, guard, PROT_NONE);
        stack_ = static_cast<char*>(m) + guard;
        size_ = stack_size;
    }
#if defined(__x86_64__)
    // The first switch pops six registers (all zero) and returns into
    // entry, with the stack as a call would have left it: 8 below a
    // multiple of 16, a null return address on top.
    auto* top = reinterpret_cast<std::uintptr_t*>(stack_ + size_);
    top -= 2;
    top[1] = 0;
    top[0] = reinterpret_cast<std::uintptr_t>(entry);
    top -= 6;
    std::memset(top, 0, 6 * sizeof *top);
    sp_ = top;
#else
    if (context_ == nullptr)
        context_ = new ucontext_t;
    auto* c = static_cast<ucontext_t*>(context_);
    getcontext(c);
    c->uc_stack.ss_sp = stack_;
    c->uc_stack.ss_size = size_;
    c->uc_link = nullptr;
    makecontext(c, entry, 0);
#endif
}

void Fiber::switch_to(Fiber& from, Fiber& to)
{
#if defined(__x86_64__)
    sched_fiber_switch(&from.sp_, to.sp_);
#else
    if (from.context_ == nullptr)
        from.context_ = new ucontext_t;
    swapcontext(static_cast<ucontext_t*>(from.context_), static_cast<ucontext_t*>(to.context_));
#endif
}

}  // namespace sched
