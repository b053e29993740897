// unread: a thread blocks 50 ms reading a pipe until the main thread writes
// to it: a wait in a call the trace does not read (it reads the C
// library's and the C++ library's synchronisation, not a pipe's). The traced
// tests record it to see that the trace says so, and trace_program ends
// with a failure.
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace {

int pipe_ends[2] = {-1, -1};

void* reader(void* /*unused*/)
{
    pollfd p{pipe_ends[0], POLLIN, 0};
    poll(&p, 1, -1);
    char byte = 0;
    return read(pipe_ends[0], &byte, 1) == 1 ? nullptr : &pipe_ends;
}

}  // namespace

int main()
{
    if (pipe(pipe_ends) != 0)
        return 1;
    pthread_t t;
    pthread_create(&t, nullptr, reader, nullptr);
    const timespec pause{0, 50000000L};
    nanosleep(&pause, nullptr);
    const char byte = 'x';
    if (write(pipe_ends[1], &byte, 1) != 1)
        return 1;
    void* result = nullptr;
    pthread_join(t, &result);
    return result == nullptr ? 0 : 1;
}
