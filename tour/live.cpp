/*
 * Runs conveyor under a stage while passing on the keys typed, then judges the lines it printed.
 * live_command refuses what cannot work before anything starts, puts the terminal in one-key mode
 * around play, and afterwards checks the lines, reports the problems and draws the picture. play
 * does its passing inside the condition it hands to stage.until, and leaves a Record for the
 * picture and the plain lines for the checks.
 */
#include "live.h"

#include "narration.h"
#include "one_key.h"
#include "scenarios.h"
#include "stage.h"
#include "svg.h"
#include "system.h"
#include "workers.h"

#include <poll.h>
#include <unistd.h>

#include <optional>

namespace tour {

namespace {

using namespace std::chrono_literals;

// A key typed, if one is waiting; -1 at the end of standard input.
std::optional<int> typed()
{
    // A timeout of 0 makes poll return at once, so looking for a key never holds up the stage. A
    // failed poll counts as no key.
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 0) <= 0)
        return std::nullopt;
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    // The cast keeps byte 0xFF at 255, apart from the -1 that stands for the end. A read that
    // fails is also taken as the end.
    if (n == 1)
        return static_cast<unsigned char>(c);
    return -1;
}

void heading(std::FILE* out, bool one_key)
{
    std::fprintf(out,
                 "\n== conveyor, live: your keys go to it as you type them ==\n"
                 "  s stops the producers, b lets them go again once the consumers have\n"
                 "  drained the buffer, q ends the program%s. Every line shows\n"
                 "  when it was written and who printed it; at the end the tour checks what\n"
                 "  the lines show of the monitor's guarantees.\n\n",
                 one_key ? "" : " (each key followed by Enter: standard input is no terminal)");
    // Flushed so that the instructions are out before conveyor starts, even when out is not a
    // terminal and is buffered in blocks.
    std::fflush(out);
}

// Runs conveyor until it ends, passing every key typed; the record of it,
// and the lines it printed on standard output.
Record play(const Programs& programs, const runner::Pace& pace, std::FILE* out,
            std::vector<std::string>& lines)
{
    Record r;
    r.name = "conveyor";
    r.title = "conveyor, live";
    r.lanes = {"producers", "consumers", "console", "keystrokes"};
    // The function given to stage.start refers to workers, so workers is declared before stage and
    // outlives it.
    Workers workers;
    Paced paced(pace, workers_preload());
    Stage stage(out, r, pace, paced);
    runner::Options options;
    options.env.push_back(workers.env());
    runner::Process& p =
        stage.start("conveyor", {programs.at("conveyor")}, options,
                    [&workers](const std::string& text) { return workers.speaker(text); });
    bool input_open = true;
    stage.until(
        [&] {
            // Takes all the keys that are waiting, not one for each call of the condition.
            while (input_open) {
                const std::optional<int> key = typed();
                if (!key)
                    break;
                if (*key < 0) {
                    // Without this, input at its end would be read and conveyor's input closed
                    // again at every later call.
                    input_open = false;
                    p.close_stdin();  // the end of input ends conveyor too
                    break;
                }
                const std::string k(1, static_cast<char>(*key));
                // Where Enter is needed, "s" and Enter arrive as two bytes: both go to conveyor,
                // but only the s is shown as a key. The stage hears of it before conveyor can
                // answer.
                if (k != "\n")
                    stage.key(k);
                p.write(k);
            }
            return !p.running();
        },
        runner::Clock::now() + 24h);
    const runner::Status s = stage.status(p);
    if (s != runner::exited(255) && s != runner::exited(0)) {
        r.problems.push_back({narration::Broken::status,
                              "conveyor ended with " + runner::describe(s) +
                                  ", not the status of q (255) or of the end of input (0)"});
    }
    // The order matters: the output gets up to 2 s to close, the last pump follows, and only then
    // are the lines copied and the lanes named, so that the final lines count too.
    p.out().wait_closed(runner::after(2s));
    stage.pump(true);
    lines = runner::texts(p.out().lines());
    workers.name_lanes(r);
    return r;
}

}  // namespace

int live_command(const Arguments& a, const Programs& programs, std::FILE* out)
{
    if (a.live != "conveyor") {
        std::fprintf(stderr,
                     "tour: --live takes conveyor, the one program that reads keys; "
                     "tour --only %s shows the others\n",
                     a.live.c_str());
        return 2;
    }
    const std::optional<runner::Pace> pace = runner::faster(a.faster);
    if (!pace) {
        std::fprintf(stderr, "tour: --faster needs libfaketime, which this build did not find\n");
        return 2;
    }
    // Checked before the run, so that a wrong folder does not cost the class its run.
    if (!a.svg_dir.empty()) {
        if (const auto why = runner::check_folder(a.svg_dir, {"conveyor-live.svg"})) {
            std::fprintf(stderr, "tour: %s\n", why->c_str());
            return 1;
        }
    }
    Record r;
    std::vector<std::string> lines;
    {
        // Lives only in this block, so one-key mode is over before the verdict is printed, and
        // also when play throws.
        const runner::OneKey keys(STDIN_FILENO);
        heading(out, keys.on());
        r = play(programs, *pace, out, lines);
    }
    // Each check yields at most one problem, added after a bad status that play may have recorded.
    for (const narration::Problem& p :
         {narration::whole_lines(lines), narration::capacity_bound(lines),
          narration::drained_before_start(lines)}) {
        if (p)
            r.problems.push_back(*p);
    }
    for (const narration::Fault& f : r.problems)
        std::fprintf(out, "  PROBLEM: %s\n", f.text.c_str());
    // The picture is drawn for a run with problems too; if it cannot be written, the status is 1
    // however the run went.
    if (!a.svg_dir.empty()) {
        const std::string path = a.svg_dir + "/conveyor-live.svg";
        if (const auto why = runner::replace_file(path, svg(r))) {
            std::fprintf(stderr, "tour: %s\n", why->c_str());
            return 1;
        }
        std::fprintf(out, "  picture: %s\n", path.c_str());
    }
    std::fprintf(out, "\n%s\n",
                 r.problems.empty()
                     ? "The run kept the monitor's guarantees, as far as its lines show."
                     : "The run broke a guarantee: see PROBLEM above.");
    return r.problems.empty() ? 0 : 1;
}

}  // namespace tour
