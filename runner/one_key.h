// A terminal read one key at a time: for as long as a OneKey lives, the
// terminal on its descriptor hands each key over as it is typed, without
// Enter, and does not echo it (the tour and the scheduler show each key
// themselves). Ctrl-C still interrupts. Nothing changes where the
// descriptor is no terminal, and on() says so.
#pragma once

#include <termios.h>
#include <unistd.h>

namespace runner {

class OneKey {
public:
    explicit OneKey(int fd) : fd_(fd)
    {
        if (isatty(fd_) != 1 || tcgetattr(fd_, &saved_) != 0)
            return;
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        on_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
    }
    ~OneKey()
    {
        if (on_)
            tcsetattr(fd_, TCSANOW, &saved_);
    }
    OneKey(const OneKey&) = delete;
    OneKey& operator=(const OneKey&) = delete;
    OneKey(OneKey&&) = delete;
    OneKey& operator=(OneKey&&) = delete;

    // Whether keys come one at a time: a terminal, set so.
    bool on() const { return on_; }

private:
    int fd_;
    termios saved_{};
    bool on_ = false;
};

}  // namespace runner
