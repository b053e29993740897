/*
 * Runs a workload over and over on one Machine, steering each run through a Chooser callback that
 * picks the next choice by index or returns nothing to cut the run. explore keeps the current
 * schedule as a path of nodes: a run follows the path, extends it with first alternatives, and
 * backtracking then advances the deepest node that has one left. explore_smallest calls explore
 * with growing bounds, each pass starting from an empty visited table. The choices of a
 * counterexample can be fed to replay, whose recorded steps print_steps then reads from the same
 * Machine.
 */
#include "explore.h"

#include "lines.h"

#include <chrono>
#include <memory>

namespace sched {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The states met, each with the bounds left when it was met: bit
// k * 4 + s is set when the state was met with at least k preemptions and
// s spurious wake-ups left. Open addressing on the 128-bit hash.
class Visited {
public:
    // With k at most 15 and s at most 3, k * 4 + s is at most 63, so every pair has its bit in one
    // 64-bit word.
    static constexpr int max_preemptions = 15;
    static constexpr int max_spurious = 3;

    // Whether the state is new with these bounds left; it is then marked.
    bool mark(const std::uint64_t (&h)[2], int k, int s)
    {
        // Growing comes before find, since it would leave the slot reference dangling. It also
        // makes the first table, as 0 >= 0 holds while there are no slots.
        if (used_ * 10 >= slots_.size() * 7)
            grow();
        // The low bit is forced on so that a stored key is never 0, the value that marks an empty
        // slot.
        Slot& slot = find(h[0] | 1, h[1]);
        const std::uint64_t bit = std::uint64_t{1} << (k * 4 + s);
        if ((slot.covered & bit) != 0)
            return false;
        if (slot.a == 0) {
            slot.a = h[0] | 1;
            slot.b = h[1];
            used_++;
        }
        // Met with k and s left covers every smaller pair.
        for (int i = 0; i <= k; i++) {
            // For k = 2 and s = 1 this sets bits 0, 1, 4, 5, 8 and 9; a later visit with k = 1, s
            // = 1 tests bit 5 and is turned away.
            for (int j = 0; j <= s; j++)
                slot.covered |= std::uint64_t{1} << (i * 4 + j);
        }
        return true;
    }
    std::uint64_t size() const { return used_; }

private:
    struct Slot {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::uint64_t covered = 0;
    };
    Slot& find(std::uint64_t a, std::uint64_t b)
    {
        const std::size_t mask = slots_.size() - 1;
        // Linear probing: the mask needs a power-of-two size, and the loop ends because mark keeps
        // some slots empty.
        for (std::size_t i = static_cast<std::size_t>(a ^ (b >> 7)) & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.a == 0 || (s.a == a && s.b == b))
                return s;
        }
    }
    void grow()
    {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 1 << 16 : old.size() * 2, Slot{});
        for (const Slot& s : old) {
            if (s.a != 0)
                find(s.a, s.b) = s;
        }
    }
    std::vector<Slot> slots_;
    std::uint64_t used_ = 0;
};

// One decision on the current path: the choices offered there and the index of the one being
// followed.
struct Node {
    std::vector<Choice> alternatives;
    std::size_t taken = 0;
};

}  // namespace

