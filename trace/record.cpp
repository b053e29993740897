#include "record.h"

#include "process_runner.h"
#include "system.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace trace {

namespace {

using namespace std::chrono_literals;

// The guard beside the running program (an installed tour's), else the one
// built with it.
std::string guard_path()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path beside = self.parent_path() / "trace_guard";
        if (access(beside.c_str(), X_OK) == 0)
            return beside.string();
    }
    return TRACE_GUARD_PATH;
}

// The handler the guard preloads into a recorded program (trace_pending.cpp):
// beside the running program, where it was installed, or where it was
// built.
std::string pending_path()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path name = std::filesystem::path(TRACE_PENDING_PATH).filename();
    for (const std::filesystem::path& p : {error ? name : self.parent_path() / name,
                                           std::filesystem::path(TRACE_PENDING_INSTALLED)}) {
        if (access(p.c_str(), R_OK) == 0)
            return p.string();
    }
    return TRACE_PENDING_PATH;
}

}  // namespace

void each_line(const std::vector<std::string>& argv,
               const std::function<void(std::string_view)>& each)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2: " + runner::error_text());
    runner::Options options = runner::no_input();
    options.output = runner::Output::descriptor;
    options.out_fd = fds[1];
    std::optional<runner::Process> p;
    try {
        p.emplace(argv, options);
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    close(fds[1]);
    // Read as it comes, until its end or the deadline: a recording's dump
    // is many times the size of the recording.
    const auto deadline = runner::after(120s);
    std::string partial;
    std::vector<char> chunk(1 << 16);
    bool late = false;
    try {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - runner::Clock::now());
            late = left.count() <= 0;
            if (late)
                break;
            pollfd ready{fds[0], POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                continue;  // the deadline, or a signal: looked at again
            const ssize_t n = read(fds[0], chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            std::size_t start = 0;
            for (std::size_t i = 0; i < static_cast<std::size_t>(n); i++) {
                if (chunk[i] == '\n') {
                    partial.append(chunk.data() + start, i - start);
                    each(partial);
                    partial.clear();
                    start = i + 1;
                }
            }
            partial.append(chunk.data() + start, static_cast<std::size_t>(n) - start);
        }
        if (!partial.empty() && !late)
            each(partial);
    } catch (...) {
        close(fds[0]);
        throw;
    }
    close(fds[0]);
    const runner::Status status = p->wait(late ? runner::after(0s) : runner::after(120s));
    if (status != runner::exited(0)) {
        p->err().wait_closed(runner::after(5s));
        std::string why;
        for (const std::string& a : argv)
            why.append(why.empty() ? "" : " ").append(a);
        why.append(": ").append(runner::describe(status));
        for (const std::string& l : runner::texts(p->err().lines()))
            why.append("; ").append(l);
        throw std::runtime_error(why);
    }
}

std::string output_of(const std::vector<std::string>& argv)
{
    std::string text;
    each_line(argv, [&](std::string_view line) { text.append(line).append("\n"); });
    return text;
}

std::optional<std::string> not_traceable(const std::string& program)
{
    const std::string build = "not instrumented: build it with " + std::string(compile_command) +
                              " SOURCE.cpp -o " +
                              std::filesystem::path(program).filename().string();
    const int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot be read: " + runner::error_text();
    elf_version(EV_CURRENT);
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    bool hooks = false;
    // The hooks it calls are symbols it takes from uftrace's library, or
    // defines for itself if it is linked statically.
    for (Elf_Scn* scn = nullptr; elf != nullptr && !hooks && (scn = elf_nextscn(elf, scn));) {
        GElf_Shdr header;
        if (gelf_getshdr(scn, &header) == nullptr ||
            (header.sh_type != SHT_DYNSYM && header.sh_type != SHT_SYMTAB) ||
            header.sh_entsize == 0)
            continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        for (std::size_t i = 0; data != nullptr && i < header.sh_size / header.sh_entsize; i++) {
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr)
                continue;
            const char* name = elf_strptr(elf, header.sh_link, sym.st_name);
            const std::string_view n = name != nullptr ? name : "";
            hooks = hooks || n == "__cyg_profile_func_enter" || n == "mcount" || n == "__fentry__";
        }
    }
    if (elf != nullptr)
        elf_end(elf);
    close(fd);
    if (hooks)
        return std::nullopt;
    return build;
}

std::optional<std::string> uftrace_path()
{
    return runner::on_path("uftrace");
}

std::optional<std::string> missing()
{
    if (uftrace_path())
        return std::nullopt;
    return "uftrace is not installed (no uftrace on PATH); install it with: apt-get install "
           "uftrace";
}

