/*
 * Carries a benchmark's data out of the process, either into a file that appears whole or through
 * a descriptor to the run that started a sitting. begin picks the channel and must come first;
 * write_data and end_early then both go through put, under one mutex, because they can be called
 * from different threads. OutputFile does its checks and creates its temporary on construction,
 * and commit later fills and renames it. With no channel chosen, the data is dropped silently.
 */
#include "output.h"

#include "fail.h"
#include "machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace bench {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void cannot_write(const std::string& path, const std::string& why)
{
    fail("cannot write " + path + ": " + why);
}

std::string error_words(int error)
{
    return std::generic_category().message(error);
}

// All of text to fd, or the error.
int write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal arrived before any byte was written, so the same write is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // A write may take only part of the text, as a pipe often does; the loop goes on from
        // there.
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

mode_t default_mode()
{
    // umask tells the old mask only by setting a new one, so it is put back at once. A mask of 022
    // gives 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path))
{
    const fs::path p(path_);
    const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0)
        cannot_write(path_, "its folder " + folder + ": " + error_words(errno));
    if (!S_ISDIR(st.st_mode))
        cannot_write(path_, folder + " is not a folder");
    if (stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        cannot_write(path_, "it is a folder");
    // The temporary sits in the target's own folder because rename cannot cross file systems:
    // out/a.json is prepared as out/.a.json. and six characters that mkostemp fills in.
    std::string name = (fs::path(folder) / ("." + p.filename().string() + ".XXXXXX")).string();
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0)
        cannot_write(path_, "cannot create a file in " + folder + ": " + error_words(errno));
    // mkostemp has written the real name into the string, so it can be copied only now.
    temporary_ = name;
    remove_at_end(temporary_);
}

OutputFile::~OutputFile()
{
    // commit sets fd_ to -1, so after it there is nothing here to remove.
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temporary_.c_str());
        keep_at_end(temporary_);
    }
}

// Can be used once per object, since the descriptor is closed whatever happens. The first error is
// the one reported, and up to the rename the old file at the path is untouched.
void OutputFile::commit(const std::string& text)
{
    int error = write_all(fd_, text);
    // mkostemp creates the file readable by its owner alone; this gives it the mode an ordinary
    // new file would have.
    if (error == 0 && fchmod(fd_, default_mode()) != 0)
        error = errno;
    // close can report a write error that came late, so its result counts before the rename.
    if (::close(fd_) != 0 && error == 0)
        error = errno;
    fd_ = -1;
    if (error == 0 && std::rename(temporary_.c_str(), path_.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary_.c_str());
        cannot_write(path_, error_words(error));
    }
    keep_at_end(temporary_);
}

namespace {

// The data channel of this process; the mutex lets the watchdog's end and
// the run's own end never write at once.
std::mutex data_mutex;
std::unique_ptr<OutputFile> data_file;  // guarded by data_mutex
bool to_run = false;                    // guarded by data_mutex: a sitting's pipe
nlohmann::json data_header;             // guarded by data_mutex

// The caller must hold data_mutex.
void put(const nlohmann::json& data)
{
    const std::string text = data.dump(1) + "\n";
    if (to_run) {
        if (const int error = write_all(sitting_data_fd, text); error != 0)
            fail("sitting: cannot hand the data to the run", error);
        ::close(sitting_data_fd);
    } else if (data_file) {
        data_file->commit(text);
    }
}

}  // namespace

void begin(const Options& o, const nlohmann::json& header)
{
    const std::lock_guard lock(data_mutex);
    data_header = header;
    catch_signals();
    if (o.sitting > 0) {
        // The kernel ends the sitting when the run that started it dies.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
            fail("sitting: cannot end with its run", errno);
        to_run = true;
        // The recorders the watchdog starts must not hold the run's pipe open.
        if (fcntl(sitting_data_fd, F_SETFD, FD_CLOEXEC) != 0)
            fail("sitting: no data descriptor from the run", errno);
    } else if (!o.json_path.empty()) {
        data_file = std::make_unique<OutputFile>(o.json_path);
    }
}

void write_data(nlohmann::json data)
{
    const std::lock_guard lock(data_mutex);
    data["load_average_after"] = read_line("/proc/loadavg");
    put(data);
}

void end_early(const nlohmann::json& record, const std::string& said)
{
    const std::lock_guard lock(data_mutex);
    // A copy, so the record of a pass that never ended still says which benchmark and machine it
    // came from.
    nlohmann::json data = data_header;
    data["load_average_after"] = read_line("/proc/loadavg");
    data["ended"] = record;
    // Said before the data is written, so the reason is shown even if that write fails.
    std::fprintf(stderr, "%s\n", said.c_str());
    put(data);
    // _Exit flushes no streams and runs no destructors, which suits a process whose other threads
    // may still be stuck; buffered output must be flushed by hand first.
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace bench
