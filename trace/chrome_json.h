// The trace-event JSON of a traced run, which Perfetto and chrome://tracing
// open: every recording on one clock, each wait with what the recording
// decides about its end.
#pragma once

#include "recording.h"
#include "waits.h"

#include <string>
#include <vector>

namespace trace {

// One trace-event JSON document with every recording on the common clock:
// process_name and thread_name metadata for every process and thread, each
// call as a complete event, a wait's named by its label with its object
// and release in its arguments, and a flow (an arrow) from each release to
// the wait it ended. Bytes that are not UTF-8 (in what a program printed,
// in a thread's name) are each replaced by U+FFFD. A blocking the trace
// cannot read is a slice of its own, category "unread", named by what it
// says of it.
std::string chrome_json(const std::vector<Recording>& recordings, const std::vector<Wait>& waits,
                        const std::vector<Unread>& unread = {});

// Trace-event time stamps: microseconds of CLOCK_MONOTONIC.
double micros(Clock::time_point t);

}  // namespace trace
