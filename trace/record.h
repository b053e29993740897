// Recording a traced run: the command that runs a program under uftrace
// (and, where perf may, perf recording the kernel's wake-ups beside it),
// every recorder below trace_guard, which leaves nothing of them behind
// when its caller dies; and whether the recorders are there at all.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trace {

// The command that builds a program of one's own for tracing, before its
// sources and "-o PROGRAM": the debug information names its objects (-g);
// every function of the program calls the hooks uftrace records on entry
// and exit, but none of the C++ standard library's inline functions, whose
// own calls would crowd the recording and take the threads' names.
constexpr std::string_view compile_command =
    "g++ -std=c++20 -g -pthread -finstrument-functions "
    "-finstrument-functions-exclude-file-list=/usr/include/";

// Nothing when program (a path) is one uftrace can follow: an executable
// built with -finstrument-functions (or -pg); otherwise why not, as the end
// of a line for the user: "not instrumented: build it with g++ ...".
std::optional<std::string> not_traceable(const std::string& program);

// Where the uftrace program is, found on PATH, or nothing.
std::optional<std::string> uftrace_path();
// Nothing when uftrace is there; otherwise what is missing and how to
// install it, as one line for the user.
std::optional<std::string> missing();

// Nothing when this process runs on the real clock; otherwise, as one line,
// that libfaketime is preloaded into it: it would fake the clock of the
// caller's own stamps and, inherited, of the programs and their recorders,
// while a trace compares them all with the kernel's, on the real one.
std::optional<std::string> clock_faked();

// Whether perf (Debian's linux-perf) may record a program here with the
// given options of perf record (its events: "-e", "sched:sched_waking"):
// nothing if it may, which it is asked by recording `true`; otherwise why
// not, as one line: "perf is not installed ...", or "perf may not record
// the scheduler here (perf_event_paranoid 2, not root): No permission to
// enable sched:sched_waking event." in perf's own words.
std::optional<std::string> perf_refuses(const std::vector<std::string>& options);

// Whether a line perf wrote on its standard error is its noise, there on a
// successful run too: libtraceevent's complaint about an event's format
// that this perf cannot parse (the kernel's is newer).
bool perf_noise(std::string_view line);

// Where the kernel's record can be had: nothing when perf can record the
// scheduler's wake-ups of a program here; otherwise why not, as one line
// (perf_refuses). Asked once, then remembered.
std::optional<std::string> kernel_missing();

// For a caller that records programs here, to say once: nothing where the
// kernel's record can be had; otherwise why not, what the traces' lines
// then claim, and what would let perf record it.
std::optional<std::string> without_kernel();

// The command that runs argv under uftrace and records it into the data
// directory dir (uftrace makes it, and renames an old one to dir.old);
// uftrace's own messages go to dir + ".log", never to the program's
// streams. Where the kernel's record can be had (kernel_missing), perf
// records the wake-ups of the same run beside it, on the same clock, into
// dir + ".perf". The recorders run below trace_guard, which kills what
// they leave running when its caller dies, even by SIGKILL, through
// uftrace's own forks; a caller that kills the run itself starts it with
// runner::Options::own_group set: killing uftrace alone leaves the program
// running.
std::vector<std::string> record_command(const std::string& dir,
                                        const std::vector<std::string>& argv,
                                        bool kernel = !kernel_missing());

// Holds the folder dir for recordings of this process until it ends (a
// lock that its death lets go of, however it dies): a second run that would
// record into the same folder, and mix its programs' data with this one's,
// is refused. Nothing once held; otherwise why not, as one line.
std::optional<std::string> hold_folder(const std::string& dir);

// Runs a recorder's command (uftrace, perf) to its end, at most two minutes,
// and calls each with every line of its standard output, without its
// "\n", as it comes. Throws std::runtime_error with the command, how it
// ended and what it printed on its standard error if it did not exit with
// status 0.
void each_line(const std::vector<std::string>& argv,
               const std::function<void(std::string_view)>& each);

// The same, with its whole standard output returned, a "\n" after each
// line.
std::string output_of(const std::vector<std::string>& argv);

}  // namespace trace
