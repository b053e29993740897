// The tour's scenarios: each runs programs on a stage, shows their lines as
// they arrive, and checks what it showed against the guarantee of its
// technique.
#pragma once

#include "events.h"
#include "pace.h"

#include <functional>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mistakes {
struct Judge;
}
namespace models {
struct Story;
}

namespace tour {

// Where each program of techniques.cmake is, by its name.
using Programs = std::map<std::string, std::string, std::less<>>;
// Where the build put them.
Programs built_programs();
// The scenario that runs a program, by its name, or nothing.
const char* scenario_of(std::string_view program);

// How the barrier scenario finds queues of its own.
enum class Queues {
    private_namespace,  // the tour runs in an IPC namespace of its own
    shared,             // the machine's own: used only if neither queue exists
};

// What a scenario runs with.
struct Setting {
    Programs programs;
    Queues queues = Queues::private_namespace;
    runner::Pace pace;  // of the programs' clocks, and of the tour's own waits
    std::FILE* out = stdout;
    bool colour = false;
    // Where to put the traces, or empty: each scenario's programs then run
    // under uftrace, and the scenario's trace-event JSON goes there.
    std::string trace_dir;
    // A run of a program with a mistake (tour --mistake), the right one's
    // beside it too: how the judge provokes it and reads what it tells, or
    // nothing.
    const mistakes::Judge* judge = nullptr;
    // The heading of a run that is not the scenario's own story (a
    // mistake's): its title, what to watch for, and lines shown as they are
    // under it (the change); empty: the scenario's.
    struct Heading {
        std::string title;
        std::string about;
        std::vector<std::string> shown;
    };
    std::optional<Heading> heading;
};

class Stage;

struct Scenario {
    const char* name;
    const char* title;
    const char* about;  // what to watch for
    // Runs on the stage and adds what went wrong to the record.
    void (*run)(const Setting& setting, Stage& stage, Record& record);
    // Run only when asked for by name, not in the whole tour.
    bool on_request = false;
    // What its programs' threads are called in a trace, by start routine
    // ("main" for a main thread), where the routine does not say it.
    std::map<std::string, std::string> threads = {};
    // Its program's lines are told apart by the thread that printed them
    // (stage/writers.cpp, preloaded into it), where the lines do not say.
    bool writers = false;
};
const std::vector<Scenario>& scenarios();
const Scenario* find_scenario(std::string_view name);

// Runs one scenario, showing its lines on setting.out as they arrive. A
// signal that sets `interrupted` ends it with Interrupted, its programs
// ended.
Record run(const Scenario& scenario, const Setting& setting);

// A story SPIN told of a model's broken variant, indented under its title.
void print_story(std::FILE* out, const models::Story& story);

// Who printed a line of conveyor, and the lane of the picture it goes to.
struct Speaker {
    std::string who;
    std::string lane;
};
Speaker conveyor_speaker(std::string_view text);

// The lanes in which the record's events were drawn: first those given, in
// their order, then any other, as it first came.
std::vector<std::string> lanes_used(const Record& r, std::vector<std::string> lanes);

// Names the barrier queues that already exist here, whether this user may
// open them or not, or nothing.
std::optional<std::string> queues_in_use();

}  // namespace tour
