// Sleeps sixteen times a second, each time the way its argument names, for the
// test that checks that the random-sleep shim shortens every way of sleeping.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

int main(int argc, char** argv)
{
    const std::string_view way = argc > 1 ? argv[1] : "";
    for (int i = 0; i < 16; i++) {
        const timespec second{1, 0};
        if (way == "sleep_for") {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        } else if (way == "nanosleep") {
            nanosleep(&second, nullptr);
        } else if (way == "clock_nanosleep") {
            clock_nanosleep(CLOCK_MONOTONIC, 0, &second, nullptr);
        } else if (way == "clock_nanosleep_abs") {
            timespec t{};
            clock_gettime(CLOCK_MONOTONIC, &t);
            t.tv_sec += 1;
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
        } else if (way == "sleep") {
            sleep(1);  // NOLINT(concurrency-mt-unsafe): one thread
        } else if (way == "usleep") {
            usleep(999'999);
        } else if (way == "poll") {
            poll(nullptr, 0, 1000);
        } else {
            std::fprintf(stderr, "sleeper: no way of sleeping called '%s'\n", argv[1]);
            return 2;
        }
    }
    return 0;
}
