#include "stage.h"

#include "deadline.h"
#include "system.h"

#include <cerrno>

#include <algorithm>
#include <filesystem>

namespace tour {

using runner::Clock;
using namespace std::chrono_literals;

volatile std::sig_atomic_t interrupted = 0;

namespace {

// Wide enough for every who of every scenario, so that columns line up
// across the whole tour.
constexpr std::size_t who_width = 8;

}  // namespace

std::string format_line(double at, std::string_view who, std::size_t who_width,
                        std::string_view text)
{
    char time[32];
    std::snprintf(time, sizeof time, "%+8.3f", at);
    std::string line = std::string(time) + " s  " + std::string(who);
    if (who.size() < who_width)
        line.append(who_width - who.size(), ' ');
    return line + "  " + std::string(text);
}

std::vector<std::string> Paced::command(const std::string& /*process*/,
                                        const std::vector<std::string>& argv,
                                        runner::Options& options)
{
    const std::vector<std::string> env = pace_.env(preload_);
    options.env.insert(options.env.end(), env.begin(), env.end());
    return argv;
}

Stage::Stage(std::FILE* out, Record& record, runner::Pace pace, Launcher& launcher)
    : out_(out), record_(record), pace_(pace), launcher_(launcher)
{
}

Stage::~Stage()
{
    pump(true);
    record_.duration = elapsed();
    processes_.clear();
}

runner::Process& Stage::start(const std::string& process, const std::vector<std::string>& argv,
                              runner::Options options, const Classify& classify)
{
    // Should the tour itself die, by a signal it cannot catch, its programs
    // go with it.
    options.end_with_caller = true;
    // Out of descriptors, processes or threads, or a folder that cannot be
    // made: said with the program it was for. What started already is
    // ended and reaped by the destructor.
    try {
        const std::vector<std::string> command = launcher_.command(process, argv, options);
        processes_.push_back(std::make_unique<runner::Process>(command, options));
    } catch (const std::exception& e) {
        throw std::runtime_error("could not start " + process + " (" + argv.front() +
                                 "): " + e.what());
    }
    runner::Process& p = *processes_.back();
    launcher_.started(p);
    sources_.push_back({&p.out(), 0, classify, process});
    sources_.push_back({&p.err(), 0, classify, process});
    return p;
}

runner::Status Stage::status(runner::Process& p)
{
    return launcher_.status(p, p.wait(runner::after(0s)));
}

void Stage::key(const std::string& key)
{
    pending_.emplace_back(Clock::now(), Event{0, "keyboard", "keystrokes", key});
    pump();
}

bool Stage::until(const std::function<bool()>& done, Clock::time_point deadline,
                  std::string_view waiting_for)
{
    // The programs' longest pause is two seconds of their time: quieter
    // than that, and something waits.
    const Clock::duration quiet = pace_(2s) + 1s;
    bool said = waiting_for.empty();
    return runner::poll_until(
        [&] {
            if (interrupted != 0)
                throw Interrupted();
            pump();
            if (out_error_ != 0) {
                throw std::runtime_error("could not write its output: " +
                                         runner::error_text(out_error_));
            }
            if (done())
                return true;
            if (!said && Clock::now() - shown_ > quiet) {
                said = true;
                std::fprintf(out_, "            ... waiting for %s, until %+.1f s at the most\n",
                             std::string(waiting_for).c_str(), seconds(deadline));
                std::fflush(out_);
            }
            return false;
        },
        deadline, 5ms);
}

void Stage::pause(std::chrono::duration<double> program_time)
{
    until([] { return false; }, Clock::now() + pace_(program_time));
}

Clock::time_point Stage::within(std::chrono::duration<double> program_time) const
{
    return pace_.within(program_time);
}

// Each stream has a reader of its own, so a line can reach its reader after
// a later line of another stream: the moment's wait lets it catch up.
void Stage::pump(bool all)
{
    for (Source& s : sources_) {
        for (runner::Line& l : s.sink->lines_from(s.seen)) {
            Event e = s.classify(l.text);
            e.text = std::move(l.text);
            e.process = s.process;
            pending_.emplace_back(l.at, std::move(e));
            s.seen++;
        }
    }
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto shown_before = Clock::now() - 50ms;
    std::size_t n = 0;
    while (n < pending_.size() && (all || pending_[n].first <= shown_before)) {
        pending_[n].second.at = seconds(pending_[n].first);
        show(std::move(pending_[n].second));
        n++;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
}

double Stage::seconds(Clock::time_point t) const
{
    return std::max(0.0, std::chrono::duration<double>(t - begun_).count());
}

void Stage::show(Event e)
{
    std::fprintf(out_, "%s\n", format_line(e.at, e.who, who_width, e.text).c_str());
    shown_ = Clock::now();
    if (std::fflush(out_) != 0 && out_error_ == 0)
        out_error_ = errno;
    record_.events.push_back(std::move(e));
}

}  // namespace tour
