/*
 * Turns a mistake's entry in the list into the way its run is provoked, and the lines and faults
 * that come back into a verdict. A name is looked up with find, judge_of gives the provocation,
 * told classes each line from standard error, and shown compares the faults gathered with the kind
 * the mistake should show.
 */
#include "judge.h"

#include "watch_says.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace mistakes {

Judge judge_of(const Mistake& m)
{
    switch (m.provoke) {
    case Provoke::random_sleep:
        return {random_sleep, ", every pause of it a random part of its length"};
    case Provoke::post_pause:
        return {post_pause, ", every sem_post of it followed by a pause of 2 ms"};
    case Provoke::wake_pause:
        return {wake_pause, ", every return of its pthread_cond_wait 100 ms late"};
    case Provoke::spurious_wake:
        return {spurious_wake,
                ", every other pthread_cond_wait of a thread returning at once, unsignalled"};
    case Provoke::start_running:
        return {"", "", true};
    case Provoke::repeat:
        // Nothing is preloaded and no key added: the empty Judge below leaves start_running false.
        break;
    }
    return {};
}

// The result points into list itself; it is null unless a name matches exactly.
const Mistake* find(std::string_view name)
{
    const auto m = std::find_if(list.begin(), list.end(),
                                [&](const Mistake& each) { return each.name == name; });
    return m == list.end() ? nullptr : &*m;
}

std::string listed()
{
    std::string text =
        "The mistakes, each built into a program of its own (tour --mistake NAME):\n";
    for (const Mistake& m : list) {
        char line[512];
        // The views are copied into strings because %s needs a terminating null, which a
        // string_view does not promise.
        std::snprintf(line, sizeof line, "  %-24s %-8s %s\n", std::string(m.name).c_str(),
                      std::string(m.program).c_str(), std::string(m.breaks).c_str());
        text += line;
    }
    return text;
}

narration::Fault told(std::string_view program, std::string_view line)
{
    std::string text(program);
    text += " said: ";
    text += line;
    // The first match wins, so words that begin another entry's words must come after it.
    for (const watch::Tell& t : watch::tells) {
        if (line.starts_with(t.words))
            return {t.kind, text};
    }
    return {narration::Broken::said, text};
}

bool shown(const Mistake& m, const std::vector<narration::Fault>& faults)
{
    // Testing m.shows first keeps an empty one from being dereferenced; such a mistake never
    // counts as shown.
    return m.shows && std::any_of(faults.begin(), faults.end(),
                                  [&](const narration::Fault& f) { return f.kind == *m.shows; });
}

}  // namespace mistakes
