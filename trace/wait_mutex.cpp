// A mutex's locks: a wait only where the lock slept and another thread
// released the mutex during it (an unlock, or a condition wait's unlock as
// it went to sleep); a timed lock that returned its timeout is a wait that
// no release ended.
#include "wait_kinds.h"

namespace trace::rules {

void match_mutex(const Object& o, const Objects& /*all*/, std::vector<Wait>& found)
{
    for (const Use& u : o.waits) {
        Wait w = wait_of(u, o.name, u.in + " waits on " + o.name);
        if (w.timed_out) {
            if (length(*u.call) >= sleep_floor)
                found.push_back(std::move(w));
            continue;
        }
        if (w.ended) {
            if (length(*u.call) < sleep_floor)
                continue;
            decide(w, during(w, o.releases));
            if (w.candidates.empty())
                continue;
        }
        found.push_back(std::move(w));
    }
}

}  // namespace trace::rules
