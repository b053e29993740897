#include "fail.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace bench {

namespace {

// Read by the signal handler, so kept where it may read them: a fixed
// buffer and a lock-free pid. The path is written only while no signal is
// caught yet or between passes, from the main thread.
char temporary[4096] = "";
std::atomic<pid_t> child{0};

void on_signal(int signal)
{
    const pid_t c = child.load();
    if (c > 0) {
        kill(c, signal);
        waitpid(c, nullptr, 0);
    }
    if (temporary[0] != '\0')
        unlink(temporary);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

}  // namespace

void fail(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(nullptr);
    if (temporary[0] != '\0')
        unlink(temporary);
    std::_Exit(1);
}

void fail(const char* what, int e)
{
    fail(std::string(what) + ": " + std::generic_category().message(e));
}

void remove_at_end(const std::string& path)
{
    if (path.size() >= sizeof temporary)
        fail("a path too long to remove on a signal: " + path);
    // Written with the signals held off, so the handler never reads half a path.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::memcpy(temporary, path.c_str(), path.size() + 1);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void set_running_child(pid_t pid)
{
    child.store(pid);
}

void catch_signals()
{
    struct sigaction a {};
    a.sa_handler = on_signal;
    sigemptyset(&a.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigaction(s, &a, nullptr) != 0)
            fail("sigaction", errno);
    }
}

}  // namespace bench
