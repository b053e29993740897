// What a traced scenario shows once its programs have ended and their
// recordings can be read: every thread a lane, every line in the lane of the
// thread that printed it, every wait a bar, an arrow from its release or a
// dotted one from each of its candidates, and the merged trace-event JSON
// file for Perfetto.
#pragma once

#include "events.h"
#include "stage.h"
#include "trace.h"

#include <cstdio>
#include <string>
#include <vector>

namespace tour {

// Reads the recordings back, puts what they show into the record and
// writes the merged JSON to json_path. Returns the waits, in the order they
// ended. Throws std::runtime_error if a recording cannot be read.
std::vector<trace::Wait> add_trace(Record& record, const std::vector<Stage::Recorded>& recorded,
                                   runner::Clock::time_point begun, const std::string& json_path);

// "client 2  waited 1.206 s in mq_receive on /client.mq, released by server
// (mq_send in body): the queue gives each message to the receiver that
// blocked first": the end of each wait, with the claim it makes, as an
// event at the time it ended, to merge in time order with the lines.
std::vector<Event> wait_lines(const std::vector<trace::Wait>& waits,
                              runner::Clock::time_point begun);

}  // namespace tour
