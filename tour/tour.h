// The guided tour: runs the five programs one scenario after another, shows
// every line of their narration as it arrives, with the time and who printed
// it, checks what it shows, and can draw each scenario as an SVG timeline.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tour {

// One line of narration, or a keystroke the tour sent.
struct Event {
    double at;         // seconds from the start of the scenario
    std::string who;   // "server", "client 3", "producer", "keyboard"
    std::string lane;  // the lane of the picture it belongs to
    std::string text;
};

// What one scenario did and what the tour found wrong with it.
struct Record {
    std::string name;                // as given to --only
    std::string title;               // heading
    std::vector<std::string> lanes;  // top to bottom
    std::vector<Event> events;       // in order of arrival
    double duration = 0;
    bool skipped = false;
    std::vector<std::string> problems;
};

// Where the five programs are.
struct Programs {
    std::string conveyor, server, client, baton, tandem;
};

// "  +2.004 s  client 3  After synchronizazion", with who padded to width.
std::string format_line(double at, std::string_view who, std::size_t who_width,
                        std::string_view text);

// The lane, and who printed it, for a line of conveyor.
std::string conveyor_lane(std::string_view text);
std::string conveyor_who(std::string_view text);

// An SVG timeline: time along the horizontal axis, one lane per entry of
// record.lanes, one mark with its text for each event.
std::string svg(const Record& record);

// Names the barrier queues that already exist here, or nothing.
std::optional<std::string> queues_in_use();

// How the barrier scenario finds queues of its own.
enum class Queues {
    private_namespace,  // the tour runs in an IPC namespace of its own
    shared,             // the machine's own: used only if neither queue exists
};

struct Scenario {
    const char* name;
    const char* title;
    const char* about;  // what to watch for
};
const std::vector<Scenario>& scenarios();

// Runs one scenario, showing its lines on out as they arrive.
Record run(const Scenario& scenario, const Programs& programs, Queues queues, std::FILE* out,
           bool colour);

}  // namespace tour
