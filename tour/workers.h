// Which of conveyor's threads printed each line, as the preload that the
// tour starts it with tells (stage/writers.cpp): a record for each line of
// its standard output, "TID TEXT", in the order of the lines, each in the
// file before its line can arrive. The producers are numbered in the order
// they first print, and so are the consumers. A line that no record tells
// of (a traced run, which runs without the preload, or a line of standard
// error) is its kind's, unnumbered.
#pragma once

#include "events.h"

#include <cstdio>
#include <string>
#include <vector>

namespace tour {

// The preload to start conveyor with, so that Workers is told; empty where
// the build has none.
std::string workers_preload();

class Workers {
public:
    Workers();
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    Workers(Workers&&) = delete;
    Workers& operator=(Workers&&) = delete;

    // For conveyor's environment: where the preload writes its records.
    std::string env() const { return "TOUR_WRITERS=" + path_; }

    // Who printed text, the next line that arrived, and its lane.
    Event speaker(const std::string& text);

    // Once conveyor's lines are all in r: if the preload told who printed
    // them, a lane for each worker, in the order they first printed, and a
    // note that says how they were numbered; otherwise r as it is.
    void name_lanes(Record& r) const;

private:
    std::string path_;
    std::FILE* in_ = nullptr;
    std::string next_;  // the next record, read before its line came
    bool told_ = false;
    std::vector<std::string> producers_;  // each one's thread, in the order they first printed
    std::vector<std::string> consumers_;
};

}  // namespace tour
