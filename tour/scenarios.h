// The tour's scenarios: each runs programs on a stage, shows their lines as
// they arrive, and checks what it showed against the guarantee of its
// technique.
#pragma once

#include "events.h"
#include "pace.h"

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tour {

// Where the five programs are.
struct Programs {
    std::string conveyor, server, client, baton, tandem;
};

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
    // A library to preload into every program beside the pace's, or empty.
    std::string preload;
    // conveyor: once the producers go again, b once more without s, on a
    // running buffer: start must return at once.
    bool start_running = false;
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
};
const std::vector<Scenario>& scenarios();
const Scenario* find_scenario(std::string_view name);

// Runs one scenario, showing its lines on setting.out as they arrive. A
// signal that sets `interrupted` ends it with Interrupted, its programs
// ended.
Record run(const Scenario& scenario, const Setting& setting);

// Who printed a line of conveyor, and the lane of the picture it goes to.
struct Speaker {
    std::string who;
    std::string lane;
};
Speaker conveyor_speaker(std::string_view text);

// Names the barrier queues that already exist here, whether this user may
// open them or not, or nothing.
std::optional<std::string> queues_in_use();

}  // namespace tour
