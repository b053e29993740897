// The launcher of a traced run (stage.h's Launcher): what the tour and
// trace_program start their programs with to record them, and how they
// read back what was recorded once the programs have ended.
#pragma once

#include "picture.h"
#include "recording.h"

#include "events.h"
#include "process_runner.h"
#include "stage.h"

#include <cstdio>
#include <string>
#include <vector>

namespace trace {

// Every program under the recorders (record_command), recording into a
// folder of its own in trace_dir/SCENARIO.data, and in real time: a
// time-scaling preload would fake the trace's clock too. A program's
// status is the one its recording holds, since uftrace ends with a status
// of its own; a recording that does not hold it is the recorders' failure,
// which ends the run (std::runtime_error, naming the recorder). Once they
// have ended, finish reads the recordings back into the record, writes
// trace_dir/SCENARIO.json and prints the run again as recorded, with the
// end of every wait; what it cannot read is a problem of the record's; a
// JSON that cannot be written ends the run (std::runtime_error). Threads
// take the names in threads where it has one for their start routine.
class Recorders : public tour::Launcher {
public:
    Recorders(std::string trace_dir, std::string scenario, std::FILE* out,
              ThreadNames threads = {});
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
    void finish(tour::Record& record, runner::Clock::time_point begun) override;
    // How many of the blockings finish printed the trace cannot read count
    // against it: every one the kernel's record showed; without that
    // record, the long calls it printed only if it found no wait at all.
    std::size_t unread() const { return unread_; }

private:
    std::string trace_dir_;
    std::string scenario_;
    std::FILE* out_;
    ThreadNames threads_;
    std::vector<Recorded> recorded_;                   // in the order started
    std::vector<const runner::Process*> recorded_by_;  // the process of each recording
    std::size_t unread_ = 0;
};

}  // namespace trace
