// standard: the C++ standard library's own ways to wait, each made to block
// for about 20 ms, in turn: std::latch, std::condition_variable (wait with
// a predicate, and wait_for timing out), std::counting_semaphore,
// std::binary_semaphore released by a lambda's thread,
// std::condition_variable_any, std::barrier, std::mutex and
// std::thread::join. The traced tests record it to see that each is a wait
// of the trace, and that the threads take the names of what the program
// gave std::thread.
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <latch>
#include <mutex>
#include <semaphore>
#include <thread>

namespace {

std::mutex mutex;
std::condition_variable ready_changed;  // main notifies the worker
bool ready = false;                     // guarded by mutex
std::mutex any_mutex;
std::condition_variable_any any_changed;  // main notifies the worker
bool any_ready = false;                   // guarded by any_mutex
std::counting_semaphore<2> slots(0);
std::binary_semaphore turn(0);
std::latch started(1);
std::barrier<> meeting(2);

void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void worker()
{
    pause_ms(20);
    started.count_down();
    {
        std::unique_lock<std::mutex> held(mutex);
        ready_changed.wait(held, [] { return ready; });
    }
    slots.acquire();
    turn.acquire();
    {
        std::unique_lock<std::mutex> held(any_mutex);
        any_changed.wait(held, [] { return any_ready; });
    }
    meeting.arrive_and_wait();
    {
        // Main waits for the mutex meanwhile.
        const std::lock_guard<std::mutex> held(mutex);
        pause_ms(20);
    }
    pause_ms(20);
}

}  // namespace

int main()
{
    std::thread w(worker);
    started.wait();
    pause_ms(20);
    {
        const std::lock_guard<std::mutex> held(mutex);
        ready = true;
    }
    ready_changed.notify_one();
    pause_ms(20);
    slots.release();
    std::thread releaser([] {
        pause_ms(20);
        turn.release();
    });
    releaser.join();
    pause_ms(20);
    {
        const std::lock_guard<std::mutex> held(any_mutex);
        any_ready = true;
    }
    any_changed.notify_all();
    pause_ms(20);
    meeting.arrive_and_wait();
    pause_ms(5);
    {
        std::unique_lock<std::mutex> held(mutex);
        ready_changed.wait_for(held, std::chrono::milliseconds(30), [] { return !ready; });
    }
    w.join();
    std::puts("done");
    return 0;
}
