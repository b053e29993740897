// Preloaded into a program under test: the n-th call of one function fails
// the way the system lets it fail, and does nothing else. FAIL_CALL names
// the function and n, as "pthread_create:2"; every other call goes through
// as usual. The failures:
//   pthread_create      EAGAIN, as under a process limit; no thread starts
//   pthread_join        EINVAL; the thread is not joined
//   sem_init            -1 with errno EINVAL
//   pthread_mutex_init  ENOMEM
//   pthread_cond_init   ENOMEM
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Whether this call of the function named is the one to fail. Each function
// counts its own calls.
bool fails(const char* name, std::atomic<long>& calls)
{
    static const char* const wanted = std::getenv("FAIL_CALL");
    if (wanted == nullptr)
        return false;
    const char* colon = std::strchr(wanted, ':');
    const std::size_t length = std::strlen(name);
    if (colon == nullptr || static_cast<std::size_t>(colon - wanted) != length ||
        std::strncmp(wanted, name, length) != 0)
        return false;
    return ++calls == std::strtol(colon + 1, nullptr, 10);
}

template <typename Function>
Function real(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int pthread_create(pthread_t* newthread, const pthread_attr_t* attr,
                              void* (*start_routine)(void*), void* arg)
{
    using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Real next = real<Real>("pthread_create");
    static std::atomic<long> calls{0};
    if (fails("pthread_create", calls))
        return EAGAIN;
    return next(newthread, attr, start_routine, arg);
}

extern "C" int pthread_join(pthread_t th, void** thread_return)
{
    using Real = int (*)(pthread_t, void**);
    static const Real next = real<Real>("pthread_join");
    static std::atomic<long> calls{0};
    if (fails("pthread_join", calls))
        return EINVAL;
    return next(th, thread_return);
}

extern "C" int sem_init(sem_t* sem, int pshared, unsigned int value)
{
    using Real = int (*)(sem_t*, int, unsigned int);
    static const Real next = real<Real>("sem_init");
    static std::atomic<long> calls{0};
    if (fails("sem_init", calls)) {
        errno = EINVAL;
        return -1;
    }
    return next(sem, pshared, value);
}

extern "C" int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* mutexattr)
{
    using Real = int (*)(pthread_mutex_t*, const pthread_mutexattr_t*);
    static const Real next = real<Real>("pthread_mutex_init");
    static std::atomic<long> calls{0};
    if (fails("pthread_mutex_init", calls))
        return ENOMEM;
    return next(mutex, mutexattr);
}

extern "C" int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* cond_attr)
{
    using Real = int (*)(pthread_cond_t*, const pthread_condattr_t*);
    static const Real next = real<Real>("pthread_cond_init");
    static std::atomic<long> calls{0};
    if (fails("pthread_cond_init", calls))
        return ENOMEM;
    return next(cond, cond_attr);
}
