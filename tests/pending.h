// A call run on a thread of its own, so that a test can check that it is
// still blocked, release it, and then check, with a deadline, that it has
// returned.
#pragma once

#include "deadline.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

class Pending {
public:
    explicit Pending(std::function<void()> call)
        : thread_([this, call = std::move(call)] {
              call();
              done_.store(true);
          })
    {
    }

    // A call still blocked at the end of a test cannot be joined and must not
    // outlive the objects it uses: fail the whole test program at once.
    ~Pending()
    {
        if (!returns_within(std::chrono::seconds(10))) {
            std::fputs("a blocked call never returned; giving up\n", stderr);
            std::_Exit(1);
        }
        thread_.join();
    }

    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    Pending(Pending&&) = delete;
    Pending& operator=(Pending&&) = delete;

    bool done() const { return done_.load(); }

    // Waits until the call has returned, at most for the given time.
    bool returns_within(std::chrono::milliseconds limit) const
    {
        return runner::poll_until([this] { return done(); },
                                  std::chrono::steady_clock::now() + limit,
                                  std::chrono::milliseconds(1));
    }

    // True if the call is still blocked after the given time. Only a lower
    // bound on blocking can be seen from outside; the tests then release the
    // call and check that it passes.
    bool still_blocked_after(std::chrono::milliseconds time) const { return !returns_within(time); }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};
