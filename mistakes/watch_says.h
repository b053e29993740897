// What the watch of a mistake's conveyor (watch.h) tells on standard error:
// the first words of each of its lines, and the guarantee that line says is
// broken. The watch prints a line as these words followed by its figures;
// the tour's judge of a mistake run (judge.h) reads the kind back from them.
#pragma once

#include "narration.h"

#include <array>
#include <string_view>

namespace watch {

struct Tell {
    narration::Broken kind;
    const char* words;
};

using narration::Broken;

inline constexpr Tell full{Broken::over_capacity, "watch: an insert into a full buffer"};
inline constexpr Tell into_stopped{Broken::stop_ignored,
                                   "watch: a producer went on after the stop: an insert into the "
                                   "stopped buffer"};
inline constexpr Tell empty{Broken::extract_from_empty, "watch: an extract from an empty buffer"};
inline constexpr Tell not_oldest{Broken::out_of_order,
                                 "watch: an extract took another item than the oldest"};
inline constexpr Tell producer_late{Broken::producer_not_woken,
                                    "watch: a producer still waited in insert"};
inline constexpr Tell consumer_late{Broken::consumer_not_woken,
                                    "watch: a consumer still waited in extract"};
inline constexpr Tell start_late{Broken::start_not_woken, "watch: a start still waited"};
inline constexpr Tell start_on_running{Broken::start_on_running,
                                       "watch: a start on a running buffer still waited"};

// No line's words begin another's, so the words tell the line.
inline constexpr std::array tells = {full,          into_stopped,  empty,      not_oldest,
                                     producer_late, consumer_late, start_late, start_on_running};

}  // namespace watch
