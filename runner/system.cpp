#include "system.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

namespace runner {

std::string error_text()
{
    return error_text(errno);
}

std::string error_text(int error)
{
    return std::generic_category().message(error);
}

bool write_file(const char* path, const std::string& text)
{
    std::ofstream f(path);
    f << text;
    f.close();
    return !f.fail();
}

std::optional<std::string> on_path(const std::string& name, std::string_view path)
{
    std::string_view dirs = path;
    while (true) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        const std::string candidate = (dir.empty() ? "." : std::string(dir)) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

std::optional<std::string> on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): nothing sets it
    return on_path(name, path != nullptr ? path : "/usr/bin:/bin");
}

}  // namespace runner
