/*
 * Turns the command line into an Options and, beside it, rebuilds the command as text to be stored
 * with the data. parse_options handles the plain flags and hands the rest to take_value, which
 * stores a value and appends it to the command in the same step. pass_limits later settles the
 * time limits, where a zero in Options means that nothing was given.
 */
#include "options.h"

#include "fail.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace bench {

Limits pass_limits(const Options& o, int full_run_seconds)
{
    const int deadline = o.deadline_seconds > 0 ? o.deadline_seconds
                         : o.smoke              ? smoke_deadline
                                                : full_run_seconds;
    const int stall = o.stall_seconds > 0 ? o.stall_seconds
                      : o.smoke           ? smoke_stall
                                          : full_run_stall;
    // The stall is capped by the deadline: a smoke run with --deadline 3 and no --stall has a
    // stall of 5, cut to 3.
    return {std::chrono::seconds(deadline), std::chrono::seconds(std::min(stall, deadline))};
}

std::string from_checkout(const std::string& path)
{
#ifdef BENCH_CHECKOUT
    std::error_code error;
    const std::filesystem::path root = std::filesystem::weakly_canonical(BENCH_CHECKOUT, error);
    // weakly_canonical resolves links and dots but accepts a path whose last parts do not exist
    // yet, as with a JSON file still to be written.
    const std::filesystem::path full =
        std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
    if (!error) {
        const std::filesystem::path inside = full.lexically_relative(root);
        if (!inside.empty() && *inside.begin() != "..")
            return inside.generic_string();
    }
#endif
    return path;
}

namespace {

// The options that take a value, and where each one goes. A value that
// must be a positive number is refused otherwise.
bool take_value(Options& o, const std::string& arg, const char* value)
{
    const auto positive = [&](int& to) {
        // atoi gives 0 for text that does not start with a number, so such text is refused along
        // with zero and negatives, and the option keeps its old value.
        if (std::atoi(value) <= 0)
            return false;
        to = std::atoi(value);
        o.command += " " + arg + " " + value;
        return true;
    };
    if (arg == "--json") {
        o.json_path = value;
        o.command += " --json " + from_checkout(o.json_path);
        return true;
    }
    if (arg == "--only") {
        o.only = value;
        o.command += " --only '" + o.only + "'";
        return true;
    }
    if (arg == "--pass-ms") {
        if (std::atof(value) <= 0)
            return false;
        // Given in milliseconds, kept in seconds: 250 becomes 0.25.
        o.pass_seconds = std::atof(value) / 1000;
        o.command += " --pass-ms " + std::string(value);
        return true;
    }
    if (arg == "--sittings")
        return positive(o.sittings);
    if (arg == "--deadline")
        return positive(o.deadline_seconds);
    if (arg == "--stall")
        return positive(o.stall_seconds);
    if (arg == "--sitting") {
        o.sitting = std::atoi(value);  // given by the run to its sittings alone
        // Unlike the other options, this one is not added to the command, which therefore stays
        // the one that starts a whole run.
        return o.sitting > 0;
    }
    return false;
}

}  // namespace

Options parse_options(int argc, char** argv)
{
    Options o;
    o.command = from_checkout(argv[0]);
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--smoke" || arg == "--free") {
            (arg == "--smoke" ? o.smoke : o.free) = true;
            o.command += " " + arg;
        } else if (i + 1 < argc && take_value(o, arg, argv[i + 1])) {
            // Skips the value just taken. An option at the very end has no value to offer and
            // falls through to the usage line, as does a refused value.
            i++;
        } else {
            fail(std::string("usage: ") + argv[0] +
                 " [--smoke] [--free] [--only GROUP] [--pass-ms MS] [--sittings N]"
                 " [--deadline S] [--stall S] [--json FILE]");
        }
    }
    return o;
}

}  // namespace bench
