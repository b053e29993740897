// The standard output lock, which a puts waits for while another thread's
// puts holds it: known only from the kernel's record.
#include "wait_kinds.h"

#include "values.h"

namespace trace::rules {

// A thread that slept inside puts waiting for the lock of standard output,
// which another thread's puts held: known only from the kernel's record, as
// a wake-up of the thread, during its puts, by another thread of the
// process while that one was inside a puts of its own (its unlock of the
// stream). A puts that ran long for any other reason, or a sleep in a write
// to a full pipe (woken by the reader, another process), is none. The wait
// is drawn from the start of the call to that wake-up: "up to".
void output_waits(const std::vector<Recording>& recordings, std::vector<Wait>& found)
{
    for (const Recording& r : recordings) {
        if (r.wakeups.empty())
            continue;
        std::vector<Use> prints;
        for (const Thread& t : r.threads) {
            for (const Call& c : t.calls) {
                if (c.name == "puts")
                    prints.push_back({&t, &c, short_name(c.caller)});
            }
        }
        for (const Use& u : prints) {
            if (!u.call->ended || length(*u.call) < sleep_floor)
                continue;
            const Wakeup* last = last_wakeup(r, u);
            if (last == nullptr)
                continue;
            const Use* by = nullptr;
            for (const Use& o : prints) {
                if (o.thread->tid == last->waker && o.call->begin <= last->at &&
                    last->at <= o.call->end)
                    by = &o;
            }
            if (by == nullptr)
                continue;
            Wait w = wait_of(u, "the standard output lock",
                             u.thread->name + " waits for the standard output lock");
            w.end = last->at;
            w.candidates = {release_of(*by)};
            w.release = w.candidates.front();
            w.claim = Claim::kernel;
            found.push_back(std::move(w));
        }
    }
}

}  // namespace trace::rules