std::optional<std::string> clock_faked()
{
    // Loaded, not only named in LD_PRELOAD: a name the loader cannot find
    // fakes nothing.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const std::size_t path = line.find('/');
        const std::size_t name = line.rfind('/');
        if (path != std::string::npos && line.compare(name + 1, 11, "libfaketime") == 0) {
            return "libfaketime is preloaded (" + line.substr(path) +
                   "): it would fake the clock of the trace too, which must be the real one; "
                   "run without it in LD_PRELOAD";
        }
    }
    return std::nullopt;
}

std::optional<std::string> perf_refuses(const std::vector<std::string>& options)
{
    const auto perf = runner::on_path("perf");
    if (!perf) {
        return "perf is not installed (no perf on PATH); install it with: apt-get install "
               "linux-perf";
    }
    // Recording, not counting: a user who is not root may count the
    // scheduler's events where perf_event_paranoid is 2, but record them
    // only where it is -1. Without its side-band thread for BPF programs
    // the record of `true` ends in a quarter of a second, not in more than
    // one.
    std::vector<std::string> probe = {*perf, "record", "-q", "--no-bpf-event", "-o", "/dev/null"};
    probe.insert(probe.end(), options.begin(), options.end());
    probe.insert(probe.end(), {"--", "true"});
    const runner::Ran ran =
        runner::run_to_end(probe, runner::no_input(), 60s, runner::Errors::apart);
    if (ran.status == runner::exited(0))
        return std::nullopt;
    // perf's own reason: its "Error:" line, else its first but noise.
    std::string said = runner::describe(ran.status);
    const auto first = std::find_if(ran.errors.begin(), ran.errors.end(),
                                    [](const std::string& l) { return !perf_noise(l); });
    if (first != ran.errors.end())
        said = *first;
    for (const std::string& l : ran.errors) {
        const std::size_t text = l.find_first_not_of(" \t", 6);
        if (l.starts_with("Error:") && text != std::string::npos) {
            said = l.substr(text);
            break;
        }
    }
    std::ifstream setting("/proc/sys/kernel/perf_event_paranoid");
    std::string paranoid = "unknown";
    setting >> paranoid;
    const bool refused = said.find("ermission") != std::string::npos;
    return std::string(refused ? "perf may not" : "perf could not") +
           " record the scheduler here (perf_event_paranoid " + paranoid +
           (geteuid() == 0 ? "" : ", not root") + "): " + said;
}

bool perf_noise(std::string_view line)
{
    return line.starts_with("libtraceevent: ") ||
           (line.starts_with("  [") && line.ends_with(" not defined"));
}

std::optional<std::string> kernel_missing()
{
    static const std::optional<std::string> why = perf_refuses({"-e", "sched:sched_waking"});
    return why;
}

std::optional<std::string> without_kernel()
{
    const auto why = kernel_missing();
    if (!why)
        return std::nullopt;
    const bool refused = why->starts_with("perf may not");
    return *why + "; each wait's end is then claimed from the recorded calls alone" +
           (refused ? " (root may record the kernel's wake-ups, and so may any user where "
                      "kernel.perf_event_paranoid is -1 and /sys/kernel/tracing is readable)"
                    : "");
}

