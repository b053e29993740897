// The workloads the scheduler runs each technique's code under, and the
// guarantees each checks: what the models check (docs/models/README.md),
// checked on the real code.
#pragma once

#include "code.h"
#include "narration.h"
#include "scheduler.h"

#include <map>
#include <optional>
#include <string>

namespace sched {

// A guarantee broken is named by its kind of fault, as the tour and the
// mistakes' list name it (narration::Broken).
inline std::string kind(narration::Broken k)
{
    return std::string(narration::name(k));
}

// A configuration as the command line gives it: words NAME=VALUE.
using Setting = std::map<std::string, std::string>;

// The workload of subject s in the configuration given, or why not: an
// unknown name or a value out of range.
struct Made {
    std::optional<Workload> workload;
    std::string error;
    std::string configuration;  // the configuration in words, for the output
};
Made make_workload(const Subject& s, const Setting& setting);

// Each technique's configuration, with its defaults, in words.
std::string configuration_help();

// The guarantees checked, in a sentence each, by technique.
std::string guarantees(std::string_view technique);

}  // namespace sched
