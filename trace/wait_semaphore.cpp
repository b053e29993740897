// A semaphore's waits: every post by another thread during a wait could
// have ended it; a wait too short to have slept took a token already there;
// a timed wait that returned its timeout took none.
#include "wait_kinds.h"

#include <algorithm>

namespace trace::rules {

void match_semaphore(const Object& o, const Objects& /*all*/, std::vector<Wait>& found)
{
    for (const Use& u : o.waits) {
        Wait w = wait_of(u, o.name, u.thread->name + " waits on " + o.name);
        if (w.timed_out) {
            if (length(*u.call) >= sleep_floor)
                found.push_back(std::move(w));
            continue;
        }
        std::vector<Release> posts = during(w, o.releases);
        if (w.ended && (length(*u.call) < sleep_floor || posts.empty())) {
            // It took a token already there. Which post left it is known
            // only when one post was ever made before it and no wait
            // took one: tokens carry no name.
            w.passed = true;
            w.claim = Claim::passed;
            std::vector<const Use*> before;
            for (const Use& p : o.releases) {
                if (p.call->begin < w.begin)
                    before.push_back(&p);
            }
            const bool taken = std::any_of(o.waits.begin(), o.waits.end(), [&](const Use& x) {
                return x.call != u.call && !x.timed_out && x.call->end < w.begin;
            });
            if (before.size() == 1 && !taken)
                w.earlier = release_of(*before.front());
        } else if (w.ended) {
            decide(w, std::move(posts));
        }
        found.push_back(std::move(w));
    }
}

}  // namespace trace::rules
