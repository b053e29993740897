// tandem: a two-way rendezvous. Neither thread may pass its synchronisation
// point before the other has reached its own. Each posts the semaphore on
// which the other waits, then waits on its own; posting first is what keeps
// the two from each waiting for the other for ever.
#include "demo.h"

#include <pthread.h>
#include <semaphore.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

sem_t sa;  // B's arrival: A waits on it, B posts it
sem_t sb;  // A's arrival: B waits on it, A posts it

void* thread_a(void* /*unused*/)
{
    std::this_thread::sleep_for(std::chrono::seconds(1));
    say("Thread A: before synchronization");
    sem_post(&sb);  // A has arrived; remembered until B waits
    sem_wait(&sa);  // held here until B has arrived
    say("Thread A: after synchronization");
    return nullptr;
}

void* thread_b(void* /*unused*/)
{
    say("Thread B: before synchronization");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sem_post(&sa);  // B has arrived
    sem_wait(&sb);  // held here until A has arrived
    say("Thread B: after synchronization");
    return nullptr;
}

}  // namespace

int main()
{
    line_buffered_output();

    init_semaphore(sa);
    init_semaphore(sb);
    return run_threads(thread_a, thread_b);
}
