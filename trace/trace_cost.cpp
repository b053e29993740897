// trace_cost: what recording with uftrace adds to each call. The same two
// loops, one calling a function of the program's own and one calling
// sem_post (a library call, recorded with its argument as the traced runs
// record it), run in a build without the instrumentation, in the
// instrumented build, and in the instrumented build under uftrace record.
//
//   trace_cost              runs the three and prints the cost per call
//   trace_cost loop N       runs the loops, N calls each, and prints
//                           "function <ns>" and "sem_post <ns>", the best
//                           of three rounds in nanoseconds per call
#include <semaphore.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef TRACE_COST_LOOP_ONLY
#include "process_runner.h"
#include "record.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <vector>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Kept out of line and given a side effect, so that every call is a call
// that the instrumentation sees.
volatile int sink = 0;
[[gnu::noinline]] void step(int i)
{
    sink = i;
}

sem_t s;

double ns_per_call(Clock::time_point begun, long n)
{
    const std::chrono::duration<double, std::nano> took = Clock::now() - begun;
    return took.count() / static_cast<double>(n);
}

// The loops are written out, with no helper called inside them: each round
// makes n calls of step or of sem_post and nothing else.
int loop(long n)
{
    sem_init(&s, 0, 0);
    double function = 1e300;
    double post = 1e300;
    for (int round = 0; round < 3; round++) {
        auto begun = Clock::now();
        for (long i = 0; i < n; i++)
            step(static_cast<int>(i));
        function = std::min(function, ns_per_call(begun, n));
        // The count only grows: sem_post never blocks and wakes nobody.
        begun = Clock::now();
        for (long i = 0; i < n; i++)
            sem_post(&s);
        post = std::min(post, ns_per_call(begun, n));
    }
    std::printf("function %.2f\n", function);
    std::printf("sem_post %.2f\n", post);
    return 0;
}

#ifndef TRACE_COST_LOOP_ONLY

constexpr long calls = 100000;

// The loop's figures, by name, from its lines.
std::map<std::string, double> figures(const std::vector<std::string>& lines)
{
    std::map<std::string, double> f;
    for (const std::string& l : lines) {
        std::istringstream in(l);
        std::string name;
        double ns = 0;
        if (in >> name >> ns)
            f[name] = ns;
    }
    return f;
}

std::map<std::string, double> run(const std::vector<std::string>& argv, bool own_group)
{
    runner::Options options = runner::no_input();
    options.own_group = own_group;
    const runner::Ran ran =
        runner::run_to_end(argv, options, std::chrono::seconds(120), runner::Errors::apart);
    if (ran.status.kind != runner::Status::exited) {
        std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), runner::describe(ran.status).c_str());
        std::exit(1);  // NOLINT(concurrency-mt-unsafe): one thread here
    }
    return figures(ran.lines);
}

int measure(const std::string& self)
{
    if (const auto why = trace::missing()) {
        std::fprintf(stderr, "%s\n", why->c_str());
        return 2;
    }
    std::string pattern = std::filesystem::temp_directory_path() / "trace_cost.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string n = std::to_string(calls);
    const auto plain = run({TRACE_COST_PLAIN_PATH, "loop", n}, false);
    const auto instrumented = run({self, "loop", n}, false);
    const auto recorded = run(trace::record_command(pattern + "/loop", {self, "loop", n}), true);
    std::filesystem::remove_all(pattern);

    std::printf("nanoseconds per call, best of three rounds of %ld calls\n", calls);
    std::printf("%-10s %10s %14s %10s %22s\n", "call", "plain", "instrumented", "recorded",
                "added by recording");
    for (const char* name : {"function", "sem_post"}) {
        if (plain.count(name) == 0 || instrumented.count(name) == 0 || recorded.count(name) == 0) {
            std::fprintf(stderr, "no figure for %s\n", name);
            return 1;
        }
        std::printf("%-10s %10.2f %14.2f %10.2f %22.2f\n", name, plain.at(name),
                    instrumented.at(name), recorded.at(name), recorded.at(name) - plain.at(name));
    }
    return 0;
}

#endif

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    if (argc == 3 && std::strcmp(argv[1], "loop") == 0)
        return loop(std::atol(argv[2]));
#ifdef TRACE_COST_LOOP_ONLY
    std::fprintf(stderr, "usage: %s loop N\n", argv[0]);
    return 2;
#else
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s [loop N]\n", argv[0]);
        return 2;
    }
    return measure(std::filesystem::read_symlink("/proc/self/exe"));
#endif
}
