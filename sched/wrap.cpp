// The calls a program makes, redirected here by the linker (-Wl,--wrap=NAME
// sends the program's calls of NAME to __wrap_NAME, and __real_NAME to the C
// library's; calls made inside the C library itself stay its own). On a
// thread of a schedule each becomes a step of the scheduler (scheduler.h); on
// any other thread, or with no schedule running, each passes through to the
// C library unchanged, so that everything else linked into the same program
// (the tour, the tests' own framework) works as before.
#include "scheduler.h"

#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

using sched::Kind;
using sched::Machine;
using sched::Op;

// The machine, if the caller is one of its threads.
Machine* scheduled()
{
    Machine* m = sched::active();
    return m != nullptr && m->running() != nullptr ? m : nullptr;
}

// Stops the calling thread at op: its site read from the frame pointers,
// from the wrapper's frame (frame, its __builtin_frame_address(0)) up.
long stop_at(Machine& m, Op op, void* frame)
{
    auto* fp = static_cast<std::uintptr_t*>(frame);
    const char* frames = static_cast<const char*>(frame) + 2 * sizeof(void*);
    for (int i = 0; i < sched::Site::depth && fp != nullptr; i++) {
        op.site.ret[i] = fp[1];
        // The caller's saved frame pointer, the next link of the chain.
        auto* up = reinterpret_cast<std::uintptr_t*>(fp[0]);  // NOLINT(performance-no-int-to-ptr)
        if (up <= fp)
            break;
        fp = up;
    }
    const long r = m.call(std::move(op), frames);
    if (const int e = m.running()->error; e != 0)
        errno = e;
    return r;
}

Op make(Kind kind, const void* object = nullptr)
{
    Op op;
    op.kind = kind;
    op.object = object;
    return op;
}

}  // namespace

void sched::await(const char* what, bool (*ready)())
{
    Machine* s = scheduled();
    if (s == nullptr)
        return;
    Op op = make(Kind::await);
    op.text = what;
    op.ready = ready;
    stop_at(*s, std::move(op), __builtin_frame_address(0));
}

// The names are the linker's.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" {

int __real_pthread_mutex_init(pthread_mutex_t*, const pthread_mutexattr_t*);
int __real_pthread_mutex_destroy(pthread_mutex_t*);
int __real_pthread_mutex_lock(pthread_mutex_t*);
int __real_pthread_mutex_unlock(pthread_mutex_t*);
int __real_pthread_cond_init(pthread_cond_t*, const pthread_condattr_t*);
int __real_pthread_cond_destroy(pthread_cond_t*);
int __real_pthread_cond_wait(pthread_cond_t*, pthread_mutex_t*);
int __real_pthread_cond_signal(pthread_cond_t*);
int __real_pthread_cond_broadcast(pthread_cond_t*);
int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int __real_pthread_join(pthread_t, void**);
int __real_sem_init(sem_t*, int, unsigned);
int __real_sem_destroy(sem_t*);
int __real_sem_wait(sem_t*);
int __real_sem_post(sem_t*);
int __real_puts(const char*);
int __real_nanosleep(const timespec*, timespec*);
unsigned __real_sleep(unsigned);
int __real_setvbuf(FILE*, char*, int, size_t);
mqd_t __real_mq_open(const char*, int, ...);
int __real_mq_close(mqd_t);
int __real_mq_send(mqd_t, const char*, size_t, unsigned);
ssize_t __real_mq_receive(mqd_t, char*, size_t, unsigned*);
[[noreturn]] void __real__Exit(int);

int __wrap_pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* a)
{
    if (Machine* s = sched::active()) {
        s->init_mutex(m);
        return 0;
    }
    return __real_pthread_mutex_init(m, a);
}

int __wrap_pthread_mutex_destroy(pthread_mutex_t* m)
{
    return sched::active() != nullptr ? 0 : __real_pthread_mutex_destroy(m);
}