namespace {

// The kernel's record beside uftrace's: the wake-ups each thread of the run
// makes, and when each was switched out asleep and in again, stamped with
// CLOCK_MONOTONIC as uftrace stamps its records.
std::vector<std::string> perf_command(const std::string& dir)
{
    return {runner::on_path("perf").value_or("perf"),
            "record",
            "-q",
            "-k",
            "CLOCK_MONOTONIC",
            "--switch-events",
            "-e",
            "sched:sched_waking",
            "-e",
            "sched:sched_switch",
            "-o",
            dir + ".perf",
            "--"};
}

// What uftrace records of each library call a wait or a release is made of:
// the object it is given, and what a timed call returned.
std::vector<std::string> recorded_arguments()
{
    // -A: the arguments of a call, -R: what it returned.
    static constexpr std::pair<const char*, const char*> recorded[] = {
        // Semaphores by the symbol at their address, where one begins
        // there; every object is named from the program's debug
        // information too, by its address (object_names.h).
        {"-A", "sem_wait@arg1/p"},
        {"-A", "sem_timedwait@arg1/p"},
        {"-A", "sem_clockwait@arg1/p"},
        {"-A", "sem_post@arg1/p"},
        // Whether a semaphore is shared with the processes the program
        // forks; a named one by its name.
        {"-A", "sem_init@arg1/p,arg2"},
        {"-A", "sem_open@arg1/s"},
        {"-R", "sem_open@retval/x"},
        // Condition variables and mutexes by their address: a member of an
        // object has no symbol of its own.
        {"-A", "pthread_cond_wait@arg1/x,arg2/x"},
        {"-A", "pthread_cond_timedwait@arg1/x,arg2/x"},
        {"-A", "pthread_cond_clockwait@arg1/x,arg2/x"},
        {"-A", "pthread_cond_signal@arg1/x"},
        {"-A", "pthread_cond_broadcast@arg1/x"},
        {"-A", "pthread_mutex_lock@arg1/x"},
        {"-A", "pthread_mutex_timedlock@arg1/x"},
        {"-A", "pthread_mutex_clocklock@arg1/x"},
        {"-A", "pthread_mutex_unlock@arg1/x"},
        {"-A", "pthread_rwlock_rdlock@arg1/x"},
        {"-A", "pthread_rwlock_wrlock@arg1/x"},
        {"-A", "pthread_rwlock_timedrdlock@arg1/x"},
        {"-A", "pthread_rwlock_timedwrlock@arg1/x"},
        {"-A", "pthread_rwlock_clockrdlock@arg1/x"},
        {"-A", "pthread_rwlock_clockwrlock@arg1/x"},
        {"-A", "pthread_rwlock_unlock@arg1/x"},
        {"-A", "pthread_barrier_wait@arg1/x"},
        // The child a waitpid waits for.
        {"-A", "waitpid@arg1"},
        // The futex calls libstdc++'s semaphores, latches and barriers make
        // themselves: the call's number, the word, the operation, the
        // value, the timeout.
        {"-A", "syscall@arg1,arg2/x,arg3,arg4,arg5/x"},
        {"-R", "syscall@retval"},
        {"-A", "pthread_create@arg3/p"},
        // What each line said, to tell whose it is.
        {"-A", "puts@arg1/s"},
        // Queues by the name they were opened by and the descriptor that
        // opening returned.
        {"-A", "mq_open@arg1/s"},
        {"-R", "mq_open@retval"},
        {"-A", "mq_receive@arg1"},
        {"-A", "mq_timedreceive@arg1"},
        // A send's priority orders the messages waiting in the queue.
        {"-A", "mq_send@arg1,arg4"},
        {"-A", "mq_timedsend@arg1,arg4"},
    };
    std::vector<std::string> args;
    for (const auto& [option, what] : recorded) {
        args.emplace_back(option);
        args.emplace_back(what);
    }
    // Whether each timed call timed out: ETIMEDOUT, or -1 and errno.
    for (const char* timed :
         {"sem_timedwait", "sem_clockwait", "pthread_cond_timedwait", "pthread_cond_clockwait",
          "pthread_mutex_timedlock", "pthread_mutex_clocklock", "pthread_rwlock_timedrdlock",
          "pthread_rwlock_timedwrlock", "pthread_rwlock_clockrdlock", "pthread_rwlock_clockwrlock",
          "mq_timedreceive", "mq_timedsend"}) {
        args.emplace_back("-R");
        args.emplace_back(std::string(timed) + "@retval");
    }
    return args;
}

// uftrace, recording into dir, with what it must record of the calls.
std::vector<std::string> uftrace_command(const std::string& dir)
{
    std::vector<std::string> uftrace = {
        uftrace_path().value_or("uftrace"),
        "record",
        // Under lazy binding a library call made first by two threads at
        // once can go unrecorded: tandem lost one of its two sem_waits so.
        "--no-pltbind",
        // The default scheduling events cost about a second of CPU time a
        // second, and say nothing the calls do not.
        "--no-event",
        // The library calls that libraries make: libstdc++'s
        // std::condition_variable::wait calls pthread_cond_wait,
        // std::thread::join pthread_join, notify_one pthread_cond_signal,
        // from inside libstdc++, which records nothing else. The five
        // programs make no call through it (tandem's recording holds 37
        // calls with it and without); a program of the C++ standard
        // library's threads shows its waits only so.
        "--nest-libcall",
        // uftrace prints a notice that arguments may not be recorded from a
        // program built with -finstrument-functions onto the program's own
        // standard output; --force drops it. The arguments asked for here
        // are all of library calls, which it records.
        "--force",
        "--logfile=" + dir + ".log",
        "-d",
        dir,
    };
    const std::vector<std::string> args = recorded_arguments();
    uftrace.insert(uftrace.end(), args.begin(), args.end());
    return uftrace;
}

}  // namespace

std::vector<std::string> record_command(const std::string& dir,
                                        const std::vector<std::string>& argv, bool kernel)
{
    std::vector<std::string> command = {guard_path(), "--preload", pending_path()};
    if (kernel) {
        const std::vector<std::string> perf = perf_command(dir);
        command.insert(command.end(), perf.begin(), perf.end());
    }
    const std::vector<std::string> uftrace = uftrace_command(dir);
    command.insert(command.end(), uftrace.begin(), uftrace.end());
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

std::optional<std::string> hold_folder(const std::string& dir)
{
    // The folder itself is locked, so that nothing is left in it. Never
    // closed: the lock goes with the process, however it ends.
    // Close-on-exec, so that no program it starts holds it longer.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return "could not open " + dir + ": " + runner::error_text();
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) {
            return "another run is recording into " + dir +
                   ": wait for its end, or give another folder";
        }
        return "could not lock " + dir + ": " + runner::error_text(error);
    }
    return std::nullopt;
}

}  // namespace trace
