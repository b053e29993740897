// Where the benchmarks and the report write: every file whole or not at
// all, and checked before the work that fills it, so that a run of half an
// hour cannot end in a path it never could have written.
#pragma once

#include "options.h"

#include <nlohmann/json.hpp>

#include <string>

namespace bench {

// A file written as a temporary beside its path and renamed onto it once
// whole, so that a link or a FIFO planted at the path is replaced, never
// followed, and a run that ends early leaves the old file as it was.
class OutputFile {
public:
    // Fails, naming the path and the reason, when the path cannot be
    // written: a folder that does not exist or may not be written, a
    // folder at the path itself. Creates no folder.
    explicit OutputFile(std::string path);
    // Removes the temporary if the file was never put in place.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile(OutputFile&&) = delete;
    OutputFile& operator=(OutputFile&&) = delete;

    // Writes text and puts the file in place; fails with the reason.
    void commit(const std::string& text);

private:
    std::string path_;
    std::string temporary_;
    int fd_ = -1;
};

// The descriptor on which a sitting hands its data to the run (see
// sittings.h), open in the sitting's process alone.
constexpr int sitting_data_fd = 3;

// What a benchmark does before it measures anything: its data's way out
// opened (the file of --json, checked now; the run's pipe in a sitting; or
// nowhere), the signals caught (fail.h), and a sitting bound to end with
// its run. The header is what write_data and end_early both start from.
void begin(const Options& o, const nlohmann::json& header);

// Adds the load average after the run and writes the data.
void write_data(nlohmann::json data);

// Ends a sitting whose pass cannot end, from the watchdog's thread: writes
// the header with `record` as the sitting's end, says `said` on standard
// error, and ends the process with status 1.
[[noreturn]] void end_early(const nlohmann::json& record, const std::string& said);

}  // namespace bench
