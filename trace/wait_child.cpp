// waitpid and wait: ended by the end of a child process.
#include "wait_kinds.h"

#include "values.h"

#include <cstdint>
#include <set>

namespace trace::rules {

namespace {

// The end of a child process, at its last record, as the release of a
// wait for it: its last wake-up comes as the kernel ends the process.
Release end_of(const Use& child, const Wait& w)
{
    Release r = release_of(child, child.thread->last);
    r.call = "process end";
    r.tid = child.thread->pid;  // the process, by its main thread
    r.thread = child.in;
    r.until = std::max(r.at, w.end);
    return r;
}

}  // namespace

// The releases are the ends of the process's children (a Use of the thread
// that recorded last in each, made in the child's process name). A waitpid
// for one child waits for that one; a wait, or a waitpid for any, for the
// first to end. Each child is reaped once: a wait takes one that ended
// before it began only when no other was left for it.
void match_child(const Object& o, const Objects& /*all*/, std::vector<Wait>& found)
{
    std::set<int> reaped;  // children's pids, taken by earlier waits
    for (const Use& u : o.waits) {
        const Call& c = *u.call;
        const int pid = c.name == "waitpid" && !c.args.empty()
                            ? static_cast<std::int32_t>(number(c.args[0]))
                            : -1;
        const Use* child = nullptr;
        for (const Use& e : o.releases) {
            if (e.thread->pid == pid)
                child = &e;
        }
        const std::string object = child != nullptr ? child->in : o.name;
        Wait w = wait_of(u, object, u.in + " waits for " + object);
        if (w.ended && length(c) < sleep_floor) {
            if (child != nullptr)
                reaped.insert(pid);
            continue;  // the child had ended already
        }
        if (!w.ended) {
            found.push_back(std::move(w));
            continue;
        }
        std::vector<Release> during_it;
        std::vector<Release> before;
        for (const Use& e : o.releases) {
            if ((pid > 0 && e.thread->pid != pid) || reaped.count(e.thread->pid) != 0 ||
                e.thread->last > w.end)
                continue;
            (e.thread->last >= w.begin ? during_it : before).push_back(end_of(e, w));
        }
        decide(w, during_it.empty() ? before : during_it);
        if (w.release)
            reaped.insert(w.release->pid);
        found.push_back(std::move(w));
    }
}

}  // namespace trace::rules
