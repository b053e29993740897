// What baton and tandem share: how main starts the two threads, and how the
// narration that the threads print is checked at the end. Included by
// baton.cpp and tandem.cpp.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

// The errno of the first line that could not be written, or 0 while every
// line has gone out. Set by whichever thread met the failure.
inline std::atomic<int> output_error{0};

// Prints one line of the narration. A line that could not be written does
// not stop the threads: it is remembered, and the end of the run tells of it.
inline void say(const char* line)
{
    if (std::puts(line) == EOF) {
        int none = 0;
        output_error.compare_exchange_strong(none, errno);
    }
}

// Writes "what: <description of the error e>" to standard error, the perror
// form. perror itself would not do while a thread may be printing: it writes
// through a duplicate of standard error's descriptor, which takes the lowest
// free number, that of a closed standard output, and the thread's line would
// then go to standard error.
inline void report(const char* what, int e)
{
    std::fprintf(stderr, "%s: %s\n", what, std::generic_category().message(e).c_str());
}

// Reports the error e of the call named by what and ends the program with
// -1 (255). A thread started before may be printing or waiting: _Exit
// neither waits for it nor flushes under it. Line buffering has already put
// every finished line out.
[[noreturn]] inline void fail(const char* what, int e)
{
    report(what, e);
    std::_Exit(-1);
}

// Initialises a semaphore private to the process at 0, or ends the program:
// a thread waiting on a semaphore that never was could pass or hang.
inline void init_semaphore(sem_t& s)
{
    if (sem_init(&s, 0, 0) != 0)
        fail("Could not initialise semaphore", errno);
}

// Starts a thread running body, or ends the program: without it the other
// thread would wait for ever, or main would join a thread that never was.
// pthread_create returns its error instead of setting errno.
inline void start_thread(pthread_t& t, void* (*body)(void*))
{
    if (const int e = pthread_create(&t, nullptr, body, nullptr); e != 0)
        fail("Could not create thread", e);
}

// Waits until thread t has ended, or ends the program: a join that failed
// would let the run end while the thread may still print. Like
// pthread_create, pthread_join returns its error.
inline void join_thread(pthread_t t)
{
    if (const int e = pthread_join(t, nullptr); e != 0)
        fail("Could not join thread", e);
}

// The status of a run whose threads have both ended: 0, or -1 (255) with a
// report if a line could not be written.
inline int finish()
{
    if (const int e = output_error; e != 0) {
        report("Could not write standard output", e);
        return -1;
    }
    return 0;
}
