// What a scenario of the tour recorded: the lines it showed, each with its
// time and who printed it, and what it found wrong. The tour and the
// tracer's trace_program both fill one, the tracer adds a traced run's
// bars and arrows to it (trace/picture.h), and svg.h draws it.
#pragma once

#include "narration.h"

#include <string>
#include <vector>

namespace tour {

// One line of narration, or a keystroke the tour sent.
struct Event {
    double at;         // seconds from the start of the scenario
    std::string who;   // "server", "client 3", "producer", "keyboard"
    std::string lane;  // the lane of the picture it belongs to
    std::string text;
    std::string process{};  // the process that printed it, as the stage named it
};

// A span in which a thread was blocked in one call, drawn as a bar in its
// lane; a wait that did not block is drawn as a tick.
struct Bar {
    std::string lane;
    double from;  // seconds from the start of the scenario
    double to;
    std::string label;  // "insert waits on canInsert"
    bool passed = false;
    bool sleep = false;      // asleep (nanosleep), not waiting: drawn apart from the waits
    bool output = false;     // waiting inside puts for the standard output lock
    bool timed = false;      // in a call that gives up at a time it is given
    bool timed_out = false;  // that gave up
    bool unread = false;     // blocked in a call the trace does not read
};

// From the call that ended a wait (a post, signal, broadcast or send) to the
// end of that wait; for a wait that did not block, from the call that left
// what it took to the wait's start.
struct Arrow {
    std::string from_lane;
    double from;
    std::string to_lane;
    double to;
    std::string label;  // "pthread_cond_signal in extract"
    bool earlier = false;
    // One of several calls that could have ended the wait, when the trace
    // cannot tell which one did.
    bool candidate = false;
};

// What one scenario did and what the tour found wrong with it.
struct Record {
    std::string name;   // as given to --only
    std::string title;  // heading
    // What the picture must say of how it was drawn ("the producers are
    // numbered in the order they first printed").
    std::vector<std::string> notes;
    std::vector<std::string> lanes;  // top to bottom
    std::vector<Event> events;       // in order of arrival
    std::vector<Bar> bars;           // the waits of a traced run
    std::vector<Arrow> arrows;
    double duration = 0;  // seconds
    bool skipped = false;
    std::vector<narration::Fault> problems;
};

}  // namespace tour
