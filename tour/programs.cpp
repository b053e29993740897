/*
 * Resolves each program name to the first path this process may execute, and turns a name with no
 * such path into a line of the missing list.
 */
#include "programs.h"

#include <unistd.h>

namespace tour {

Lookup find_programs(const std::string& beside, const Programs& built)
{
    Lookup found;
    for (const auto& [name, built_path] : built) {
        std::vector<std::string> tried;
        if (!beside.empty()) {
            tried.push_back(beside);
            tried.back() += '/';
            tried.back() += name;
        }
        // Tried last, so a copy beside the tour wins over the built one.
        tried.push_back(built_path);
        bool there = false;
        for (const std::string& t : tried) {
            if (!there && access(t.c_str(), X_OK) == 0) {
                found.programs[name] = t;
                there = true;
            }
        }
        if (there)
            continue;
        // With two paths tried this reads "baton: not at A/baton nor B/baton".
        std::string report = name + ": not at";
        for (std::size_t i = 0; i < tried.size(); i++)
            report += (i == 0 ? " " : " nor ") + tried[i];
        found.missing.push_back(report);
    }
    return found;
}

}  // namespace tour
