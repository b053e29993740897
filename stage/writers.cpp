// Preloaded by the tour into conveyor, whose lines do not say which of its
// threads printed them: each line the program puts on standard output is
// told, as "TID TEXT" on a line of its own, to the file that TOUR_WRITERS
// names, so that the tour can draw each producer and each consumer in a
// lane of its own. The record is written while the thread holds the
// stream's lock, before the line itself, and the lock is held until the
// line is out: the records come in the order of the lines, and each is whole
// in the file before the tour can read its line. The program's own output,
// and when each line leaves, stay as they are.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

int told_to()
{
    static const int fd = [] {
        const char* path = std::getenv("TOUR_WRITERS");
        return path == nullptr ? -1 : open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    }();
    return fd;
}

}  // namespace

extern "C" int puts(const char* s)
{
    using Puts = int (*)(const char*);
    static const auto real = reinterpret_cast<Puts>(dlsym(RTLD_NEXT, "puts"));
    if (real == nullptr) {
        std::fprintf(stderr, "writers: no puts to call\n");
        std::_Exit(-1);
    }
    flockfile(stdout);
    if (const int fd = told_to(); fd >= 0) {
        char record[256];
        const int n = std::snprintf(record, sizeof record, "%d %s\n", gettid(), s);
        // A line too long for a record, or a record that cannot be
        // written, goes untold: the tour then draws that line as it would
        // without this preload.
        if (n > 0 && static_cast<std::size_t>(n) < sizeof record) {
            const ssize_t written = write(fd, record, static_cast<std::size_t>(n));
            static_cast<void>(written);
        }
    }
    const int result = real(s);
    funlockfile(stdout);
    return result;
}
