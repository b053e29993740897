// A read of a key: a wait that nothing in the recording ends.
#include "wait_kinds.h"

namespace trace::rules {

void match_key(const Object& o, const Objects& /*all*/, std::vector<Wait>& found)
{
    for (const Use& u : o.waits)
        found.push_back(wait_of(u, o.name, u.thread->name + " waits for a key"));
}

}  // namespace trace::rules
