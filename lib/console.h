// conveyor's console: keys read one at a time from standard input, and the
// console's own lines written without letting a stalled standard output hold
// it, so that a "q" always ends the program. Included by conveyor.cpp alone;
// it is a header of its own so that the program reads as the monitor's story.
#pragma once

#include "program.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

// Ends the process at once with status, whatever the workers are doing.
// It takes no lock of standard output: a worker may hold the stream's lock
// while its write waits for ever on an output that nobody reads, and the end
// must not wait for it. Nothing is left to flush: the stream is line
// buffered, so each line leaves in the one write that ends its puts, and a
// pipe takes a line this short whole or not at all, so a write still in
// progress is lost whole, never torn. _Exit ends every thread without the C
// library's exit-time flush, which would wait for that same lock.
// A run that was to end well ends as finish() says.
[[noreturn]] inline void end(int status)
{
    std::_Exit(status == 0 ? finish() : status);
}

// Standard input fully buffered in one byte: each getchar reads one key
// from the descriptor, so that no key waits unseen in the stream's buffer
// while the console watches the descriptor for a "q" (console_say); and no
// getchar takes stdout's lock, as the C library's read of a line-buffered
// stdin (a terminal) or an unbuffered one does, to flush stdout first.
// Called first thing in main.
inline void keys_one_at_a_time()
{
    static char key_buffer[1];
    std::setvbuf(stdin, key_buffer, _IOFBF, sizeof key_buffer);
}

// Keys read while the console waited to print a line of its own, to be
// handled in order once it has; and how standard input ended meanwhile: -1
// while it has not, 0 at its end, or the errno of a failed read. Used by the
// console thread alone.
inline std::string typed_ahead;
inline int ended_ahead = -1;

// How long the console waits to print its own line before it takes the
// output for stalled and lets a "q" typed meanwhile end the program. A
// worker holds standard output for the microseconds of one write; only an
// output that nobody reads holds it for longer.
inline constexpr auto stalled = std::chrono::milliseconds(500);

// Reads one key from standard input: the key, or EOF with error 0 at the
// end of input, or EOF with error the errno of a failed read.
inline int read_key(int& error)
{
    const int c = std::getchar();
    error = c == EOF && std::ferror(stdin) ? errno : 0;
    return c;
}

// Reads one key that is waiting on standard input, for later: a "q" is kept
// too, and console_say decides when it ends the program.
inline void read_ahead()
{
    int error = 0;
    const int c = read_key(error);
    if (c != EOF) {
        typed_ahead.push_back(static_cast<char>(c));
    } else {
        ended_ahead = error;
    }
}

// Prints a line of the console's own ("fermo command! " and the start's two
// lines) as say does, but without letting standard output hold the console
// for ever. A worker whose write to an output that nobody reads waits for
// ever holds the stream's lock meanwhile, and a full output would hold the
// console's own write the same way; the console would then never read the
// "q" typed next. So the console writes only once it holds the lock and the
// output can take the line (poll: the kernel has room for it), and until
// then it watches standard input, keeping every key typed for later, in
// order. Once it has waited longer than a stalled output explains, a "q"
// among those keys ends the program as "q" always does; the keys before it
// are never handled, since nothing they would print can come out. Whenever
// the output flows, the line goes out as say would print it, at once.
inline void console_say(const char* line)
{
    const auto begun = std::chrono::steady_clock::now();
    for (;;) {
        const bool held = ftrylockfile(stdout) != 0;
        if (!held) {
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            // Writable, or an error that puts will meet at once.
            if (poll(&out, 1, 0) != 0) {
                say(line);
                funlockfile(stdout);
                return;
            }
            funlockfile(stdout);
        }
        if (std::chrono::steady_clock::now() - begun > stalled &&
            typed_ahead.find('q') != std::string::npos)
            end(-1);
        // Waits for a key, or for room in the output while no worker holds
        // the lock; a held lock cannot be watched, so then only briefly.
        pollfd watch[2] = {{ended_ahead < 0 ? STDIN_FILENO : -1, POLLIN, 0},
                           {held ? -1 : STDOUT_FILENO, POLLOUT, 0}};
        if (poll(watch, 2, held ? 2 : 100) > 0 && watch[0].revents != 0)
            read_ahead();
    }
}

// The next key to handle: a key kept while the console waited to print,
// else one read now. EOF at the end of input, with error 0, or after a
// failed read, with error its errno.
inline int next_key(int& error)
{
    if (!typed_ahead.empty()) {
        error = 0;
        const unsigned char c = typed_ahead.front();
        typed_ahead.erase(0, 1);
        return c;
    }
    if (ended_ahead >= 0) {
        error = ended_ahead;
        return EOF;
    }
    return read_key(error);
}