int __wrap_pthread_mutex_lock(pthread_mutex_t* m)
{
    if (Machine* s = scheduled())
        return static_cast<int>(stop_at(*s, make(Kind::lock, m), __builtin_frame_address(0)));
    return __real_pthread_mutex_lock(m);
}

int __wrap_pthread_mutex_unlock(pthread_mutex_t* m)
{
    if (Machine* s = scheduled())
        return static_cast<int>(stop_at(*s, make(Kind::unlock, m), __builtin_frame_address(0)));
    return __real_pthread_mutex_unlock(m);
}

int __wrap_pthread_cond_init(pthread_cond_t* c, const pthread_condattr_t* a)
{
    if (Machine* s = sched::active()) {
        s->init_cond(c);
        return 0;
    }
    return __real_pthread_cond_init(c, a);
}

int __wrap_pthread_cond_destroy(pthread_cond_t* c)
{
    return sched::active() != nullptr ? 0 : __real_pthread_cond_destroy(c);
}

int __wrap_pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m)
{
    if (Machine* s = scheduled()) {
        Op op = make(Kind::wait, c);
        op.mutex = m;
        return static_cast<int>(stop_at(*s, std::move(op), __builtin_frame_address(0)));
    }
    return __real_pthread_cond_wait(c, m);
}

int __wrap_pthread_cond_signal(pthread_cond_t* c)
{
    if (Machine* s = scheduled())
        return static_cast<int>(stop_at(*s, make(Kind::signal, c), __builtin_frame_address(0)));
    return __real_pthread_cond_signal(c);
}

int __wrap_pthread_cond_broadcast(pthread_cond_t* c)
{
    if (Machine* s = scheduled())
        return static_cast<int>(stop_at(*s, make(Kind::broadcast, c), __builtin_frame_address(0)));
    return __real_pthread_cond_broadcast(c);
}

int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*routine)(void*), void* arg)
{
    if (Machine* s = scheduled()) {
        Op op = make(Kind::create);
        op.routine = routine;
        op.arg = arg;
        op.out = t;
        return static_cast<int>(stop_at(*s, std::move(op), __builtin_frame_address(0)));
    }
    return __real_pthread_create(t, a, routine, arg);
}

int __wrap_pthread_join(pthread_t t, void** value)
{
    if (Machine* s = scheduled()) {
        Op op = make(Kind::join);
        op.target = static_cast<int>(t);
        op.value_out = value;
        return static_cast<int>(stop_at(*s, std::move(op), __builtin_frame_address(0)));
    }
    return __real_pthread_join(t, value);
}

int __wrap_sem_init(sem_t* sem, int shared, unsigned value)
{
    if (Machine* s = sched::active()) {
        s->init_semaphore(sem, value);
        return 0;
    }
    return __real_sem_init(sem, shared, value);
}

int __wrap_sem_destroy(sem_t* sem)
{
    return sched::active() != nullptr ? 0 : __real_sem_destroy(sem);
}

int __wrap_sem_wait(sem_t* sem)
{
    if (Machine* s = scheduled())
        return static_cast<int>(stop_at(*s, make(Kind::sem_wait, sem), __builtin_frame_address(0)));
    return __real_sem_wait(sem);
}

int __wrap_sem_post(sem_t* sem)
{
    if (Machine* s = scheduled())
        return static_cast<int>(stop_at(*s, make(Kind::sem_post, sem), __builtin_frame_address(0)));
    return __real_sem_post(sem);
}

int __wrap_puts(const char* line)
{
    if (Machine* s = scheduled()) {
        Op op = make(Kind::print);
        op.text = line;
        op.text += '\n';
        stop_at(*s, std::move(op), __builtin_frame_address(0));
        return 1;
    }
    return __real_puts(line);
}

// printf and fprintf are not wrapped through __real_: without a schedule
// they go on as vprintf and vfprintf, which nothing redirects.
int __wrap_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Machine* s = scheduled();
    if (s == nullptr) {
        const int n = std::vprintf(format, args);
        va_end(args);
        return n;
    }
    char text[1024];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Op op = make(Kind::print);
    op.text = text;
    stop_at(*s, std::move(op), __builtin_frame_address(0));
    return n;
}

