// Preloaded into a program under test: the n-th pthread_create, n taken from
// FAIL_THREAD, fails with EAGAIN and starts nothing, as it would under a
// process limit. Every other call starts its thread as usual.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" int pthread_create(pthread_t* newthread, const pthread_attr_t* attr,
                              void* (*start_routine)(void*), void* arg)
{
    using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
    static const char* const n = std::getenv("FAIL_THREAD");
    static std::atomic<long> calls{0};

    if (n != nullptr && ++calls == std::strtol(n, nullptr, 10))
        return EAGAIN;
    return real(newthread, attr, start_routine, arg);
}
