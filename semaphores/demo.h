// What baton and tandem share beyond what every program shares (program.h):
// the semaphores main initialises before either thread starts, and the joins
// that end the run. Included by baton.cpp and tandem.cpp.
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
