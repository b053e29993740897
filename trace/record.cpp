#include "record.h"

#include "process_runner.h"
#include "system.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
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

std::string output_of(const std::vector<std::string>& argv)
{
    const runner::Ran ran =
        runner::run_to_end(argv, runner::no_input(), 120s, runner::Errors::apart);
    if (ran.status != runner::exited(0)) {
        std::string why;
        for (const std::string& a : argv)
            why.append(why.empty() ? "" : " ").append(a);
        why.append(": ").append(runner::describe(ran.status));
        for (const std::string& l : ran.errors)
            why.append("; ").append(l);
        throw std::runtime_error(why);
    }
    std::string text;
    for (const std::string& l : ran.lines)
        text.append(l).append("\n");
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

std::optional<std::string> kernel_missing()
{
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        const auto perf = runner::on_path("perf");
        if (!perf) {
            return "perf is not installed (no perf on PATH); install it with: apt-get install "
                   "linux-perf";
        }
        // Counting the wake-ups of `true` needs the same permission as
        // recording them, and takes a tenth of the second a record of it
        // takes to end.
        const std::vector<std::string> probe = {*perf, "stat", "-x,", "-e", "sched:sched_waking",
                                                "--",  "true"};
        try {
            output_of(probe);
        } catch (const std::runtime_error& e) {
            return std::string("perf cannot record the scheduler's wake-ups here: ") + e.what();
        }
        return std::nullopt;
    }();
    return why;
}

std::vector<std::string> record_command(const std::string& dir,
                                        const std::vector<std::string>& argv, bool kernel)
{
    std::vector<std::string> command = {guard_path(), "--preload", pending_path()};
    if (kernel) {
        // The wake-ups each thread of the run makes, and when each was
        // switched out asleep and in again, stamped with CLOCK_MONOTONIC as
        // uftrace stamps its records.
        const std::vector<std::string> perf = {runner::on_path("perf").value_or("perf"),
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
        command.insert(command.end(), perf.begin(), perf.end());
    }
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
        // Semaphores by the symbol at their address, where one begins
        // there; every object is named from the program's debug
        // information too, by its address (object_names.h).
        "-A",
        "sem_wait@arg1/p",
        "-A",
        "sem_timedwait@arg1/p",
        "-A",
        "sem_clockwait@arg1/p",
        "-A",
        "sem_post@arg1/p",
        // Whether a semaphore is shared with the processes the program
        // forks; a named one by its name.
        "-A",
        "sem_init@arg1/p,arg2",
        "-A",
        "sem_open@arg1/s",
        "-R",
        "sem_open@retval/x",
        // Condition variables and mutexes by their address: a member of an
        // object has no symbol of its own.
        "-A",
        "pthread_cond_wait@arg1/x,arg2/x",
        "-A",
        "pthread_cond_timedwait@arg1/x,arg2/x",
        "-A",
        "pthread_cond_clockwait@arg1/x,arg2/x",
        "-A",
        "pthread_cond_signal@arg1/x",
        "-A",
        "pthread_cond_broadcast@arg1/x",
        "-A",
        "pthread_mutex_lock@arg1/x",
        "-A",
        "pthread_mutex_timedlock@arg1/x",
        "-A",
        "pthread_mutex_clocklock@arg1/x",
        "-A",
        "pthread_mutex_unlock@arg1/x",
        "-A",
        "pthread_rwlock_rdlock@arg1/x",
        "-A",
        "pthread_rwlock_wrlock@arg1/x",
        "-A",
        "pthread_rwlock_timedrdlock@arg1/x",
        "-A",
        "pthread_rwlock_timedwrlock@arg1/x",
        "-A",
        "pthread_rwlock_clockrdlock@arg1/x",
        "-A",
        "pthread_rwlock_clockwrlock@arg1/x",
        "-A",
        "pthread_rwlock_unlock@arg1/x",
        "-A",
        "pthread_barrier_wait@arg1/x",
        // The child a waitpid waits for.
        "-A",
        "waitpid@arg1",
        // The futex calls libstdc++'s semaphores, latches and barriers make
        // themselves: the call's number, the word, the operation, the
        // value, the timeout.
        "-A",
        "syscall@arg1,arg2/x,arg3,arg4,arg5/x",
        "-R",
        "syscall@retval",
        "-A",
        "pthread_create@arg3/p",
        // What each line said, to tell whose it is.
        "-A",
        "puts@arg1/s",
        // Queues by the name they were opened by and the descriptor that
        // opening returned.
        "-A",
        "mq_open@arg1/s",
        "-R",
        "mq_open@retval",
        "-A",
        "mq_receive@arg1",
        "-A",
        "mq_timedreceive@arg1",
        // A send's priority orders the messages waiting in the queue.
        "-A",
        "mq_send@arg1,arg4",
        "-A",
        "mq_timedsend@arg1,arg4",
    };
    // Whether each timed call timed out: ETIMEDOUT, or -1 and errno.
    for (const char* timed :
         {"sem_timedwait", "sem_clockwait", "pthread_cond_timedwait", "pthread_cond_clockwait",
          "pthread_mutex_timedlock", "pthread_mutex_clocklock", "pthread_rwlock_timedrdlock",
          "pthread_rwlock_timedwrlock", "pthread_rwlock_clockrdlock", "pthread_rwlock_clockwrlock",
          "mq_timedreceive", "mq_timedsend"}) {
        uftrace.emplace_back("-R");
        uftrace.emplace_back(std::string(timed) + "@retval");
    }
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
