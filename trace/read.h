// Reading a recording back: uftrace's dump of it as threads and their
// calls, its task list, the kernel's wake-ups from perf's script of the
// record beside it, and the objects named from the program's debug
// information (object_names.h).
#pragma once

#include "recording.h"

#include "process_runner.h"

#include <optional>
#include <string>
#include <string_view>

namespace trace {

// Reads the recording in dir (through `uftrace dump`) as the process called
// process, and each process it forked, however deep, as "PROCESS child 1",
// "PROCESS child 2" in the order they were forked: one recording each, the
// first process's first. Threads are named from their start routine
// (routine_of) in the order they were created, counted over all the
// processes ("producer 1" ... "producer 4", "consumer 1", "A", "B"), or by
// the name threads gives the routine; a main thread takes its process's
// name unless threads names "main" (the first process's only). The objects
// are named from the recorded executable, if it is still the one recorded.
// Throws std::runtime_error if the recording cannot be read or holds no
// function of the program's own (a program built without the
// instrumentation).
std::vector<Recording> load(const std::string& dir, const std::string& process,
                            const ThreadNames& threads = {});

// The same from the text of `uftrace dump` and of the recording's task.txt,
// with no object named and without the kernel's record.
std::vector<Recording> parse(std::string_view dump, std::string_view tasks,
                             const std::string& process, const ThreadNames& threads = {});

// How the recorded program ended, from `uftrace info`: uftrace itself ends
// with its own status (1 for a program's 255). Nothing if the recording
// says nothing of it (the recording was cut off).
std::optional<runner::Status> program_status(const std::string& dir);

// How the program recorded in dir ended, for recorders (below trace_guard)
// that ended by themselves with status s: as its recording holds it, or s
// where uftrace ended with 0 and the recording says nothing. Throws
// std::runtime_error with the recorders' own failure where s is not the
// end uftrace gives that of the program (a recorder that failed, or was
// killed), where the recording does not hold the program's end, or where
// it holds a death by a signal before any call of its: no space left on
// the trace folder, uftrace's last word in its log, perf's failure before
// uftrace began.
runner::Status recorded_status(const std::string& dir, runner::Status s);

}  // namespace trace
