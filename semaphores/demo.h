// What baton and tandem share beyond what every program shares (program.h):
// the semaphores main initialises before either thread starts, and how main
// starts the two threads and joins them. Included by baton.cpp and tandem.cpp.
#pragma once

#include "program.h"

#include <pthread.h>
#include <semaphore.h>

// Initialises a semaphore private to the process at 0, or ends the program:
// a thread waiting on a semaphore that never was could pass or hang.
inline void init_semaphore(sem_t& s)
{
    if (sem_init(&s, 0, 0) != 0)
        fail("Could not initialise semaphore");
}

// Waits until thread t has ended, or ends the program: a join that failed
// would let the run end while the thread may still print. Like
// pthread_create, pthread_join returns its error.
inline void join_thread(pthread_t t)
{
    if (const int e = pthread_join(t, nullptr); e != 0)
        fail("Could not join thread", e);
}

// The rest of main once the semaphores are set: starts thread A and then
// thread B, joins A and then B, and gives the status of the run.
inline int run_threads(void* (*thread_a)(void*), void* (*thread_b)(void*))
{
    pthread_t a;
    pthread_t b;
    start_thread(a, thread_a);
    start_thread(b, thread_b);
    join_thread(a);
    join_thread(b);
    return finish();
}
