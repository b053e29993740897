// two_by_two MODE: two threads wait on one object and two others release it,
// in rounds, so that the waits overlap releases of both releasers. The
// traced tests record it to see what the trace claims about each wait.
//
//   two_by_two semaphore   sem_wait against sem_post
//   two_by_two condition   pthread_cond_wait against pthread_cond_signal
//   two_by_two queue       mq_receive against mq_send, on /two_by_two.mq
//                          (run it in a private IPC namespace)
//   two_by_two held        one thread left blocked in sem_wait when the
//                          program ends
#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int rounds = 20;
constexpr const char* queue_name = "/two_by_two.mq";

enum class Mode { semaphore, condition, queue, held };
Mode mode = Mode::semaphore;

sem_t tokens;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ready = PTHREAD_COND_INITIALIZER;
int count = 0;
mqd_t queue = -1;

void pause_ms(long ms)
{
    const timespec t{0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

void take()
{
    switch (mode) {
    case Mode::semaphore:
    case Mode::held:
        sem_wait(&tokens);
        break;
    case Mode::condition:
        pthread_mutex_lock(&lock);
        while (count == 0)
            pthread_cond_wait(&ready, &lock);
        count--;
        pthread_mutex_unlock(&lock);
        break;
    case Mode::queue: {
        char message[8];
        mq_receive(queue, message, sizeof message, nullptr);
        break;
    }
    }
}

void give()
{
    switch (mode) {
    case Mode::semaphore:
    case Mode::held:
        sem_post(&tokens);
        break;
    case Mode::condition:
        pthread_mutex_lock(&lock);
        count++;
        pthread_cond_signal(&ready);
        pthread_mutex_unlock(&lock);
        break;
    case Mode::queue:
        mq_send(queue, "token", 6, 0);
        break;
    }
}

// Each waiter takes as many as each releaser gives: all end.
void* waiter(void* /*unused*/)
{
    for (int i = 0; i < rounds; i++)
        take();
    return nullptr;
}

// Both releasers give at about the same moments, a few milliseconds apart.
void* releaser(void* /*unused*/)
{
    for (int i = 0; i < rounds; i++) {
        pause_ms(4);
        give();
    }
    return nullptr;
}

// Returns once it has marked its start, then waits for a token that never
// comes.
void announce() {}

void* held(void* /*unused*/)
{
    announce();
    sem_wait(&tokens);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* names[] = {"semaphore", "condition", "queue", "held"};
    int m = 0;
    while (argc == 2 && m < 4 && std::strcmp(argv[1], names[m]) != 0)
        m++;
    if (argc != 2 || m == 4) {
        std::fprintf(stderr, "usage: %s semaphore|condition|queue|held\n", argv[0]);
        return 2;
    }
    mode = static_cast<Mode>(m);
    sem_init(&tokens, 0, 0);
    if (mode == Mode::held) {
        pthread_t t;
        pthread_create(&t, nullptr, held, nullptr);
        pause_ms(300);
        std::exit(0);  // NOLINT(concurrency-mt-unsafe): the other thread only waits
    }
    if (mode == Mode::queue) {
        mq_attr attr{};
        attr.mq_maxmsg = 10;
        attr.mq_msgsize = 8;
        queue = mq_open(queue_name, O_CREAT | O_RDWR, 0600, &attr);
        if (queue == -1) {
            std::perror("mq_open");
            return 255;
        }
    }
    pthread_t threads[4];
    for (int i = 0; i < 2; i++)
        pthread_create(&threads[i], nullptr, waiter, nullptr);
    pause_ms(20);
    for (int i = 2; i < 4; i++)
        pthread_create(&threads[i], nullptr, releaser, nullptr);
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
    if (mode == Mode::queue) {
        mq_close(queue);
        mq_unlink(queue_name);
    }
    return 0;
}
