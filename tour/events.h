// What a scenario of the tour recorded: the lines it showed, each with its
// time and who printed it, and what it found wrong.
#pragma once

#include <string>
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
    double duration = 0;             // seconds
    bool skipped = false;
    std::vector<std::string> problems;
};

}  // namespace tour
