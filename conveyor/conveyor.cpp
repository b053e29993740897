// conveyor: four producers and two consumers pass ints through a five-slot
// CircularArray, and single keystrokes on standard input stop the producers
// ("s"), let them go again once the buffer has drained ("b"), or end the
// program ("q").
#include "circular_array.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Shared by all seven threads; it guards itself. It lives until the process
// ends: the program never returns from main, and it ends only through end(),
// which runs no destructors, so nothing tears ca down under the workers.
CircularArray ca(5);

// Ends the process at once with status, whatever the workers are doing.
// Standard output is line buffered, so every line already printed is out;
// flushing under the stream's lock waits for a line in the middle of being
// written. _Exit then ends every thread without the C library's exit-time
// flush, which would race with workers still printing and could tear or
// repeat a line.
[[noreturn]] void end(int status)
{
    std::fflush(stdout);
    std::_Exit(status);
}

void* producer(void* /*unused*/)
{
    int counter = 0;
    for (;;) {
        std::puts("PROD: inserting!");
        ca.insert(counter);  // waits here while the buffer is full or stopped
        counter++;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}

void* consumer(void* /*unused*/)
{
    for (;;) {
        std::puts("CONS: extracting!");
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

    std::puts("Press 's' for fermo, 'b' for start, 'q' to exit");

    pthread_t producers[4];
    pthread_t consumers[2];
    for (pthread_t& t : producers)
        pthread_create(&t, nullptr, producer, nullptr);
    for (pthread_t& t : consumers)
        pthread_create(&t, nullptr, consumer, nullptr);

    for (;;) {
        const int c = std::getchar();
        switch (c) {
        case EOF:  // end of input or a read error: nothing more can come
            end(0);
        case 's':
            std::puts("fermo command! ");
            ca.stop();
            break;
        case 'b':
            std::puts("Start command! ");
            // Blocks until the consumers have drained a stopped buffer;
            // keystrokes typed meanwhile wait in standard input.
            ca.start();
            std::puts("Start command completed! ");
            break;
        case 'q':
            end(-1);
        default:
            break;
        }
    }
}
