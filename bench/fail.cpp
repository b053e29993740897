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

// Read by the signal handler, so kept where it may read them: fixed
// buffers and a lock-free pid. The paths are written with the signals held
// off (see paths_held).
char temporaries[4][4096] = {};
std::atomic<pid_t> child{0};

void remove_temporaries()
{
    for (const char* t : temporaries) {
        if (t[0] != '\0')
            unlink(t);
    }
}

// Runs `change` with every signal held off in the calling thread, so that
// its handler never reads half a path.
template <typename Change>
void paths_held(Change change)
{
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    change();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void on_signal(int signal)
{
    const pid_t c = child.load();
    if (c > 0) {
        kill(c, signal);
        waitpid(c, nullptr, 0);
    }
    remove_temporaries();
    ::signal(signal, SIG_DFL);
    raise(signal);
}

}  // namespace

void fail(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(nullptr);
    remove_temporaries();
    std::_Exit(1);
}

void fail(const char* what, int e)
{
    fail(std::string(what) + ": " + std::generic_category().message(e));
}

void remove_at_end(const std::string& path)
{
    if (path.size() >= sizeof temporaries[0])
        fail("a path too long to remove on a signal: " + path);
    bool placed = false;
    paths_held([&] {
        for (char* t : temporaries) {
            if (!placed && t[0] == '\0') {
                std::memcpy(t, path.c_str(), path.size() + 1);
                placed = true;
            }
        }
    });
    if (!placed)
        fail("more files written at once than can be removed on a signal: " + path);
}

void keep_at_end(const std::string& path)
{
    paths_held([&] {
        for (char* t : temporaries) {
            if (path == t)
                t[0] = '\0';
        }
    });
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
