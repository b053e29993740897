// broadcast: three waiters of one condition variable, woken together by a
// broadcast in each of ten rounds, so that each takes the mutex back from
// another: from its unlock, or from the unlock inside its next
// pthread_cond_wait. The traced tests record it to see that a waiter's
// lock names no single release where a condition wait also released the
// mutex.
#include <pthread.h>
#include <time.h>

namespace {

constexpr int rounds = 10;
constexpr int waiters = 3;

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t go = PTHREAD_COND_INITIALIZER;  // the broadcaster wakes every waiter
int round_number = 0;                          // guarded by lock

void pause_ms(long ms)
{
    const timespec t{0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

// Waits for each round in turn; the work under the lock makes the others
// wait for it.
void* waiter(void* /*unused*/)
{
    for (int seen = 0; seen < rounds;) {
        pthread_mutex_lock(&lock);
        while (round_number == seen)
            pthread_cond_wait(&go, &lock);
        seen = round_number;
        pause_ms(2);
        pthread_mutex_unlock(&lock);
    }
    return nullptr;
}

}  // namespace

int main()
{
    pthread_t threads[waiters];
    for (pthread_t& t : threads)
        pthread_create(&t, nullptr, waiter, nullptr);
    for (int i = 0; i < rounds; i++) {
        pause_ms(20);
        pthread_mutex_lock(&lock);
        round_number++;
        pthread_cond_broadcast(&go);
        pthread_mutex_unlock(&lock);
    }
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
    return 0;
}
