#include "system.h"

#include <cerrno>
#include <fstream>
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

}  // namespace runner
