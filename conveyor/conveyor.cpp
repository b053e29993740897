// conveyor: four producers and two consumers pass ints through a five-slot
// CircularArray, and single keystrokes on standard input stop the producers
// ("s"), let them go again once the buffer has drained ("b"), or end the
// program ("q").
#include "circular_array.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace {

// Shared by all seven threads; it guards itself. It lives until the process
// ends: the program never returns from main, and it ends only through end(),
// which runs no destructors, so nothing tears ca down under the workers.
CircularArray ca(5);

// The errno of the first line of narration that could not be written, or 0
// while every line has gone out. Set by whichever thread met the failure.
std::atomic<int> output_error{0};

// Prints one line of the narration. A line that could not be written does
// not stop the program: it is remembered, and an end of input then ends the
// run as a failure.
void say(const char* line)
{
    if (std::puts(line) == EOF) {
        int none = 0;
        output_error.compare_exchange_strong(none, errno);
    }
}

// Writes "what: <description of the error e>" to standard error, the perror
// form. perror itself would not do while workers may be printing: it writes
// through a duplicate of standard error's descriptor, which takes the lowest
// free number, that of a closed standard output, and a worker's line would
// then go to standard error.
void report(const char* what, int e)
{
    std::fprintf(stderr, "%s: %s\n", what, std::generic_category().message(e).c_str());
}

// Ends the process at once with status, whatever the workers are doing.
// It takes no lock of standard output: a worker may hold the stream's lock
// while its write waits for ever on an output that nobody reads, and the end
// must not wait for it. Nothing is left to flush: the stream is line
// buffered, so each line leaves in the one write that ends its puts, and a
// pipe takes a line this short whole or not at all, so a write still in
// progress is lost whole, never torn. _Exit ends every thread without the C
// library's exit-time flush, which would wait for that same lock.
[[noreturn]] void end(int status)
{
    if (const int e = output_error; status == 0 && e != 0) {
        report("Could not write standard output", e);
        status = -1;
    }
    std::_Exit(status);
}

// Starts a thread running body, or ends the program: a worker missing would
// leave the demonstration wrong without a word. pthread_create returns its
// error instead of setting errno.
void start_thread(pthread_t& t, void* (*body)(void*))
{
    if (const int e = pthread_create(&t, nullptr, body, nullptr); e != 0) {
        report("Could not create thread", e);
        end(-1);  // without waiting for the workers already started
    }
}

void* producer(void* /*unused*/)
{
    int counter = 0;
    for (;;) {
        say("PROD: inserting!");
        ca.insert(counter);  // waits here while the buffer is full or stopped
        counter++;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}

void* consumer(void* /*unused*/)
{
    for (;;) {
        say("CONS: extracting!");
        int value = 0;
        ca.extract(value);  // waits here while the buffer is empty
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}

}  // namespace

int main()
{
    // Line buffering: each line is written whole by the call that prints it,
    // also when standard output is a pipe or a file, so the narration shows
    // the timing as it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    say("Press 's' for fermo, 'b' for start, 'q' to exit");

    pthread_t producers[4];
    pthread_t consumers[2];
    for (pthread_t& t : producers)
        start_thread(t, producer);
    for (pthread_t& t : consumers)
        start_thread(t, consumer);

    for (;;) {
        const int c = std::getchar();
        switch (c) {
        case EOF:
            // A read that failed (standard input a directory, or open for
            // writing only) is no end of input: nothing more can come, but
            // the run did not go as asked.
            if (std::ferror(stdin)) {
                report("Error in read", errno);
                end(-1);
            }
            end(0);  // the end of input
        case 's':
            say("fermo command! ");
            ca.stop();
            break;
        case 'b':
            say("Start command! ");
            // Blocks until the consumers have drained a stopped buffer;
            // keystrokes typed meanwhile wait in standard input.
            ca.start();
            say("Start command completed! ");
            break;
        case 'q':
            end(-1);
        default:
            break;
        }
    }
}
