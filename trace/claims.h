// What the recording decides about the end of a wait, its claim, and every
// word the tracer says of it. Each claim's rule and its words live in one
// row of the table in claims.cpp, keyed by the claim: the name the
// trace-event file gives it, the end of the printed line of the wait, the
// picture's arrows into the wait and their labels, and the JSON's flows. A
// new kind of claim is a value here and its row there, and the rule that
// makes it (waits.h).
#pragma once

#include <string>
#include <string_view>

namespace trace {

struct Release;
struct Wait;

// Each one's rule is in its row of the table.
enum class Claim { none, only, queue_rule, one_of, passed, kernel, timed_out };

// The arrows the picture draws into a wait: none; one, solid, from its
// release to the wait's end; one, dotted, from each of its candidates to
// the wait's end; or one, dashed, from the earlier call that left what the
// wait took to the wait's start.
enum class Arrows { none, release, candidates, earlier };

struct ClaimWords {
    // The claim in the trace-event file: "did not block".
    std::string_view name;
    // How the printed line of the wait ends, after what it was: ", released
    // by B (sem_post in thread_b): the only call during the wait that
    // could have ended it".
    std::string (*ending)(const Wait& w);
    Arrows arrows = Arrows::none;
    // The label of an arrow from the call from: "sem_post in thread_b by B
    // ends: A waits on sa".
    std::string (*arrow)(const Wait& w, const Release& from) = nullptr;
    // The trace-event file's flows into the wait, from the same calls as
    // the arrows: their category, and their name before the wait's label;
    // none where the category is empty.
    std::string_view flow = "";
    std::string_view flow_name = "";
};

// The row of the claim c.
const ClaimWords& claim_words(Claim c);

}  // namespace trace
