// server: gathers one arrival from each of four clients on /server.mq, then
// sends four releases on /client.mq, one for each waiting client.
#include "barrier.h"
#include "program.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

class ServerData {
public:
    explicit ServerData(int n);
    ~ServerData();
    ServerData(const ServerData&) = delete;
    ServerData& operator=(const ServerData&) = delete;
    ServerData(ServerData&&) = delete;
    ServerData& operator=(ServerData&&) = delete;

    void body();

private:
    mqd_t server_q;  // /server.mq, read-only
    mqd_t client_q;  // /client.mq, write-only
    std::int32_t nthreads;
};

ServerData::ServerData(int n)
{
    nthreads = n;
    mq_attr attr = queue_attributes();
    server_q = mq_open(server_queue_name, O_RDONLY | O_CREAT, queue_mode, &attr);
    if (server_q == static_cast<mqd_t>(-1))
        fail("Could not create server message queue");
    client_q = mq_open(client_queue_name, O_WRONLY | O_CREAT, queue_mode, &attr);
    if (client_q == static_cast<mqd_t>(-1))
        fail("Could not create client message queue");
}

// Not reached on a failure: fail() ends the process, which closes the
// descriptors itself. The queues stay in the system either way.
ServerData::~ServerData()
{
    mq_close(server_q);
    mq_close(client_q);
}

void ServerData::body()
{
    char token[token_size];
    unsigned int priority = 0;
    // Gather: each receive waits until a client has arrived. Arrivals come
    // out highest priority first, so the count says nothing of who sent them.
    for (int i = 0; i < nthreads; i++) {
        // Zeroed before every receive: an arrival shorter than a token, which
        // any program with access to the queue may send, fills only its own
        // bytes, and the releases must carry neither what the stack held nor
        // the bytes of an earlier, longer arrival.
        std::memset(token, 0, sizeof token);
        if (mq_receive(server_q, token, token_size, &priority) == -1)
            fail("Error in receive");
        note_write(std::printf("message received from thread %d\n", i));
    }
    // Release: one message for each client waiting on /client.mq, carrying
    // the bytes and priority of the last arrival. A queue made here has room
    // for all of them, so these sends do not wait.
    for (int j = 0; j < nthreads; j++) {
        if (mq_send(client_q, token, token_size, priority) == -1)
            fail("Error in send");
        note_write(std::printf("message sent to the %d-th thread\n", j));
    }
}

int main()
{
    line_buffered_output();

    ServerData data(barrier_parties);
    data.body();
    return finish();
}
