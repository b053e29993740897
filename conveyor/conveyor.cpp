// conveyor: four producers and two consumers pass ints through a five-slot
// CircularArray, and single keystrokes on standard input stop the producers
// ("s"), let them go again once the buffer has drained ("b"), or end the
// program ("q").
#include "circular_array.h"
#include "console.h"
#include "program.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Shared by all seven threads; it guards itself. It lives until the process
// ends: the program never returns from main, and it ends only through end(),
// which runs no destructors, so nothing tears ca down under the workers.
CircularArray ca(5);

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
    line_buffered_output();
    keys_one_at_a_time();

    say("Press 's' for fermo, 'b' for start, 'q' to exit");

    pthread_t producers[4];
    pthread_t consumers[2];
    for (pthread_t& t : producers)
        start_thread(t, producer);
    for (pthread_t& t : consumers)
        start_thread(t, consumer);

    for (;;) {
        int error = 0;
        const int c = next_key(error);
        switch (c) {
        case EOF:
            // A read that failed (standard input a directory, or open for
            // writing only) is no end of input: nothing more can come, but
            // the run did not go as asked.
            if (error != 0)
                fail("Error in read", error);
            end(0);  // the end of input
        case 's':
            console_say("fermo command! ");
            ca.stop();
            break;
        case 'b':
            console_say("Start command! ");
            // Blocks until the consumers have drained a stopped buffer;
            // keystrokes typed meanwhile wait in standard input.
            ca.start();
            console_say("Start command completed! ");
            break;
        case 'q':
            end(-1);
        default:
            break;
        }
    }
}