int __wrap_fprintf(FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Machine* s = scheduled();
    if (s == nullptr || (stream != stdout && stream != stderr)) {
        const int n = std::vfprintf(stream, format, args);
        va_end(args);
        return n;
    }
    char text[1024];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Op op = make(Kind::print);
    op.text = text;
    op.to_stderr = stream == stderr;
    stop_at(*s, std::move(op), __builtin_frame_address(0));
    return n;
}

// A line-buffered standard output is what the programs ask for; on a
// schedule their lines are the scheduler's, and its own stream is left as
// it is.
int __wrap_setvbuf(FILE* stream, char* buffer, int mode, size_t size)
{
    if (scheduled() != nullptr)
        return 0;
    return __real_setvbuf(stream, buffer, mode, size);
}

// A sleep takes no time on a schedule: it is a point where any other thread
// may go first, at no cost to the preemption bound.
int __wrap_nanosleep(const timespec* duration, timespec* rest)
{
    if (Machine* s = scheduled()) {
        stop_at(*s, make(Kind::sleep), __builtin_frame_address(0));
        return 0;
    }
    return __real_nanosleep(duration, rest);
}

unsigned __wrap_sleep(unsigned seconds)
{
    if (Machine* s = scheduled()) {
        stop_at(*s, make(Kind::sleep), __builtin_frame_address(0));
        return 0;
    }
    return __real_sleep(seconds);
}

mqd_t __wrap_mq_open(const char* name, int oflag, ...)
{
    mode_t mode = 0;
    mq_attr* attr = nullptr;
    if ((oflag & O_CREAT) != 0) {
        va_list args;
        va_start(args, oflag);
        mode = static_cast<mode_t>(va_arg(args, int));
        attr = va_arg(args, mq_attr*);
        va_end(args);
    }
    if (Machine* s = scheduled()) {
        Op op = make(Kind::mq_open);
        op.text = name;
        op.oflag = oflag;
        if ((oflag & O_CREAT) != 0 && attr != nullptr)
            op.attributes = sched::QueueAttributes{attr->mq_maxmsg, attr->mq_msgsize};
        return static_cast<mqd_t>(stop_at(*s, std::move(op), __builtin_frame_address(0)));
    }
    return __real_mq_open(name, oflag, mode, attr);
}

int __wrap_mq_close(mqd_t q)
{
    if (Machine* s = scheduled()) {
        Op op = make(Kind::mq_close);
        op.target = q;
        return static_cast<int>(stop_at(*s, std::move(op), __builtin_frame_address(0)));
    }
    return __real_mq_close(q);
}

int __wrap_mq_send(mqd_t q, const char* bytes, size_t length, unsigned priority)
{
    if (Machine* s = scheduled()) {
        Op op = make(Kind::mq_send);
        op.target = q;
        op.send_buffer = bytes;
        op.length = length;
        op.priority = priority;
        return static_cast<int>(stop_at(*s, std::move(op), __builtin_frame_address(0)));
    }
    return __real_mq_send(q, bytes, length, priority);
}

ssize_t __wrap_mq_receive(mqd_t q, char* buffer, size_t length, unsigned* priority)
{
    if (Machine* s = scheduled()) {
        Op op = make(Kind::mq_receive);
        op.target = q;
        op.receive_buffer = buffer;
        op.length = length;
        op.priority_out = priority;
        return stop_at(*s, std::move(op), __builtin_frame_address(0));
    }
    return __real_mq_receive(q, buffer, length, priority);
}

// A program's end on a schedule ends its process there, every thread of
// it, with the status; the schedule goes on with the others.
[[noreturn]] void __wrap__Exit(int status)
{
    if (Machine* s = scheduled())
        s->exit_process(status);
    __real__Exit(status);
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)
