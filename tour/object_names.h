// The names a program gives the objects it keeps at fixed addresses, read
// from its own debug information (DWARF, through libdw): every variable of
// static storage (a global, a static member, a function's static), and
// within each, every member of its class, so that a mutex or a condition
// variable inside an object is known by its member's name. The tracer names
// the objects its waits are on by them; the programs must be built with -g
// (the trace preset's Debug build is), else nothing is known of them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace trace {

// Run-time address -> name: "canInsert", "mutex", "sa". Where an object
// and its first member begin at one address, the innermost is named: the
// mutex of `ca`, not `ca`. Members of unions and elements of arrays are
// not named. loaded_at is where the executable was loaded (0 for one that
// is not position independent: its addresses are its own). build_id, when
// not empty, is the executable's GNU build id in hex, as the recording
// saw it: a file rebuilt since names nothing. Nothing for a file that
// cannot be read or has no debug information.
std::map<std::uint64_t, std::string>
object_names(const std::string& executable, std::uint64_t loaded_at, const std::string& build_id);

}  // namespace trace
