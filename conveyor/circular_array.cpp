#include "circular_array.h"

#include "program.h"

namespace {

// A monitor without its mutex or a condition variable cannot keep its
// promises, so a failed initialisation ends the process at once, reported
// in the perror form, with -1 (255), as the programs end on every failure.
// The pthread calls return their error instead of setting errno.
void check(int e, const char* what)
{
    if (e != 0)
        fail(what, e);
}

}  // namespace

CircularArray::CircularArray(int n)
{
    const int capacity = n < 1 ? 1 : n;
    buffer = new int[capacity];
    size = capacity;
    out = 0;
    in = 0;
    stopped = 0;
    count = 0;
    check(pthread_mutex_init(&mutex, nullptr), "Could not initialise mutex");
    check(pthread_cond_init(&canInsert, nullptr), "Could not initialise condition variable");
    check(pthread_cond_init(&canExtract, nullptr), "Could not initialise condition variable");
    check(pthread_cond_init(&drained, nullptr), "Could not initialise condition variable");
}

CircularArray::~CircularArray()
{
    pthread_cond_destroy(&drained);
    pthread_cond_destroy(&canExtract);
    pthread_cond_destroy(&canInsert);
    pthread_mutex_destroy(&mutex);
    delete[] buffer;
}

void CircularArray::insert(int value)
{
    pthread_mutex_lock(&mutex);
    // A loop, not an if: start() wakes every producer, and a wake-up can be
    // spurious, so each one finds out again whether there is room for it.
    while (count == size || stopped != 0)
        pthread_cond_wait(&canInsert, &mutex);
    buffer[in] = value;
    in = (in + 1) % size;
    count++;
    pthread_cond_signal(&canExtract);
    pthread_mutex_unlock(&mutex);
}

void CircularArray::extract(int& value)
{
    pthread_mutex_lock(&mutex);
    // The stop flag plays no part here: consumers drain a stopped buffer.
    while (count == 0)
        pthread_cond_wait(&canExtract, &mutex);
    value = buffer[out];
    out = (out + 1) % size;
    count--;
    if (stopped == 1 && count == 0) {
        // The last item of a stopped buffer is gone: every start() waiting
        // for the drain may now let the producers go. Broadcast, not signal:
        // several threads may wait in start(), and each must return.
        pthread_cond_broadcast(&drained);
    } else if (stopped == 0) {
        pthread_cond_signal(&canInsert);
    }
    // A stopped buffer that still holds items wakes nobody: no producer may
    // enter it, and start() must wait for the rest.
    pthread_mutex_unlock(&mutex);
}

void CircularArray::stop()
{
    // Nothing is signalled: producers already waiting stay waiting, and the
    // others find the flag at their next insert.
    pthread_mutex_lock(&mutex);
    stopped = 1;
    pthread_mutex_unlock(&mutex);
}

void CircularArray::start()
{
    pthread_mutex_lock(&mutex);
    while (stopped == 1 && count > 0)
        pthread_cond_wait(&drained, &mutex);
    stopped = 0;
    // Broadcast, not signal: every producer held by the stop must test its
    // condition again; a signal would leave all but one waiting for ever.
    pthread_cond_broadcast(&canInsert);
    pthread_mutex_unlock(&mutex);
}
