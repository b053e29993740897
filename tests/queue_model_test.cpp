// The scheduler's model of the message queues against the real ones: the
// same opens, sends and receives, made on both, must give the same results,
// the same errors and the same order. The real queues are opened without
// blocking, so that where the model says a call would wait, the real one
// says EAGAIN. Every test runs in a private IPC namespace of its own.
#include "private_ipc_test.h"
#include "queue_model.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using sched::QueueAttributes;
using sched::QueueModel;

constexpr int process = 0;

// One queue opened on both sides: the real descriptor (non-blocking) and
// the model's.
struct Both {
    mqd_t real = static_cast<mqd_t>(-1);
    int model = -1;
};

class QueueModelTest : public PrivateIpcTest {
protected:
    void TearDown() override
    {
        for (const char* n : {"/model.test", "/other.test"})
            mq_unlink(n);
    }

    // Opens name on both sides, and checks that both agree on whether it
    // could be opened, and why not.
    Both open(const char* name, int oflag, std::optional<QueueAttributes> a = std::nullopt)
    {
        Both b;
        mq_attr attr{};
        if (a) {
            attr.mq_maxmsg = a->max_messages;
            attr.mq_msgsize = a->message_size;
        }
        const mode_t mask = umask(0);
        b.real = mq_open(name, oflag | O_NONBLOCK, 0600, a ? &attr : nullptr);
        umask(mask);
        const int real_error = b.real == static_cast<mqd_t>(-1) ? errno : 0;
        int model_error = 0;
        b.model = model.open(process, name, oflag, (oflag & O_CREAT) != 0 ? a : std::nullopt,
                             model_error);
        EXPECT_EQ(b.model == -1 ? model_error : 0, real_error) << "open " << name;
        return b;
    }

    // A send on both: the model's "would wait" is the real queue's EAGAIN.
    void send(const Both& b, const std::string& bytes, unsigned priority)
    {
        const int r = mq_send(b.real, bytes.data(), bytes.size(), priority);
        const int real_error = r == -1 ? errno : 0;
        int model_error = 0;
        if (!model.send_ready(process, b.model, bytes.size())) {
            model_error = EAGAIN;
        } else if (model.send(process, b.model, bytes.data(), bytes.size(), priority,
                              model_error) == 0) {
            model_error = 0;
        }
        EXPECT_EQ(model_error, real_error) << "send '" << bytes << "' at " << priority;
    }

    // A receive on both: the same message, priority, or error.
    void receive(const Both& b, std::size_t length)
    {
        std::vector<char> real_buffer(length + 8, 0);
        std::vector<char> model_buffer(length + 8, 0);
        unsigned real_priority = 99;
        unsigned model_priority = 99;
        const ssize_t n = mq_receive(b.real, real_buffer.data(), length, &real_priority);
        const int real_error = n == -1 ? errno : 0;
        int model_error = 0;
        long m = -1;
        if (!model.receive_ready(process, b.model, length)) {
            model_error = EAGAIN;
        } else {
            m = model.receive(process, b.model, model_buffer.data(), length, &model_priority,
                              model_error);
        }
        ASSERT_EQ(model_error, real_error) << "receive into " << length << " bytes";
        if (n >= 0) {
            ASSERT_EQ(m, n);
            EXPECT_EQ(std::string(model_buffer.data(), static_cast<std::size_t>(m)),
                      std::string(real_buffer.data(), static_cast<std::size_t>(n)));
            EXPECT_EQ(model_priority, real_priority);
        }
    }

    void close(const Both& b)
    {
        mq_close(b.real);
        int e = 0;
        model.close(process, b.model, e);
    }

    QueueModel model;
};

// The barrier's own exchange, and sends and receives at random around a
// queue's limits: a full queue, an empty one, priorities, equal priorities,
// a message longer than the queue takes, a buffer shorter than it needs.
TEST_F(QueueModelTest, SendsAndReceivesComeOutInTheSameOrder)
{
    for (const long capacity : {1L, 2L, 5L}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        const Both b = open("/model.test", O_RDWR | O_CREAT, QueueAttributes{capacity, 4});
        std::mt19937 random(static_cast<unsigned>(capacity));
        const unsigned priorities[] = {0, 1, 5, 5, 9, 31};
        for (int i = 0; i < 400; i++) {
            if (random() % 2 == 0) {
                std::string bytes = std::to_string(1000 + i).substr(1);
                bytes.resize(1 + random() % 5, 'x');  // 5 bytes: too long
                send(b, bytes, priorities[random() % 6]);
            } else {
                receive(b, random() % 4 == 0 ? 3 : 4);  // 3: too short a buffer
            }
        }
        close(b);
        mq_unlink("/model.test");
        model.clear();
    }
}

// Opening: a queue that is not there, one made with O_EXCL twice, one left
// with its own attributes by whoever made it, a name without its slash;
// and each side's descriptor rights.
TEST_F(QueueModelTest, OpensAndRightsFailAlike)
{
    open("/model.test", O_RDONLY);  // ENOENT on both
    open("model.test", O_RDONLY | O_CREAT, QueueAttributes{5, 4});
    const Both maker = open("/model.test", O_WRONLY | O_CREAT | O_EXCL, QueueAttributes{2, 8});
    open("/model.test", O_WRONLY | O_CREAT | O_EXCL, QueueAttributes{2, 8});  // EEXIST
    open("/model.test", O_RDWR | O_CREAT, QueueAttributes{0, 4});  // exists: attr not looked at
    // Opened again with other attributes: the queue keeps its own (8 bytes,
    // room for 2), so a receive into 4 bytes fails, and the third send waits.
    const Both reader = open("/model.test", O_RDONLY | O_CREAT, QueueAttributes{5, 4});
    receive(reader, 4);
    send(maker, "12345678", 3);
    send(maker, "1", 3);
    send(maker, "2", 3);
    receive(reader, 8);
    // Rights: no send on a reading descriptor, no receive on a writing one.
    send(reader, "x", 1);
    receive(maker, 8);
    close(maker);
    close(reader);
    open("/other.test", O_RDWR | O_CREAT, QueueAttributes{0, 4});  // EINVAL
}

}  // namespace
