// client: one party to the barrier. It announces its arrival on /server.mq,
// waits on /client.mq until the server releases it, and ends.
#include "barrier.h"
#include "program.h"

#include <cstdio>

namespace {

mqd_t server_q;  // /server.mq, write-only
mqd_t client_q;  // /client.mq, read-only

// The queues must exist already: only the server creates them.
void init()
{
    server_q = mq_open(server_queue_name, O_WRONLY);
    if (server_q == static_cast<mqd_t>(-1))
        fail("Could not open server queue");
    client_q = mq_open(client_queue_name, O_RDONLY);
    if (client_q == static_cast<mqd_t>(-1))
        fail("Could not open client queue");
}

// One crossing of the barrier. A client that could not announce itself, or
// was never released, has not crossed it, and must not say it has.
void synch()
{
    char token[token_size] = {'a', 'r', 'r', 'v'};
    if (mq_send(server_q, token, token_size, arrival_priority) == -1)
        fail("Error in send");
    unsigned int priority = 0;
    // Waits here until the server has gathered every party and sent the
    // releases, or at once if a release is left over from an earlier run.
    if (mq_receive(client_q, token, token_size, &priority) == -1)
        fail("Error in receive");
}

void close()
{
    mq_close(server_q);
    mq_close(client_q);
}

}  // namespace

int main()
{
    line_buffered_output();

    init();
    note_write(std::puts("Before synchronizazion"));
    synch();
    note_write(std::puts("After synchronizazion"));
    close();
    return finish();
}
