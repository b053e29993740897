#include "process_runner.h"

#include "pace.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <stdexcept>
#include <system_error>

namespace runner {

namespace {

[[noreturn]] void throw_errno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Moves a descriptor of the runner's own above the standard three, closing
// the original. A caller started with 0, 1 or 2 closed would otherwise have
// its sockets and pipes take those numbers: its own printf would write into
// a program's sink, and in the child a dup2 onto the number the descriptor
// already has would leave its close-on-exec flag set, so that the program
// would start with that stream closed.
int above_standard(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int e = errno;
    ::close(fd);
    errno = e;
    return moved;
}

// Both ends of a pipe or socket pair, moved above the standard three.
bool both_above_standard(int (&fds)[2])
{
    fds[0] = above_standard(fds[0]);
    fds[1] = above_standard(fds[1]);
    if (fds[0] >= 0 && fds[1] >= 0)
        return true;
    const int e = errno;
    for (const int fd : fds) {
        if (fd >= 0)
            ::close(fd);
    }
    errno = e;
    return false;
}

// A poll interval for waitpid: short against the programs' second-long
// pauses, long enough not to load a shared machine.
constexpr auto poll_interval = std::chrono::milliseconds(2);

// The caller's environment with the given "NAME=value" entries put in,
// each replacing any entry of the same name.
std::vector<std::string> environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
        const std::string_view entry(*e);
        const auto same_name = [&](const std::string& x) {
            const std::size_t eq = x.find('=');
            return entry.substr(0, entry.find('=')) == std::string_view(x).substr(0, eq);
        };
        if (std::none_of(extra.begin(), extra.end(), same_name))
            env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace

std::size_t count(const std::vector<Line>& lines, std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const Line& l) { return l.text == text; }));
}

std::vector<std::string> texts(const std::vector<Line>& lines)
{
    std::vector<std::string> t;
    t.reserve(lines.size());
    for (const Line& l : lines)
        t.push_back(l.text);
    return t;
}

LineSink::LineSink()
{
    // A socket rather than a pipe: the kernel stamps every record with the
    // moment it was written, so lines that different processes wrote into
    // different sinks can be put in their true order, even microseconds
    // apart. Each write becomes one record; the line buffering of the
    // programs makes that one line.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0 ||
        !both_above_standard(fds))
        throw_errno("socketpair");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    const int on = 1;
    if (setsockopt(read_fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
        throw_errno("setsockopt SO_TIMESTAMPNS");
    shutdown(read_fd_, SHUT_WR);
    reader_ = std::thread([this] { read_all(); });
}

LineSink::~LineSink()
{
    close_write();
    // The reader ends at the end of the stream; a child that still holds the
    // write end must have been killed by its Process first.
    reader_.join();
    ::close(read_fd_);
}

void LineSink::close_write()
{
    std::lock_guard lock(mutex_);
    if (write_fd_ >= 0) {
        ::close(write_fd_);
        write_fd_ = -1;
    }
}

namespace {

// The steady-clock time of a kernel stamp, which is on the real-time clock.
Clock::time_point steady_time(const timespec& stamp)
{
    timespec real_now{};
    clock_gettime(CLOCK_REALTIME, &real_now);
    const auto steady_now = Clock::now();
    const auto age = std::chrono::seconds(real_now.tv_sec - stamp.tv_sec) +
                     std::chrono::nanoseconds(real_now.tv_nsec - stamp.tv_nsec);
    return steady_now - std::chrono::duration_cast<Clock::duration>(age);
}

}  // namespace

void LineSink::read_all()
{
    std::string partial;
    std::vector<char> chunk(4096);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    for (;;) {
        // A record is read whole or not at all: whatever part of it did not
        // fit the buffer would be lost. Peek at its length first and make
        // room for it.
        ssize_t n = recv(read_fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > static_cast<ssize_t>(chunk.size()))
            chunk.resize(static_cast<std::size_t>(n));
        iovec iov{chunk.data(), chunk.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        n = recvmsg(read_fd_, &msg, 0);
        if (n < 0 && errno == EINTR)
            continue;
        Clock::time_point at = Clock::now();
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                at = std::min(at, steady_time(stamp));
            }
        }
        std::lock_guard lock(mutex_);
        if (n <= 0) {
            if (!partial.empty())
                lines_.push_back({at, partial, false});
            closed_ = true;
            changed_.notify_all();
            return;
        }
        for (ssize_t i = 0; i < n; i++) {
            if (chunk[i] == '\n') {
                lines_.push_back({at, partial, true});
                partial.clear();
            } else {
                partial.push_back(chunk[i]);
            }
        }
        changed_.notify_all();
    }
}

