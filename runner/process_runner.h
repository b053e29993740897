// A small process runner for end-to-end runs of the programs: start a program
// with a pipe to its standard input and sockets from its output, write to its
// input, read its output lines each with the time it was written, wait for its exit with a
// deadline, and kill it by its pid when the deadline passes.
#pragma once

#include "deadline.h"  // poll_until

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace runner {

using Clock = std::chrono::steady_clock;

// A deadline the given time from now.
inline Clock::time_point after(Clock::duration d)
{
    return Clock::now() + d;
}

struct Line {
    Clock::time_point at;  // when the program wrote the line's end
    std::string text;      // without the newline
    bool complete = true;  // false for bytes cut off by the end of the stream
};

// Counts the lines whose text is exactly `text`.
std::size_t count(const std::vector<Line>& lines, std::string_view text);

// The texts of the lines, in order.
std::vector<std::string> texts(const std::vector<Line>& lines);

// The read end of a socket, drained by a thread of its own that splits what
// arrives into lines, each stamped with the moment it was written. Several
// processes may write into one sink; the lines then keep the true order of
// their writes. Across sinks, the stamps give that order.
class LineSink {
public:
    LineSink();
    ~LineSink();
    LineSink(const LineSink&) = delete;
    LineSink& operator=(const LineSink&) = delete;
    LineSink(LineSink&&) = delete;
    LineSink& operator=(LineSink&&) = delete;

    // The write end, for a child's standard output or error.
    int write_fd() const { return write_fd_; }
    // Closes this process's copy of the write end; the stream ends once every
    // child holding it has ended too. Called by Process once it has started
    // the child of a sink it owns; call it yourself for a shared sink.
    void close_write();

    std::vector<Line> lines() const;
    // The lines from the first-th on: a reader that keeps up copies each
    // line once, however many have come.
    std::vector<Line> lines_from(std::size_t first) const;
    // Waits until done(lines) holds or the deadline passes; true if it held.
    bool wait_until(const std::function<bool(const std::vector<Line>&)>& done,
                    Clock::time_point deadline) const;
    // Waits until at least n lines have arrived.
    bool wait_lines(std::size_t n, Clock::time_point deadline) const;
    // Waits until some line reads exactly text.
    bool wait_line(std::string_view text, Clock::time_point deadline) const;
    // Waits until every writer has closed its end.
    bool wait_closed(Clock::time_point deadline) const;

private:
    void read_all();

    int read_fd_ = -1;
    int write_fd_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Line> lines_;  // guarded by mutex_
    bool closed_ = false;      // guarded by mutex_
    std::thread reader_;
};

enum class Input {
    pipe,        // written through Process::write
    null,        // /dev/null: the program reads an end of input at once
    unreadable,  // open for writing only: every read fails (EBADF)
    directory,   // a directory: every read fails (EISDIR)
};

enum class Output {
    sink,        // into the LineSink out, or one of the process's own
    closed,      // descriptor 1 closed: every write fails
    descriptor,  // out_fd, the caller's: a pipe it does not read, /dev/full
};

struct Options {
    Input input = Input::pipe;
    Output output = Output::sink;
    int out_fd = -1;           // standard output with Output::descriptor
    LineSink* out = nullptr;   // shared sink for standard output, or own one
    LineSink* err = nullptr;   // shared sink for standard error, or own one
    std::optional<uid_t> uid;  // run as this user and group id
    // "NAME=value" entries added to the program's environment, replacing
    // any of the same name: a preload reaches the program, never the caller.
    std::vector<std::string> env;
    // Killed should the thread that started it end first, for a caller that
    // must leave nothing behind, even when it is killed itself.
    bool end_with_caller = false;
    // Starts the program in a process group of its own, and kills the whole
    // group, not only the program: for a program that starts others and
    // does not end them when it is killed (uftrace record leaves the
    // program it records running).
    bool own_group = false;
    // When the program is killed before its end: first asked to stop
    // (SIGTERM to the program alone), and given this long to end by itself,
    // before it (or its group) is killed. For a recorder at the head of the
    // group, which then writes out what it has recorded; zero, the default,
    // kills at once.
    std::chrono::milliseconds stop_grace{0};
};

// A program that reads an end of input at once, output to its own sinks.
inline Options no_input()
{
    Options options;
    options.input = Input::null;
    return options;
}

// What a wait saw: a normal exit with its status, a death by a signal, the
// deadline, at which the process was killed, or a program that could not be
// started at all (value: the errno of the failed exec or change of user).
struct Status {
    enum Kind { exited, signalled, timed_out, not_started } kind;
    int value;  // exit status, signal number or errno
    bool operator==(const Status&) const = default;
};
Status exited(int code);
// "exit status 255", "killed by signal 9", "could not be started: No such
// file or directory", ...
std::string describe(const Status& status);
void PrintTo(const Status& status, std::ostream* os);  // NOLINT(readability-identifier-naming)

class Process {
public:
    explicit Process(const std::vector<std::string>& argv, Options options = {});
    // Kills the process if it still runs, and reaps it.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&&) = delete;
    Process& operator=(Process&&) = delete;

    pid_t pid() const { return pid_; }
    // Why the program could not be started (an errno), or nothing once it
    // runs. Known as soon as the constructor returns.
    std::optional<int> start_error() const { return start_error_; }
    // Writes bytes to standard input; returns false if the pipe is closed.
    bool write(std::string_view bytes);
    void close_stdin() noexcept;

    LineSink& out() { return *out_; }
    LineSink& err() { return *err_; }

    // Waits for the exit; at the deadline kills the process and says so.
    Status wait(Clock::time_point deadline);
    // True while the process has not ended (and has not been reaped).
    bool running();
    void kill() noexcept;

private:
    // Collects the exit status if the process has ended (or, with block,
    // once it ends); true once it has.
    bool reap(bool block) noexcept;

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    bool fakes_clock_ = false;  // libfaketime preloaded: its files to remove
    bool own_group_ = false;
    std::chrono::milliseconds stop_grace_{0};
    std::optional<Status> status_;
    std::optional<int> start_error_;
    std::unique_ptr<LineSink> own_out_;
    std::unique_ptr<LineSink> own_err_;
    LineSink* out_ = nullptr;
    LineSink* err_ = nullptr;
};

// Where run_to_end puts what the program writes to standard error.
enum class Errors {
    merged,  // into Ran::lines, among the lines of standard output
    apart,   // into Ran::errors: Ran::lines is then standard output alone
};

// What a program run to its end left: how it ended, and what it wrote to
// standard output and error, merged in the order of the writes unless
// standard error was kept apart.
struct Ran {
    Status status;
    std::vector<std::string> lines;
    std::vector<std::string> errors;  // standard error, with Errors::apart
    // Whether the output ended: false when something the program left running
    // still held it ten seconds after the program had ended.
    bool closed = false;
};

// Runs argv with options until it ends, killed once limit has passed, and
// collects its output into sinks of its own (options.out and options.err
// are replaced). With options.own_group, whatever the program left running
// in its group is killed at the end too.
Ran run_to_end(const std::vector<std::string>& argv, Options options, Clock::duration limit,
               Errors errors = Errors::merged);

}  // namespace runner
