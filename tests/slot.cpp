// slot global|heap: a one-item slot kept as a monitor, with a producer that
// puts three items and a consumer that takes them, so that each of its
// objects is waited on: its lock (held by the main thread while the two
// start), notEmpty (the consumer comes first) and notFull (the consumer
// pauses after each take). The traced tests record it to see that a trace
// names the objects as the program does: in the global slot by its
// members' names, in one on the heap by their addresses.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The lock first: the slot and its lock begin at one address.
struct Slot {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t notEmpty = PTHREAD_COND_INITIALIZER;  // put() wakes take()
    pthread_cond_t notFull = PTHREAD_COND_INITIALIZER;   // take() wakes put()
    bool full = false;
};

Slot slot;

void pause_ms(long ms)
{
    const timespec t{0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

void put(Slot& s)
{
    pthread_mutex_lock(&s.lock);
    while (s.full)
        pthread_cond_wait(&s.notFull, &s.lock);
    s.full = true;
    pthread_cond_signal(&s.notEmpty);
    pthread_mutex_unlock(&s.lock);
}

void take(Slot& s)
{
    pthread_mutex_lock(&s.lock);
    while (!s.full)
        pthread_cond_wait(&s.notEmpty, &s.lock);
    s.full = false;
    pthread_cond_signal(&s.notFull);
    pthread_mutex_unlock(&s.lock);
}

// Comes second to an empty slot, and puts again while the consumer pauses.
void* producer(void* s)
{
    pause_ms(200);
    for (int i = 0; i < 3; i++)
        put(*static_cast<Slot*>(s));
    return nullptr;
}

void* consumer(void* s)
{
    for (int i = 0; i < 3; i++) {
        take(*static_cast<Slot*>(s));
        pause_ms(100);
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool heap = argc == 2 && std::strcmp(argv[1], "heap") == 0;
    if (argc != 2 || (!heap && std::strcmp(argv[1], "global") != 0)) {
        std::fprintf(stderr, "usage: %s global|heap\n", argv[0]);
        return 2;
    }
    Slot* s = heap ? new Slot : &slot;
    // Both threads find the lock taken until the main thread lets it go.
    pthread_mutex_lock(&s->lock);
    pthread_t threads[2];
    void* (*const routines[2])(void*) = {consumer, producer};
    for (int i = 0; i < 2; i++) {
        if (const int error = pthread_create(&threads[i], nullptr, routines[i], s)) {
            errno = error;
            std::perror("pthread_create");
            return 255;
        }
    }
    pause_ms(100);
    pthread_mutex_unlock(&s->lock);
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
    if (heap)
        delete s;
    return 0;
}