std::vector<Line> LineSink::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<Line> LineSink::lines_from(std::size_t first) const
{
    std::lock_guard lock(mutex_);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines_.size())),
            lines_.end()};
}

bool LineSink::wait_until(const std::function<bool(const std::vector<Line>&)>& done,
                          Clock::time_point deadline) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return done(lines_); });
}

bool LineSink::wait_lines(std::size_t n, Clock::time_point deadline) const
{
    return wait_until([n](const std::vector<Line>& lines) { return lines.size() >= n; }, deadline);
}

bool LineSink::wait_line(std::string_view text, Clock::time_point deadline) const
{
    return wait_until([text](const std::vector<Line>& lines) { return count(lines, text) > 0; },
                      deadline);
}

bool LineSink::wait_closed(Clock::time_point deadline) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return closed_; });
}

Status exited(int code)
{
    return {Status::exited, code};
}

std::string describe(const Status& status)
{
    switch (status.kind) {
    case Status::exited:
        return "exit status " + std::to_string(status.value);
    case Status::signalled:
        return "killed by signal " + std::to_string(status.value);
    case Status::timed_out:
        return "still running at the deadline";
    case Status::not_started:
        return "could not be started: " + std::generic_category().message(status.value);
    }
    return "?";
}

void PrintTo(const Status& status, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << describe(status);
}

