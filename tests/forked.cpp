// forked: a parent and the child it forks take turns through two
// semaphores shared between them in memory both map, each waiting for the
// other's post, then the parent waits for the child's end with waitpid, and
// for a second child's with wait. The traced tests record it to see that
// every process is in the trace, and that a wait on a shared semaphore is
// ended by a post from the other process.
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

// In memory shared with the children: at one address in each process.
struct Turns {
    sem_t to_parent;  // posted by the child
    sem_t to_child;   // posted by the parent
};

void pause_ms(long ms)
{
    const timespec t{0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

void child(Turns* turns)
{
    for (int i = 0; i < 3; i++) {
        pause_ms(20);
        sem_post(&turns->to_parent);
        sem_wait(&turns->to_child);
    }
    pause_ms(20);
}

}  // namespace

int main()
{
    void* shared =
        mmap(nullptr, sizeof(Turns), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    auto* turns = static_cast<Turns*>(shared);
    sem_init(&turns->to_parent, 1, 0);
    sem_init(&turns->to_child, 1, 0);
    const pid_t first = fork();
    if (first < 0) {
        std::perror("fork");
        return 1;
    }
    if (first == 0) {
        child(turns);
        _exit(0);
    }
    for (int i = 0; i < 3; i++) {
        sem_wait(&turns->to_parent);
        pause_ms(20);
        sem_post(&turns->to_child);
    }
    int status = 0;
    waitpid(first, &status, 0);
    const pid_t second = fork();
    if (second == 0) {
        pause_ms(20);
        _exit(0);
    }
    wait(&status);
    std::puts("both children ended");
    return 0;
}