Explored explore(Machine& m, const Workload& w, const Search& s)
{
    const Clock::time_point begun = Clock::now();
    Explored r;
    Bounds b = s.bounds;
    // Clamped to what a Visited word can hold, whether or not the reduction is on.
    b.preemptions = std::min(b.preemptions, Visited::max_preemptions);
    b.spurious = std::min(b.spurious, Visited::max_spurious);
    const auto visited = std::make_unique<Visited>();
    std::vector<Node> path;
    for (;;) {
        std::size_t depth = 0;
        bool diverged = false;
        const Chooser choose = [&](Machine& mm,
                                   const std::vector<Choice>& cs) -> std::optional<std::size_t> {
            // The prefix skips the visited check: its states were marked by earlier runs, so
            // checking them would cut the run before it reached its new branch.
            if (depth < path.size()) {
                const Node& n = path[depth++];
                const Choice& want = n.alternatives[n.taken];
                for (std::size_t i = 0; i < cs.size(); i++) {
                    if (cs[i] == want)
                        return i;
                }
                diverged = true;
                return std::nullopt;
            }
            if (s.reduce) {
                std::uint64_t h[2];
                mm.state_hash(h);
                if (!visited->mark(h, b.preemptions - mm.preemptions(), b.spurious - mm.spurious()))
                    return std::nullopt;
            }
            path.push_back(Node{cs, 0});
            depth++;
            return 0;
        };
        const End e = m.run(w, b, choose, false);
        if (diverged) {
            std::fprintf(stderr, "sched: a schedule run again took another way: the program "
                                 "does not depend on its schedule alone\n");
            std::abort();
        }
        r.schedules++;
        if (e != End::cut)
            r.ended++;
        if (e == End::broken) {
            Counterexample c;
            c.violation = *m.violation();
            for (const Node& n : path)
                c.choices.push_back(n.alternatives[n.taken]);
            c.schedule = r.schedules;
            c.seconds = since(begun);
            r.found = std::move(c);
            break;
        }
        // Nodes on their last alternative are done. With taken/size of 0/2, 1/2, 2/3 the last two
        // are popped and the first moves to 1.
        while (!path.empty() && path.back().taken + 1 >= path.back().alternatives.size())
            path.pop_back();
        if (path.empty()) {
            r.finished = true;
            break;
        }
        path.back().taken++;
        // The clock is read only once every 1024 schedules; stopping here leaves finished false.
        if (s.seconds > 0 && (r.schedules & 1023) == 0 && since(begun) > s.seconds)
            break;
    }
    // Stays 0 without the reduction, as nothing is marked then.
    r.states = visited->size();
    r.seconds = since(begun);
    return r;
}

Explored explore_smallest(Machine& m, const Workload& w, const Search& s, Bounds& found_at)
{
    const Clock::time_point begun = Clock::now();
    Explored total;
    // Bounds of 2 preemptions and 1 spurious wake-up give the passes (0,0), (0,1), (1,0), (1,1),
    // (2,0), (2,1).
    for (int sum = 0; sum <= s.bounds.preemptions + s.bounds.spurious; sum++) {
        for (int k = 0; k <= std::min(sum, s.bounds.preemptions); k++) {
            const int sp = sum - k;
            if (sp > s.bounds.spurious)
                continue;
            Search one = s;
            one.bounds.preemptions = k;
            one.bounds.spurious = sp;
            Explored r = explore(m, w, one);
            total.schedules += r.schedules;
            total.ended += r.ended;
            total.states += r.states;
            // Overwritten by each pass: without a counterexample the last one, at the full bounds,
            // decides.
            total.finished = r.finished;
            if (r.found) {
                // Renumbered to count the schedules of the earlier passes too.
                r.found->schedule = total.schedules;
                r.found->seconds = since(begun);
                total.found = std::move(r.found);
                total.seconds = since(begun);
                found_at = one.bounds;
                return total;
            }
        }
    }
    total.seconds = since(begun);
    return total;
}

End replay(Machine& m, const Workload& w, const Bounds& b, const std::vector<Choice>& choices)
{
    std::size_t at = 0;
    const Chooser follow = [&](Machine& /*unused*/,
                               const std::vector<Choice>& cs) -> std::optional<std::size_t> {
        // The run is cut once the choices are used up, or below when the wanted one is not on
        // offer.
        if (at >= choices.size())
            return std::nullopt;
        const Choice& want = choices[at++];
        for (std::size_t i = 0; i < cs.size(); i++) {
            if (cs[i] == want)
                return i;
        }
        return std::nullopt;
    };
    return m.run(w, b, follow, true);
}

void print_steps(std::FILE* out, const Machine& m, std::size_t from)
{
    const std::vector<Step>& steps = m.steps();
    for (std::size_t i = from; i < steps.size(); i++) {
        const Step& s = steps[i];
        const Thread& t = *m.threads()[static_cast<std::size_t>(s.choice.thread)];
        std::fprintf(out, "%4zu. %-11s %s%s\n", i + 1, t.name.c_str(), s.call.c_str(),
                     s.choice.preempts ? "  [a preemption]" : "");
        std::fprintf(out, "      at %s", where(s.site).c_str());
        if (!s.state.empty())
            std::fprintf(out, "; %s", s.state.c_str());
        std::fprintf(out, "\n");
    }
}

}  // namespace sched
