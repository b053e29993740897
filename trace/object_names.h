// The names a program gives its objects, read from its own debug
// information (DWARF, through libdw), so that the tracer can say which
// mutex or condition variable a wait was on as the program's source says
// it. The programs must be built with -g (the trace preset's Debug build
// is), else nothing is known of them.
//
// The debug information places every object of static storage (a global,
// a static member, a function's static), and within each, every member of
// its class. An object on the heap or the stack it does not place; but a
// condition wait names both a condition variable and its mutex, and where
// the program's classes hold a mutex and a condition variable that far
// apart in only one way, the two are those members.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace trace {

// What the debug information of an executable tells of its objects.
struct ProgramObjects {
    // Run-time address -> name: "canInsert", "mutex", "sa". Where an object
    // and its first member begin at one address, the innermost is named:
    // the mutex of `ca`, not `ca`. An element of an array of mutexes,
    // condition variables or classes is named by its index ("forks[2]",
    // "slots[1].lock"); a member of a union is not named, nor a member
    // whose name is the implementation's (_M_mutex inside a std::mutex
    // `m` is `m`).
    std::map<std::uint64_t, std::string> fixed;
    // The classes that hold both a mutex and a condition variable (each a
    // pthread_mutex_t or pthread_cond_t, or holding one), by the offsets of
    // these in an object of the class, once each distinct layout.
    struct Layout {
        std::map<std::uint64_t, std::string> mutexes;
        std::map<std::uint64_t, std::string> conditions;
        bool operator<(const Layout& o) const
        {
            return std::tie(mutexes, conditions) < std::tie(o.mutexes, o.conditions);
        }
    };
    std::set<Layout> layouts;
};

// Reads them from executable, loaded at loaded_at (0 for one that is not
// position independent: its addresses are its own). build_id, when not
// empty, is the executable's GNU build id in hex, as the recording saw it:
// a file rebuilt since tells nothing. Nothing for a file that cannot be
// read or has no debug information.
ProgramObjects program_objects(const std::string& executable, std::uint64_t loaded_at,
                               const std::string& build_id);

// Adds to names (run-time address -> name) the condition variable and the
// mutex of each condition wait (condition, mutex) that names does not hold,
// where the layouts agree on one reading of them: every layout whose mutex
// and condition variable lie as far apart names them alike.
void name_by_waits(const ProgramObjects& program,
                   const std::vector<std::pair<std::uint64_t, std::uint64_t>>& waits,
                   std::map<std::uint64_t, std::string>& names);

}  // namespace trace
