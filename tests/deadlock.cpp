// deadlock: two threads take two mutexes in opposite orders, each holding
// its first while the other takes its own, so that neither gets its
// second: the classic deadlock, which never ends by itself. Each says when
// it holds its first. The traced tests end it at trace_program's deadline,
// or interrupt trace_program, and look for both blocked locks.
#include <pthread.h>
#include <time.h>

#include <cstdio>

namespace {

pthread_mutex_t first = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t second = PTHREAD_MUTEX_INITIALIZER;

void pause_ms(long ms)
{
    const timespec t{0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

void holds(const char* line)
{
    std::puts(line);
    std::fflush(stdout);
}

void* forwards(void* /*unused*/)
{
    pthread_mutex_lock(&first);
    holds("forwards holds first");
    pause_ms(50);
    pthread_mutex_lock(&second);
    pthread_mutex_unlock(&second);
    pthread_mutex_unlock(&first);
    return nullptr;
}

void* backwards(void* /*unused*/)
{
    pthread_mutex_lock(&second);
    holds("backwards holds second");
    pause_ms(50);
    pthread_mutex_lock(&first);
    pthread_mutex_unlock(&first);
    pthread_mutex_unlock(&second);
    return nullptr;
}

}  // namespace

int main()
{
    pthread_t a;
    pthread_t b;
    pthread_create(&a, nullptr, forwards, nullptr);
    pthread_create(&b, nullptr, backwards, nullptr);
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
    return 0;
}
