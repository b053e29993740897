// Deadlines for runs whose threads could deadlock. A Deadline ends the
// program with a failure if the scope it guards has not finished by the
// deadline. For runs whose threads could deadlock: a deadlocked thread
// can be neither joined nor left behind, so the whole program must go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace runner {

// Tries done() every few milliseconds until it holds or the deadline passes;
// true if it held. For states nothing announces: a call on another thread
// that has returned, a queue that another process makes.
template <typename Done>
bool poll_until(Done done, std::chrono::steady_clock::time_point deadline,
                std::chrono::milliseconds interval = std::chrono::milliseconds(2))
{
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

class Deadline {
public:
    // `state`, when given, is asked on the deadline's own thread once the
    // deadline has passed, and says how far the guarded scope got: which of
    // its waits never ended.
    Deadline(std::chrono::seconds limit, std::string what,
             std::function<std::string()> state = nullptr)
        : thread_([this, limit, what = std::move(what), state = std::move(state)] {
              std::unique_lock lock(mutex_);
              if (!finished_.wait_for(lock, limit, [this] { return done_; })) {
                  const std::string got = state ? " (" + state() + ")" : "";
                  std::fprintf(stderr, "%s: no end after %lld s: deadlock%s\n", what.c_str(),
                               static_cast<long long>(limit.count()), got.c_str());
                  std::_Exit(1);
              }
          })
    {
    }
    ~Deadline()
    {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        finished_.notify_all();
        thread_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    Deadline(Deadline&&) = delete;
    Deadline& operator=(Deadline&&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace runner
