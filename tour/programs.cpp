/*
 * Settles where each of the five programs will be run from: the first of its candidate paths that
 * this user may execute wins. A program with no such path keeps its path unset and adds a line to
 * missing, so one call reports them all.
 */
#include "programs.h"

#include <unistd.h>

namespace tour {

Lookup find_programs(const std::string& beside, const Programs& built)
{
    Lookup found;
    const auto find = [&](const char* name, const std::string& built_path, std::string& path) {
        std::vector<std::string> tried;
        // An empty beside is passed over, or "baton" would be looked for as "/baton".
        if (!beside.empty())
            tried.push_back(beside + "/" + name);
        tried.push_back(built_path);
        for (const std::string& t : tried) {
            if (access(t.c_str(), X_OK) == 0) {
                path = t;
                return;
            }
        }
        std::string report = std::string(name) + ": not at";
        for (std::size_t i = 0; i < tried.size(); i++)
            report += (i == 0 ? " " : " nor ") + tried[i];
        found.missing.push_back(report);
    };
    find("conveyor", built.conveyor, found.programs.conveyor);
    find("server", built.server, found.programs.server);
    find("client", built.client, found.programs.client);
    find("baton", built.baton, found.programs.baton);
    find("tandem", built.tandem, found.programs.tandem);
    return found;
}

}  // namespace tour
