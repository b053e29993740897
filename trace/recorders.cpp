#include "recorders.h"

#include "read.h"
#include "record.h"
#include "trace_buffers.h"

#include "system.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>

namespace trace {

Recorders::Recorders(std::string trace_dir, std::string scenario, std::FILE* out,
                     ThreadNames threads)
    : trace_dir_(std::move(trace_dir)), scenario_(std::move(scenario)), out_(out),
      threads_(std::move(threads))
{
}

Recorders::~Recorders()
{
    for (const Recorded& r : recorded_)
        remove_buffers(r.dir);
}

std::vector<std::string> Recorders::command(const std::string& process,
                                            const std::vector<std::string>& argv,
                                            runner::Options& options)
{
    const std::filesystem::path folder = std::filesystem::path(trace_dir_) / (scenario_ + ".data");
    std::filesystem::create_directories(folder);
    std::string name = process;
    std::replace(name.begin(), name.end(), ' ', '-');
    recorded_.push_back({(folder / name).string(), process, threads_});
    // Killing uftrace alone would leave the program it records running.
    options.own_group = true;
    // Ended at its deadline, the recorder is first asked to stop, so that
    // it writes out what it has: its guard takes up to three seconds.
    options.stop_grace = std::chrono::seconds(5);
    return record_command(recorded_.back().dir, argv);
}

void Recorders::started(runner::Process& p)
{
    recorded_by_.push_back(&p);
}

runner::Status Recorders::status(const runner::Process& p, runner::Status s)
{
    for (std::size_t i = 0; i < recorded_by_.size(); i++) {
        if (recorded_by_[i] != &p ||
            (s.kind != runner::Status::exited && s.kind != runner::Status::signalled))
            continue;
        // The recorders ended by themselves (a deadline's end is no exit):
        // a failure of theirs is no end of the program's, and ends the run.
        try {
            return recorded_status(recorded_[i].dir, s);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("could not record " + recorded_[i].process + ": " + e.what());
        }
    }
    return s;
}

void Recorders::finish(tour::Record& record, runner::Clock::time_point begun)
{
    // The recordings can be read once every program has ended.
    Traced traced;
    std::string json;
    try {
        traced = add_trace(record, recorded_, begun, json);
    } catch (const std::exception& e) {
        record.problems.push_back(
            {narration::Broken::run, std::string("its trace could not be read: ") + e.what()});
        return;
    }
    // Replaced, as the pictures are: never written through what was planted
    // at its name.
    const std::string path = trace_dir_ + "/" + record.name + ".json";
    if (const auto why = runner::replace_file(path, json))
        throw std::runtime_error(*why);
    std::vector<tour::Event> merged = record.events;
    const std::vector<tour::Event> ends = wait_lines(traced.waits, begun);
    merged.insert(merged.end(), ends.begin(), ends.end());
    const std::vector<tour::Event> unread = unread_lines(traced.unread, begun);
    merged.insert(merged.end(), unread.begin(), unread.end());
    unread_ = traced.kernel || traced.waits.empty() ? traced.unread.size() : 0;
    std::stable_sort(merged.begin(), merged.end(),
                     [](const tour::Event& a, const tour::Event& b) { return a.at < b.at; });
    std::fprintf(out_, "\n  The same run as uftrace recorded it, with every wait that "
                       "ended:\n\n");
    for (const tour::Event& e : merged)
        std::fprintf(out_, "%s\n", tour::format_line(e.at, e.who, 10, e.text).c_str());
    std::fprintf(out_, "  trace: %s\n", path.c_str());
}

}  // namespace trace
