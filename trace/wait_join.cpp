// pthread_join: ended by the end of one of the process's threads.
#include "wait_kinds.h"

namespace trace::rules {

// The releases of a join are the ends of the process's threads: their last
// records.
void match_join(const Object& o, const Objects& /*all*/, std::vector<Wait>& found)
{
    for (const Use& u : o.waits) {
        Wait w = wait_of(u, o.name, u.thread->name + " waits to join a thread");
        if (w.ended) {
            if (length(*u.call) < sleep_floor)
                continue;  // the thread had ended already
            // A thread's last record comes before its exit, by as much as
            // uftrace takes to let the thread go: one whose last record came
            // before the join may still have been ending. Each earlier join
            // of this thread took one of those; if they were more, any of
            // them may be the one this join waited for.
            std::size_t joined = 0;
            for (const Use& j : o.waits) {
                if (j.thread->tid == w.tid && j.call->ended && j.call->end < w.begin)
                    joined++;
            }
            std::size_t gone = 0;
            for (const Use& e : o.releases) {
                if (e.thread->tid != w.tid && e.thread->last < w.begin)
                    gone++;
            }
            std::vector<Release> ends;
            for (const Use& e : o.releases) {
                const bool before = e.thread->last < w.begin && gone > joined;
                if (e.thread->tid != w.tid && e.thread->last <= w.end &&
                    (before || e.thread->last >= w.begin)) {
                    ends.push_back(release_of(e, e.thread->last));
                    ends.back().call = "thread end";
                    // Its last wake-up comes as the kernel ends the thread.
                    ends.back().until = w.end;
                }
            }
            // No thread ended during it: the one it joined had returned
            // before, and the join waited for nothing the trace shows.
            if (ends.empty())
                continue;
            decide(w, ends);
        }
        found.push_back(std::move(w));
    }
}

}  // namespace trace::rules
