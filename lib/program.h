// What the five programs share: how a line of narration goes out, how a
// failed call is reported and ends the program, and how a run ends whose
// narration could not all be written. Included by conveyor.cpp (and the
// CircularArray it links), server.cpp, client.cpp, baton.cpp and tandem.cpp;
// each program stays one source file of its own. The threads of conveyor,
// baton and tandem are started here too.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

// Makes standard output line buffered: each line is written whole, by the
// call that prints it, also when standard output is a pipe or a file, so
// the narration shows the timing as it happens and lines from different
// threads interleave whole. Called first thing in main.
inline void line_buffered_output()
{
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

// The errno of the first line of narration that could not be written, or 0
// while every line has gone out. Set by whichever thread met the failure.
inline std::atomic<int> output_error{0};

// Takes the result of a puts or printf to standard output. A line that could
// not be written does not stop the run: it is remembered, and the end of the
// run tells of it.
inline void note_write(int result)
{
    if (result < 0) {
        int none = 0;
        output_error.compare_exchange_strong(none, errno);
    }
}

// Prints one line of the narration.
inline void say(const char* line)
{
    note_write(std::puts(line));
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

// Reports the error e of the call named by what and ends the program at once
// with -1 (255). Another thread may be printing or waiting: _Exit neither
// waits for it nor flushes under it, and line buffering has already put every
// finished line out. For the calls that return their error (pthread_create,
// pthread_join, pthread_mutex_init, ...).
[[noreturn]] inline void fail(const char* what, int e)
{
    report(what, e);
    std::_Exit(-1);
}

// The same for the calls that set errno: used as
// if (q == (mqd_t)-1) fail("Could not open server queue").
[[noreturn]] inline void fail(const char* what)
{
    fail(what, errno);
}

// Starts a thread running body, or ends the program: a thread missing would
// leave the demonstration wrong without a word, or leave another thread
// waiting for it for ever. pthread_create returns its error instead of
// setting errno.
inline void start_thread(pthread_t& t, void* (*body)(void*))
{
    if (const int e = pthread_create(&t, nullptr, body, nullptr); e != 0)
        fail("Could not create thread", e);
}

// The status of a run that went through: 0, or -1 (255) with a report if a
// line of narration could not be written.
inline int finish()
{
    if (const int e = output_error; e != 0) {
        report("Could not write standard output", e);
        return -1;
    }
    return 0;
}
