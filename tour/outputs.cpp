/*
 * Tells before a run whether its programs can be traced and its folder used, each answer being a
 * reason or nothing. Without TOUR_TRACED the answers need no recorder code.
 */
#include "outputs.h"

#include "system.h"

#ifdef TOUR_TRACED
#include "record.h"
#endif

namespace tour {

std::optional<std::string> cannot_trace(const std::string& again)
{
#ifndef TOUR_TRACED
    return "--trace needs the traced build, whose programs uftrace can follow: cmake "
           "--workflow --preset trace, then build/trace/tour/tour " +
           again;
#else
    (void)again;
    // A missing requirement is reported first; the clock is looked at only once nothing is
    // missing.
    if (auto why = trace::missing())
        return why;
    return trace::clock_faked();
#endif
}

std::optional<std::string> trace_note()
{
#ifdef TOUR_TRACED
    return trace::without_kernel();
#else
    return std::nullopt;
#endif
}

std::optional<std::string> prepare_trace_folder(const std::string& dir,
                                                const std::vector<std::string>& files,
                                                const std::vector<std::string>& folders)
{
    // Checked before it is held, so a folder that the check refuses is never held.
    if (auto why = runner::check_folder(dir, files, folders))
        return why;
#ifdef TOUR_TRACED
    return trace::hold_folder(dir);
#else
    return std::nullopt;
#endif
}

}  // namespace tour
