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

// A recording of a traced run: its folder, the process it is of, and the
// names its threads take where their start routines do not tell.
struct Recorded {
    std::string dir;
    std::string process;
    trace::ThreadNames threads;
};

// Every program under the recorders (record_command), recording into a
// folder of its own in trace_dir/SCENARIO.data, and in real time: a
// time-scaling preload would fake the trace's clock too. A program's
// status is the one its recording holds, since uftrace ends with a status
// of its own. Once they have ended, finish reads the recordings back into
// the record, writes trace_dir/SCENARIO.json and prints the run again as
// recorded, with the end of every wait; what it cannot read is a problem
// of the record's. Threads take the names in threads where it has one for
// their start routine.
class Recorders : public Launcher {
public:
    Recorders(std::string trace_dir, std::string scenario, std::FILE* out,
              trace::ThreadNames threads = {});
    // Removes what a killed recording leaves in /dev/shm.
    ~Recorders() override;
    Recorders(const Recorders&) = delete;
    Recorders& operator=(const Recorders&) = delete;
    Recorders(Recorders&&) = delete;
    Recorders& operator=(Recorders&&) = delete;

    std::vector<std::string> command(const std::string& process,
                                     const std::vector<std::string>& argv,
                                     runner::Options& options) override;
    void started(runner::Process& p) override;
    runner::Status status(const runner::Process& p, runner::Status s) override;
    void finish(Record& record, runner::Clock::time_point begun) override;

private:
    std::string trace_dir_;
    std::string scenario_;
    std::FILE* out_;
    trace::ThreadNames threads_;
    std::vector<Recorded> recorded_;                   // in the order started
    std::vector<const runner::Process*> recorded_by_;  // the process of each recording
};

// Reads the recordings back, puts what they show into the record and
// writes the merged JSON to json_path. Returns the waits, in the order they
// ended. Throws std::runtime_error if a recording cannot be read.
std::vector<trace::Wait> add_trace(Record& record, const std::vector<Recorded>& recorded,
                                   runner::Clock::time_point begun, const std::string& json_path);

// "client 2  waited 1.206 s in mq_receive on /client.mq, released by server
// (mq_send in body): the queue gives each message to the receiver that
// blocked first": the end of each wait, with the claim it makes, as an
// event at the time it ended, to merge in time order with the lines.
std::vector<Event> wait_lines(const std::vector<trace::Wait>& waits,
                              runner::Clock::time_point begun);

}  // namespace tour
