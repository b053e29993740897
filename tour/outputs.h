// What the tour writes besides its standard output, checked before the
// first program runs: a wrong path must not cost a whole run.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tour {

// Why this tour cannot record its programs (no uftrace, an untraced build,
// a faked clock), as one line, or nothing. again is how to ask for the
// same in the traced build ("--trace DIR").
std::optional<std::string> cannot_trace(const std::string& again);

// What a traced run cannot record here, to say once before the first
// program runs (that perf may not record the kernel's wake-ups, and what
// the traces' lines then claim), or nothing.
std::optional<std::string> trace_note();

// The folder of traces made if it is not there, checked as
// runner::check_folder checks it for the files and folders a run writes,
// and held until this process ends: a second run that would record into
// the same folder, and mix its programs' data with this one's, is refused.
// Why not, as one line, or nothing.
std::optional<std::string> prepare_trace_folder(const std::string& dir,
                                                const std::vector<std::string>& files,
                                                const std::vector<std::string>& folders);

}  // namespace tour
