// The machine's facts as the benchmarks read them at run time, and the
// cores they may use.
#pragma once

#include "options.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace bench {

std::string read_line(const std::string& path);

// The value after "key<blanks>:" on the first line that starts with key.
std::string proc_field(const std::string& path, const std::string& key);

// The cores this process may run on, in the order the kernel numbers them.
std::vector<int> allowed_cores();

// 0 when the calling thread now runs on `core` alone, else the error.
int pin(int core);

// "8-11", "11,10", "1,3-5": the cores in their order, runs of consecutive
// numbers written as a range.
std::string core_list(const std::vector<int>& cores);

// Read now, from the machine the benchmark runs on.
nlohmann::json machine_facts();

// What every benchmark's data starts with: its name, the date, the command
// as run, the machine and the load average before.
nlohmann::json header(const std::string& name, const Options& o);

}  // namespace bench
