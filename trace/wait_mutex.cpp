// A mutex's locks: a wait only where the lock slept and another thread
// unlocked the mutex during it.
#include "wait_kinds.h"

namespace trace::rules {

void match_mutex(const Object& o, const Objects& /*all*/, std::vector<Wait>& found)
{
    for (const Use& u : o.waits) {
        Wait w = wait_of(u, o.name, u.in + " waits on " + o.name);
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