namespace {

// The descriptor the program's standard input comes from, in fds[0], and
// for Input::pipe the end the runner writes, in fds[1].
void open_input(Input input, int (&fds)[2])
{
    switch (input) {
    case Input::pipe:
        if (pipe2(fds, O_CLOEXEC) != 0 || !both_above_standard(fds))
            throw_errno("pipe2");
        break;
    case Input::null:
        fds[0] = above_standard(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        break;
    case Input::unreadable:
        fds[0] = above_standard(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        break;
    case Input::directory:
        fds[0] = above_standard(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        break;
    }
    if (fds[0] < 0)
        throw_errno("open standard input");
}

// The strings as execve takes them: pointers into them, then a null one.
std::vector<char*> c_strings(const std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string& s : strings)
        pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// What the child needs between fork and exec, all of it made before the
// fork: a child of a threaded process may only make async-signal-safe
// calls there.
struct Child {
    char* const* argv;
    char* const* envp;
    int from[3];  // becomes standard input, output and error
    int report;   // the write end of the pipe a failure to start goes into
    pid_t parent;
};

// Sends the errno of the child's failed step to the parent, and ends the
// child.
[[noreturn]] void give_up(int report)
{
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    _exit(127);
}

// The child's way from fork to the program: its group, its standard three,
// its user, its end with the caller, then exec. Any failure goes to the
// parent as an errno through the report pipe.
[[noreturn]] void run_child(Child c, const Options& options)
{
    // An ignored signal stays ignored across exec: give the program the
    // default it would have had.
    signal(SIGPIPE, SIG_DFL);
    if (options.own_group && setpgid(0, 0) != 0)
        give_up(c.report);
    // dup2 clears close-on-exec on the copies it makes, but makes none, and
    // clears nothing, when a descriptor already has the number it is to
    // take; and a copy onto 0 or 1 would overwrite a caller's descriptor of
    // that number still to be copied. So a source among the standard three
    // (only the caller's out_fd can be one) is first copied out of their
    // way.
    for (int& fd : c.from) {
        if (fd >= 0 && fd <= STDERR_FILENO && (fd = fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0)
            give_up(c.report);
    }
    if (dup2(c.from[0], STDIN_FILENO) < 0 || dup2(c.from[1], STDOUT_FILENO) < 0 ||
        dup2(c.from[2], STDERR_FILENO) < 0)
        give_up(c.report);
    if (options.output == Output::closed)
        ::close(STDOUT_FILENO);
    if (options.uid) {
        const gid_t gid = *options.uid;
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(*options.uid) != 0)
            give_up(c.report);
    }
    // After the change of user, which clears it. The signal comes when the
    // thread that started the program ends; if the caller is gone already,
    // the program must not start at all.
    if (options.end_with_caller && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != c.parent))
        give_up(c.report);
    execve(c.argv[0], c.argv, c.envp);
    give_up(c.report);
}

// What the child reported through the pipe: the errno it could not start
// with, or nothing once the write end closed at a successful exec.
std::optional<int> start_report(int fd)
{
    int e = 0;
    ssize_t got = 0;
    do {
        got = ::read(fd, &e, sizeof e);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got == static_cast<ssize_t>(sizeof e))
        return e;
    return std::nullopt;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, Options options)
{
    if (argv.empty())
        throw std::invalid_argument("Process: empty argv");
    if (options.out == nullptr) {
        own_out_ = std::make_unique<LineSink>();
        options.out = own_out_.get();
    }
    if (options.err == nullptr) {
        own_err_ = std::make_unique<LineSink>();
        options.err = own_err_.get();
    }
    out_ = options.out;
    err_ = options.err;

    int in_fds[2] = {-1, -1};
    open_input(options.input, in_fds);
    const std::vector<char*> args = c_strings(argv);
    const std::vector<std::string> env = environment(options.env);
    fakes_clock_ = fakes_clock(env);
    const std::vector<char*> envp = c_strings(env);
    const int out_fd = options.output == Output::descriptor ? options.out_fd : out_->write_fd();
    // The child reports a failure to start through this pipe: its write end
    // closes at a successful exec, so the parent reads either an errno or
    // the end of the stream.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0 || !both_above_standard(report))
        throw_errno("pipe2");

    // A write to the standard input of a program that has ended must fail
    // with EPIPE here, not end the test process.
    static const bool sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;

    const Child child{
        args.data(), envp.data(), {in_fds[0], out_fd, err_->write_fd()}, report[1], getpid()};
    own_group_ = options.own_group;
    stop_grace_ = options.stop_grace;
    pid_ = fork();
    if (pid_ < 0)
        throw_errno("fork");
    if (pid_ == 0)
        run_child(child, options);
    // The parent sets the group too, so that it exists as soon as fork
    // returns and a kill cannot miss it; whichever of the two calls comes
    // second finds it made (or, after the exec, fails harmlessly).
    if (options.own_group)
        setpgid(pid_, pid_);
    ::close(report[1]);
    if (const auto e = start_report(report[0])) {
        start_error_ = e;
        reap(true);
        status_ = Status{Status::not_started, *e};
    }
    ::close(in_fds[0]);
    stdin_fd_ = in_fds[1];
    if (own_out_)
        own_out_->close_write();
    if (own_err_)
        own_err_->close_write();
}

Process::~Process()
{
    kill();
    close_stdin();
}

bool Process::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Process::close_stdin() noexcept
{
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

namespace {

Status decode(int raw)
{
    return WIFEXITED(raw) ? Status{Status::exited, WEXITSTATUS(raw)}
                          : Status{Status::signalled, WTERMSIG(raw)};
}

}  // namespace

bool Process::reap(bool block) noexcept
{
    if (status_)
        return true;
    if (fakes_clock_) {
        // Waits for the end without reaping, so that the pid stays the
        // ended program's while the files named for it are removed.
        siginfo_t info{};
        int ended = 0;
        do {
            ended = waitid(P_PID, static_cast<id_t>(pid_), &info,
                           WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        } while (ended < 0 && errno == EINTR);
        if (ended != 0 || info.si_pid != pid_)
            return false;
        remove_shared_clock(pid_);
    }
    int raw = 0;
    pid_t r = 0;
    do {
        r = waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_)
        status_ = decode(raw);
    return status_.has_value();
}

Status Process::wait(Clock::time_point deadline)
{
    if (!poll_until([this] { return reap(false); }, deadline, poll_interval)) {
        kill();
        return {Status::timed_out, 0};
    }
    return *status_;
}

bool Process::running()
{
    return !reap(false);
}

void Process::kill() noexcept
{
    if (status_ || pid_ <= 0)
        return;
    if (stop_grace_.count() > 0) {
        ::kill(pid_, SIGTERM);
        if (poll_until([this] { return reap(false); }, after(stop_grace_), poll_interval)) {
            // Ended by itself and reaped: its pid may be another's now,
            // but its group lives on while anything it left is in it.
            if (own_group_)
                ::kill(-pid_, SIGKILL);
            return;
        }
    }
    ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
    reap(true);
}

Ran run_to_end(const std::vector<std::string>& argv, Options options, Clock::duration limit,
               Errors errors)
{
    LineSink out;
    std::optional<LineSink> err;
    if (errors == Errors::apart)
        err.emplace();
    options.out = &out;
    options.err = err ? &*err : &out;
    Process p(argv, options);
    out.close_write();
    if (err)
        err->close_write();
    Ran ran{};
    ran.status = p.wait(after(limit));
    const Clock::time_point closing = after(std::chrono::seconds(10));
    ran.closed = out.wait_closed(closing) && (!err || err->wait_closed(closing));
    // The program has been reaped, but its group lives on while anything it
    // left running is in it.
    if (options.own_group && p.pid() > 0)
        ::kill(-p.pid(), SIGKILL);
    ran.lines = texts(out.lines());
    if (err)
        ran.errors = texts(err->lines());
    return ran;
}

}  // namespace runner
