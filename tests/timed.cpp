// timed: each timed wait of the C library twice, once timing out after
// 30 ms and once ended early, 20 ms into a wait of up to 2 s, by a second
// thread: pthread_cond_timedwait, sem_timedwait, and mq_timedreceive and
// mq_timedsend on /timed.mq (run it in a private IPC namespace). The
// traced tests record it to see that a timeout is said as one and an early
// end names what ended it.
#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr const char* queue_name = "/timed.mq";
constexpr long times_out = 30;  // ms
constexpr long ended = 2000;    // ms: the helper ends it long before

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ready = PTHREAD_COND_INITIALIZER;  // the helper signals it
bool given = false;                               // guarded by lock
sem_t token;                                      // the helper posts it
mqd_t queue = -1;
// Posted by main before each wait that the helper ends, 20 ms later.
sem_t cue;

timespec in_ms(long ms)
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_nsec += ms * 1000000L;
    t.tv_sec += t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

void pause_ms(long ms)
{
    const timespec t{0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

void report(const char* what, int error)
{
    std::printf("%s: %s\n", what,
                error == 0           ? "ended early"
                : error == ETIMEDOUT ? "timed out"
                                     : "failed");
}

void condition_wait(long ms)
{
    pthread_mutex_lock(&lock);
    const timespec until = in_ms(ms);
    int error = 0;
    while (!given && error == 0)
        error = pthread_cond_timedwait(&ready, &lock, &until);
    given = false;
    pthread_mutex_unlock(&lock);
    report("pthread_cond_timedwait", error);
}

void semaphore_wait(long ms)
{
    const timespec until = in_ms(ms);
    report("sem_timedwait", sem_timedwait(&token, &until) == 0 ? 0 : errno);
}

void receive(long ms)
{
    const timespec until = in_ms(ms);
    char message[8];
    const auto got = mq_timedreceive(queue, message, sizeof message, nullptr, &until);
    report("mq_timedreceive", got >= 0 ? 0 : errno);
}

void send(long ms)
{
    const timespec until = in_ms(ms);
    report("mq_timedsend", mq_timedsend(queue, "full", 5, 0, &until) == 0 ? 0 : errno);
}

// Ends each of main's early waits in turn, 20 ms after its cue.
void* helper(void* /*unused*/)
{
    sem_wait(&cue);
    pause_ms(20);
    pthread_mutex_lock(&lock);
    given = true;
    pthread_cond_signal(&ready);
    pthread_mutex_unlock(&lock);
    sem_wait(&cue);
    pause_ms(20);
    sem_post(&token);
    sem_wait(&cue);
    pause_ms(20);
    mq_send(queue, "given", 6, 0);
    sem_wait(&cue);
    pause_ms(20);
    char message[8];
    mq_receive(queue, message, sizeof message, nullptr);
    return nullptr;
}

}  // namespace

int main()
{
    sem_init(&token, 0, 0);
    sem_init(&cue, 0, 0);
    mq_attr attr{};
    attr.mq_maxmsg = 1;  // one message fills it
    attr.mq_msgsize = 8;
    queue = mq_open(queue_name, O_CREAT | O_RDWR, 0600, &attr);
    if (queue == -1) {
        std::perror("mq_open");
        return 1;
    }
    pthread_t t;
    pthread_create(&t, nullptr, helper, nullptr);
    condition_wait(times_out);
    sem_post(&cue);
    condition_wait(ended);
    semaphore_wait(times_out);
    sem_post(&cue);
    semaphore_wait(ended);
    receive(times_out);
    sem_post(&cue);
    receive(ended);
    mq_send(queue, "full", 5, 0);
    send(times_out);
    sem_post(&cue);
    send(ended);
    pthread_join(t, nullptr);
    mq_close(queue);
    mq_unlink(queue_name);
    return 0;
}
