/*
 * Wraps file, path and /proc calls so that failure comes back as a value: a one-line reason,
 * false, or an empty result. The reasons come from errno through error_text, so they are made
 * before another call can overwrite it. check_folder finds out by trying, while replace_file
 * prepares the content beside its target and publishes it with one rename. No state is kept
 * between calls.
 */
#include "system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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
    // The stream may hold the text in its buffer until now, so a refused write may show only after
    // the close.
    f.close();
    return !f.fail();
}

std::optional<std::string> check_folder(const std::string& dir,
                                        const std::vector<std::string>& files,
                                        const std::vector<std::string>& folders)
{
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        return "could not make " + dir + ": " + error_text();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return "could not look at " + dir + ": " + error_text();
    // mkdir gives EEXIST for a plain file too, hence this test; stat follows links, so a link to a
    // folder passes.
    if (!S_ISDIR(st.st_mode))
        return dir + " is not a folder";
    // mkstemp rewrites the six X in place, so probe then holds the real name for the unlink.
    std::string probe = dir + "/.probe-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0)
        return "cannot write into " + dir + ": " + error_text();
    ::close(fd);
    ::unlink(probe.c_str());
    for (const std::string& f : files) {
        std::string path = dir;
        path += '/';
        path += f;
        // lstat does not follow links, so a link to a folder passes: replace_file's rename would
        // replace the link itself. The next loop uses stat, where such a link counts as a folder.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return "cannot write " + path + ": it is a folder";
    }
    for (const std::string& f : folders) {
        std::string path = dir;
        path += '/';
        path += f;
        if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return "cannot make " + path + ": it is there, and not a folder";
    }
    return std::nullopt;
}

namespace {

// The process's umask, read where reading it changes nothing that another
// thread could see at that moment (umask() sets it to read it).
mode_t current_umask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The value is octal text after a tab, which strtoul skips: 0022 gives 18, which is 022.
        if (line.starts_with("Umask:"))
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

std::optional<std::string> replace_file(const std::string& path, std::string_view content)
{
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return "could not write " + path + ": " + error_text();
    int error = 0;
    std::size_t done = 0;
    while (done < content.size() && error == 0) {
        // A write may take only part, and the next turn goes on from done. EINTR leaves error at
        // 0, so the same bytes are tried again.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            error = ENOSPC;  // took nothing, and said no more
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    // mkstemp makes it 0600; the file is for anyone the umask allows.
    if (error == 0 && ::fchmod(fd, 0666 & ~current_umask()) != 0)
        error = errno;
    // Closed before the rename, so that an error reported only at the close still leaves path
    // untouched.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return "could not write " + path + ": " + error_text(error);
    }
    return std::nullopt;
}

std::optional<std::string> on_path(const std::string& name, std::string_view path)
{
    std::string_view dirs = path;
    while (true) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        // With path "/bin::/opt" the candidates are /bin/name, ./name and /opt/name.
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

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: comm may hold blanks, so read after ')'.
        const std::size_t close = line.rfind(')');
        // The process may have ended since the listing, which leaves line empty.
        if (close == std::string::npos)
            continue;
        char state = 0;
        pid_t ppid = 0;
        // From "12 (a b) S 7" this reads " S 7": state S, parent 7.
        std::istringstream rest(line.substr(close + 1));
        rest >> state >> ppid;
        if (ppid == parent)
            found.push_back(std::stoi(name));
    }
    return found;
}

}  // namespace runner
