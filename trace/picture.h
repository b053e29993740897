// What a traced run shows once its programs have ended and their
// recordings can be read: every thread a lane, every line in the lane of the
// thread that printed it, every wait a bar, an arrow from its release or a
// dotted one from each of its candidates, the merged trace-event JSON file
// for Perfetto, and the printed line of each wait's end.
#pragma once

#include "events.h"
#include "recording.h"
#include "waits.h"

#include <string>
#include <vector>

namespace trace {

// A recording of a traced run: its folder, the process it is of, and the
// names its threads take where their start routines do not tell.
struct Recorded {
    std::string dir;
    std::string process;
    ThreadNames threads;
};

// What the recordings of a run show: its waits, in the order they ended,
// and the blockings the trace cannot read, in the order they began.
struct Traced {
    std::vector<Wait> waits;
    std::vector<Unread> unread;
    // Whether the kernel's record was read for every recording: an unread
    // blocking is then one the kernel saw.
    bool kernel = false;
};

// Reads the recordings back, puts what they show into the record and the
// merged trace-event JSON into json. Throws std::runtime_error if a
// recording cannot be read.
Traced add_trace(tour::Record& record, const std::vector<Recorded>& recorded,
                 Clock::time_point begun, std::string& json);

// "client 2  waited 1.206 s in mq_receive on /client.mq, released by server
// (mq_send in body): the queue gives each message to the receiver that
// blocked first": the end of each wait, with the claim it makes, as an
// event at the time it ended, to merge in time order with the lines.
std::vector<tour::Event> wait_lines(const std::vector<Wait>& waits, Clock::time_point begun);

// "worker 1  blocked 40.323 ms in poll: not a call this trace reads", or
// without the kernel's record "spent 40.323 ms in poll, not a call this
// trace reads: whether it blocked there the recording does not tell": each
// blocking the trace cannot read, as an event at the time it began.
std::vector<tour::Event> unread_lines(const std::vector<Unread>& unread, Clock::time_point begun);

// The thread that wrote each line a process printed to its standard output,
// in the order the lines were written: the lines leave one write each from
// the calls that print them (puts, printf), and two threads' calls that
// overlap write in the order they take the stream's lock, which is the
// order they return in unless a thread is held up between its write and
// its return. The k-th line is the k-th such call's.
struct Written {
    const Thread* thread;
    const Call* call;
};
std::vector<Written> writers(const Recording& r);

// The writer of each of lines, the process's standard output in the order
// it arrived: the writes in the order above, each line taken by the first
// write not yet taken that printed its text (uftrace records what puts
// printed, a text longer than 97 bytes by its first 95, which the line
// must begin with) or whose text is not recorded. Two lines of different
// texts written at once then never change places, whatever order the calls
// returned in; of lines of one text, the order of returns decides. Nothing
// for a line that no write is left for. Each line is found by its text
// among the writes, in time logarithmic in their number.
std::vector<const Thread*> line_writers(const Recording& r, const std::vector<std::string>& lines);

}  // namespace trace
