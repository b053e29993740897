// The live stage of a scenario: starts the programs, shows the lines of every
// stream it watches as they arrive, merged in the order they were written,
// and keeps them in the record. The tour and the tracer's trace_program run
// their programs on it, each through a launcher of its own.
#pragma once

#include "events.h"
#include "pace.h"
#include "process_runner.h"

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tour {

// "  +2.004 s  client 3  After synchronizazion", with who padded to width.
std::string format_line(double at, std::string_view who, std::size_t who_width,
                        std::string_view text);

// Set by the tour's handler of SIGINT, SIGTERM and SIGHUP: the stage then
// stops what it is doing, and ends its programs as it goes.
extern volatile std::sig_atomic_t interrupted;

// Thrown out of a wait of the stage once `interrupted` is set.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// How a stage starts its programs, and what it makes of them once they have
// ended: plainly at a pace (Paced), or under the recorders (traced.h).
class Launcher {
public:
    Launcher() = default;
    virtual ~Launcher() = default;
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;
    Launcher(Launcher&&) = delete;
    Launcher& operator=(Launcher&&) = delete;

    // The command that runs argv as the process named process, with the
    // options it needs put into options. Throws what it cannot prepare.
    virtual std::vector<std::string> command(const std::string& process,
                                             const std::vector<std::string>& argv,
                                             runner::Options& options) = 0;
    // The process the last command started.
    virtual void started(runner::Process& /*p*/) {}
    // How the program of p ended, once p has ended with s.
    virtual runner::Status status(const runner::Process& /*p*/, runner::Status s) { return s; }
    // Once every program of the scenario has ended and been shown: what the
    // launcher adds to the record and shows of it.
    virtual void finish(Record& /*record*/, runner::Clock::time_point /*begun*/) {}
};

// Each program at the pace, through its environment, with a library to
// preload into every program too, if preload names one.
class Paced : public Launcher {
public:
    explicit Paced(runner::Pace pace, std::string preload = "")
        : pace_(pace), preload_(std::move(preload))
    {
    }
    std::vector<std::string> command(const std::string& process,
                                     const std::vector<std::string>& argv,
                                     runner::Options& options) override;

private:
    runner::Pace pace_;
    std::string preload_;
};

// The stage owns the processes it shows, so that no stream it watches can
// end before it has shown all of it, and none outlives the scenario: its
// destructor kills and reaps what still runs. The launcher starts each one.
class Stage {
public:
    Stage(std::FILE* out, Record& record, runner::Pace pace, Launcher& launcher);
    ~Stage();
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    Stage(Stage&&) = delete;
    Stage& operator=(Stage&&) = delete;

    using Classify = std::function<Event(const std::string&)>;

    // Starts a program at the stage's pace and shows its standard output and
    // error, each line attributed by classify. process names the process in
    // the record and in its trace ("server", "client 3", "conveyor").
    runner::Process& start(const std::string& process, const std::vector<std::string>& argv,
                           runner::Options options, const Classify& classify);

    // How a program the stage started has ended, once it has, as its
    // launcher tells it.
    runner::Status status(runner::Process& p);

    runner::Clock::time_point begun() const { return begun_; }

    // Shows a keystroke as sent now.
    void key(const std::string& key);

    // Shows lines until done() holds or the deadline passes; true if it held.
    // Throws std::runtime_error once the stage's output cannot be written
    // (a reader that has gone, a full disk): nobody sees the rest.
    // With waiting_for, a stage that has shown nothing for longer than the
    // programs' longest pause says once what it waits for and how long it
    // may: "... waiting for tandem to end, until +10.0 s at the most".
    bool until(const std::function<bool()>& done, runner::Clock::time_point deadline,
               std::string_view waiting_for = {});
    // Shows lines for the given time of the programs'.
    void pause(std::chrono::duration<double> program_time);
    // A deadline the given time of the programs' from now, with room for a
    // loaded machine.
    runner::Clock::time_point within(std::chrono::duration<double> program_time) const;

    // Shows, in the order they were written, the lines written more than a
    // moment ago; with all, every line that has arrived.
    void pump(bool all = false);

    // Seconds from the start of the scenario.
    double seconds(runner::Clock::time_point t) const;
    double elapsed() const { return seconds(runner::Clock::now()); }
    const runner::Pace& pace() const { return pace_; }

private:
    struct Source {
        runner::LineSink* sink;
        std::size_t seen;
        Classify classify;
        std::string process;
    };

    void show(Event e);

    std::FILE* out_;
    int out_error_ = 0;  // of the first line that could not be shown
    runner::Clock::time_point shown_ = runner::Clock::now();  // the last line shown
    Record& record_;
    runner::Pace pace_;
    Launcher& launcher_;
    runner::Clock::time_point begun_ = runner::Clock::now();
    std::vector<std::unique_ptr<runner::Process>> processes_;
    std::vector<Source> sources_;
    std::vector<std::pair<runner::Clock::time_point, Event>> pending_;  // arrived, not yet shown
};

}  // namespace tour
