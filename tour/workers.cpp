/*
 * Tells which thread printed a line of the conveyor program, using a temporary file of records of
 * the form "tid text". speaker() is called for the lines in order, holds one record ahead and
 * numbers producers and consumers by first appearance; name_lanes then lists those lanes.
 */
#include "workers.h"

#include "scenarios.h"
#include "system.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace tour {

std::string workers_preload()
{
    return access(TOUR_WRITERS_PRELOAD, R_OK) == 0 ? TOUR_WRITERS_PRELOAD : "";
}

Workers::Workers()
{
    std::string name = (std::filesystem::temp_directory_path() / "tour-writers-XXXXXX");
    // Replaces the X's in place, so name holds the real path afterwards.
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        throw std::runtime_error("could not make a file in " +
                                 std::filesystem::temp_directory_path().string() + ": " +
                                 runner::error_text());
    }
    path_ = name;
    in_ = fdopen(fd, "r");
    // The destructor does not run when a constructor throws, so the descriptor and the file are
    // released here.
    if (in_ == nullptr) {
        close(fd);
        unlink(name.c_str());
        throw std::runtime_error("could not read " + path_ + ": " + runner::error_text());
    }
}

Workers::~Workers()
{
    std::fclose(in_);
    unlink(path_.c_str());
}

Event Workers::speaker(const std::string& text)
{
    const Speaker kind = conveyor_speaker(text);
    Event e{0, kind.who, kind.lane, ""};
    if (next_.empty()) {
        char record[256];
        if (std::fgets(record, sizeof record, in_) == nullptr) {
            // Clears the end-of-file state so that a later call sees records appended since.
            std::clearerr(in_);
        } else {
            next_ = record;
        }
    }
    const std::size_t blank = next_.find(' ');
    // A record that does not match stays in next_ for a later line, and this line keeps the
    // speaker guessed from its text.
    if (blank == std::string::npos || next_.substr(blank + 1) != text + "\n")
        return e;
    const std::string tid = next_.substr(0, blank);
    next_.clear();
    told_ = true;
    if (kind.lane == "console")
        return e;
    std::vector<std::string>& seen = kind.who == "producer" ? producers_ : consumers_;
    const auto it = std::ranges::find(seen, tid);
    // With 101 and 205 seen, 205 gives 2 and a new thread 3. Worked out before push_back, which
    // may invalidate the iterator.
    const auto n = static_cast<std::size_t>(it - seen.begin()) + 1;
    if (it == seen.end())
        seen.push_back(tid);
    e.lane = kind.who + " " + std::to_string(n);
    return e;
}

void Workers::name_lanes(Record& r) const
{
    // Without a single matched record there are no numbers to show, so lanes and notes stay as
    // they are.
    if (!told_)
        return;
    std::vector<std::string> lanes;
    for (std::size_t i = 1; i <= producers_.size(); i++)
        lanes.push_back("producer " + std::to_string(i));
    for (std::size_t i = 1; i <= consumers_.size(); i++)
        lanes.push_back("consumer " + std::to_string(i));
    lanes.insert(lanes.end(), {"console", "keystrokes"});
    r.lanes = lanes_used(r, lanes);
    r.notes.emplace_back("The program does not name its threads: the producers and the "
                         "consumers are numbered in the order they first printed.");
}

}  // namespace tour
