// A futex word's waits: libstdc++'s std::counting_semaphore and
// std::binary_semaphore, std::latch, std::barrier and std::atomic::wait
// spin a little, then wait on a word with the futex system call from code
// inlined into the program, and wake it with another.
#include "wait_kinds.h"

namespace trace::rules {

// A futex wait that returned at once found the word changed and did not
// sleep: no wait. One that slept was woken by a wake of the word by another
// thread during it, or timed out.
void match_futex(const Object& o, const Objects& /*all*/, std::vector<Wait>& found)
{
    for (const Use& u : o.waits) {
        Wait w = wait_of(u, o.name, u.in + " waits on " + o.name);
        if (w.ended && length(*u.call) < sleep_floor)
            continue;
        if (w.ended && !w.timed_out)
            decide(w, during(w, o.releases));
        found.push_back(std::move(w));
    }
}

}  // namespace trace::rules
