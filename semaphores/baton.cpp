// baton: a one-way signal. Thread A may not pass its synchronisation point
// before thread B has reached its own: B posts the semaphore sa, on which A
// waits.
#include "demo.h"

#include <pthread.h>
#include <semaphore.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Counts B's posts not yet taken by A; 0 at the start, so A waits until B
// has posted. A post made before A waits is remembered, and A then passes
// without blocking.
sem_t sa;

void* thread_a(void* /*unused*/)
{
    say("Thread A: before synchronization");
    sem_wait(&sa);  // held here until B has printed its before-line
    say("Thread A: after synchronization");
    return nullptr;
}

void* thread_b(void* /*unused*/)
{
    std::this_thread::sleep_for(std::chrono::seconds(1));
    say("Thread B: before synchronization");
    sem_post(&sa);  // wakes A
    say("Thread B: after synchronization");
    return nullptr;
}

}  // namespace

int main()
{
    line_buffered_output();

    init_semaphore(sa);
    return run_threads(thread_a, thread_b);
}
