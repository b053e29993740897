// The runs of trace_check (trace_check.cpp, the one program that includes
// this): its command under a perf of its own, and that perf's script of the
// record, read back as it comes. perf's own noise stays out of what the user
// sees, no argument ever reaches a shell, and a signal that ends
// trace_check ends the run first.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace check_run {

// SIGINT, SIGTERM and SIGHUP from here on end the run, its perf and the
// command with it, and then trace_check, of the same signal.
void catch_signals();

// Runs command under perf record with options (its clock and events) into
// data, its output trace_check's own and its errors too, but for perf's
// noise. The command's exit status (128 + the signal that ended it), or
// nothing, said why, if the command cannot be run.
std::optional<int> record(const std::string& data, const std::vector<std::string>& options,
                          const std::vector<std::string>& command);

// Calls each with every line of perf's script of the record data, a "\n"
// after each, as it comes; false, said why, if perf could not read it.
bool script(const std::string& data, const std::function<void(const std::string&)>& each);

}  // namespace check_run
