/*
 * Runs the benchmark as a series of child processes and folds their JSON results into one. For
 * each sitting run_sittings builds the arguments, starts the child with two pipes, drains both
 * until they close and then reaps it; only after that is the data parsed and the ending judged. A
 * child that recorded its own early end is noted and left out, a failed one stops the run, and the
 * data of the rest goes to merge_sitting. The first part merged sets the shape of the result, and
 * later ones are matched to it by position.
 */
#include "sittings.h"

#include "bench.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): for posix_spawn

namespace bench {

namespace {

// A fresh group of the run: the first sitting's, with its rounds taken out.
json empty_group(json g)
{
    // The totals start from zero because the first sitting's rounds are added by append_rounds
    // too; keeping them here would count them twice.
    g["rounds"] = 0;
    g["seconds"] = 0.0;
    g["sittings"] = json::array();
    for (json& c : g["contenders"]) {
        for (auto& [key, value] : c.items()) {
            // Arrays hold the per-round figures and are emptied; names and other single values
            // stay as the first merged sitting gave them.
            if (value.is_array())
                value = json::array();
        }
        c["sitting"] = json::array();
    }
    return g;
}

// Contenders are matched by index, so m must list them in the same order as g.
void append_rounds(json& g, const json& m, int s)
{
    g["rounds"] = g["rounds"].get<int>() + m["rounds"].get<int>();
    g["seconds"] = g["seconds"].get<double>() + m["seconds"].get<double>();
    g["sittings"].push_back({{"sitting", s}, {"rounds", m["rounds"]}, {"seconds", m["seconds"]}});
    for (std::size_t k = 0; k < m["contenders"].size(); k++) {
        json& c = g["contenders"][k];
        for (const auto& [key, value] : m["contenders"][k].items()) {
            if (!value.is_array())
                continue;
            for (const json& v : value)
                c[key].push_back(v);
        }
        // One mark a round keeps this array in step with the per-round ones: sittings of 3 and 2
        // rounds give 1, 1, 1, 2, 2.
        for (int r = 0; r < m["rounds"].get<int>(); r++)
            c["sitting"].push_back(s);
        // The counted passes come one a sitting, beside the rounds.
        if (m["contenders"][k].contains("futex_calls_per_unit"))
            c["counted_sitting"].push_back(s);
    }
}

// What one sitting left: its data as it handed it over, the last line of
// its standard error, and how it ended.
struct Sitting {
    std::string data;
    std::string last_line;
    // As waitpid returns it, to be read with the W macros and not as an exit code.
    int status = 0;
};

// The arguments of sitting s: the run's own, without those the run alone
// takes, and the sitting's place among the others.
std::vector<std::string> sitting_args(int argc, char** argv, int sittings, int s)
{
    std::vector<std::string> args = {argv[0]};
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // These options take a value, so two arguments are dropped. One that stands last, without
        // a value, is passed on.
        if ((arg == "--json" || arg == "--sittings" || arg == "--sitting") && i + 1 < argc) {
            i++;
            continue;
        }
        args.push_back(arg);
    }
    for (const std::string& extra : {std::string("--sittings"), std::to_string(sittings),
                                     std::string("--sitting"), std::to_string(s)})
        args.push_back(extra);
    return args;
}

pid_t start_sitting(std::vector<std::string> args, int data_fd, int err_fd, int s)
{
    // posix_spawn wants writable char pointers. They point into args, taken by value, which must
    // stay unchanged until the spawn is done.
    std::vector<char*> raw;
    raw.reserve(args.size() + 1);
    for (std::string& a : args)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are opened close-on-exec; the duplicates made here are not, so the child keeps
    // just these ends of them.
    posix_spawn_file_actions_adddup2(&actions, data_fd, sitting_data_fd);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    pid_t pid = 0;
    // Flushes what the run has printed so far, such as the "sitting 1 of 5" line, so that it comes
    // out ahead of the child's output.
    std::fflush(nullptr);
    // By its own path, not /proc/self/exe, so that its threads bear its name.
    std::error_code missing;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", missing).string();
    const int error = posix_spawn(&pid, missing ? "/proc/self/exe" : self.c_str(), &actions,
                                  nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (error != 0)
        fail(("sitting " + std::to_string(s) + ": cannot start").c_str(), error);
    return pid;
}

// Copies the sitting's standard error on, line by line as it comes, and
// collects its data, until it has closed both.
void drain(int data_fd, int err_fd, Sitting& out)
{
    std::string pending;
    pollfd fds[2] = {{data_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    char buffer[65536];
    // Both pipes are watched together: reading one to its end first could leave the child blocked
    // on the other once that was full.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll", errno);
        }
        for (pollfd& p : fds) {
            if (p.fd < 0 || p.revents == 0)
                continue;
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(p.fd);
                // poll ignores an entry with a negative descriptor, and the loop ends when both
                // are negative.
                p.fd = -1;
                continue;
            }
            if (&p == &fds[0]) {
                out.data.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            std::fwrite(buffer, 1, static_cast<std::size_t>(n), stderr);
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Lines are split only once all is read, since one read may end in the middle of a line.
    std::istringstream lines(pending);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty())
            out.last_line = line;
    }
}

Sitting run_one(const std::vector<std::string>& args, int s)
{
    int data[2];
    int err[2];
    if (pipe2(data, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        fail(("sitting " + std::to_string(s) + ": pipe").c_str(), errno);
    const pid_t pid = start_sitting(args, data[1], err[1], s);
    set_running_child(pid);
    ::close(data[1]);
    ::close(err[1]);
    // The run's copies of the write ends are closed by now; with them open the pipes would never
    // report their end and drain would not return.
    Sitting out;
    drain(data[0], err[0], out);
    // Waiting comes after draining, because a child blocked on a full pipe would never exit.
    while (waitpid(pid, &out.status, 0) < 0) {
        if (errno != EINTR)
            fail("waitpid", errno);
    }
    // Cleared once the child is reaped, as its pid may then be given to another process.
    set_running_child(0);
    return out;
}

// Why a sitting that left no record of its own end failed, or nothing.
std::optional<std::string> failure(const Sitting& r, const std::optional<json>& data)
{
    // A signal is tested first, since the exit status means something only for a normal exit.
    // Status 0 without readable data still counts as a failure.
    if (WIFSIGNALED(r.status)) {
        const char* name = sigdescr_np(WTERMSIG(r.status));
        return "killed by signal " + std::to_string(WTERMSIG(r.status)) +
               (name == nullptr ? "" : std::string(" (") + name + ")");
    }
    if (WEXITSTATUS(r.status) != 0) {
        return "ended with status " + std::to_string(WEXITSTATUS(r.status)) +
               (r.last_line.empty() ? ", having said nothing" : ": " + r.last_line);
    }
    if (!data) {
        return std::string(r.data.empty() ? "handed over no data"
                                          : "handed over data that is not JSON");
    }
    return std::nullopt;
}

}  // namespace

void merge_sitting(json& out, const json& part, int s)
{
    json& groups = out["groups"];
    const json& more = part["groups"];
    // Taken by the first part that is merged, which need not be sitting 1. Keys the run has
    // already set are kept.
    if (groups.empty()) {
        for (const auto& [key, value] : part.items()) {
            if (!out.contains(key))
                out[key] = value;
        }
        groups = json::array();
        for (const json& g : more)
            groups.push_back(empty_group(g));
    }
    // Rows are paired by index below, so a differing number of them cannot be merged.
    if (more.size() != groups.size())
        fail("sitting " + std::to_string(s) + " ran other rows than the first");
    for (std::size_t i = 0; i < more.size(); i++)
        append_rounds(groups[i], more[i], s);
    out["sittings"].push_back({{"sitting", s},
                               {"date", part["date"]},
                               {"load_average_before", part["load_average_before"]},
                               {"load_average_after", part["load_average_after"]}});
}

void run_sittings(int argc, char** argv, int sittings, json& out)
{
    out["groups"] = json::array();
    out["sittings"] = json::array();
    out["sittings_ended"] = json::array();
    for (int s = 1; s <= sittings; s++) {
        std::printf("sitting %d of %d\n", s, sittings);
        const Sitting r = run_one(sitting_args(argc, argv, sittings, s), s);
        std::optional<json> data;
        try {
            data = json::parse(r.data);
        } catch (const json::exception&) {
            data.reset();
        }
        // Tested before failure(), so that a recorded early end is kept whatever exit status came
        // with it.
        if (data && data->contains("ended")) {
            json ended = (*data)["ended"];
            ended["sitting"] = s;
            out["sittings_ended"].push_back(ended);
            continue;
        }
        if (const std::optional<std::string> why = failure(r, data))
            fail("sitting " + std::to_string(s) + ": " + *why);
        // failure() returned nothing, which it does only when data holds a value.
        merge_sitting(out, *data, s);
    }
    if (out["sittings_ended"].size() == static_cast<std::size_t>(sittings))
        fail("every one of the " + std::to_string(sittings) + " sittings ended early");
    print_verdicts(out);
}

}  // namespace bench
