// pthread_barrier_wait: each arrival waits until the last one of its round
// arrives, which does not block.
#include "wait_kinds.h"

namespace trace::rules {

// Every call is an arrival and may be a wait: one that slept was released
// by one of the arrivals of other threads during it, the last of its round.
void match_barrier(const Object& o, const Objects& /*all*/, std::vector<Wait>& found)
{
    for (const Use& u : o.waits) {
        Wait w = wait_of(u, o.name, u.in + " waits on " + o.name);
        if (w.ended) {
            if (length(*u.call) < sleep_floor)
                continue;  // the last arrival of its round
            std::vector<Release> arrivals;
            for (const Use& x : o.waits) {
                if (x.thread->tid != w.tid && x.call->begin >= w.begin && x.call->begin <= w.end)
                    arrivals.push_back(release_of(x));
            }
            decide(w, arrivals);
        }
        found.push_back(std::move(w));
    }
}

}  // namespace trace::rules
