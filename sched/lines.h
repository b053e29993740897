// Source lines and names for what the scheduler shows: where a call was
// made, read from the program's own debug information (libdw), and the
// name of a function or an object by its address.
#pragma once

#include "scheduler.h"

#include <string>

namespace sched {

struct SourceLine {
    std::string file;  // as the compiler was given it
    int line = 0;
};

// The first frame of site that lies in a .cpp file (the programs' shared
// headers, lib/program.h and semaphores/demo.h, and the standard library's
// are passed over, to the line of the program that made the call).
SourceLine source_line(const Site& site);
// "circular_array.cpp:47", the file shown from the project's folders on.
std::string where(const Site& site);
// The symbol at an address: a function, or a variable ("sa"), demangled,
// without "(anonymous namespace)::"; its address in hexadecimal if none.
std::string symbol_name(const void* address);

}  // namespace sched
