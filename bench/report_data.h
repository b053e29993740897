// What the report reads: the data of two runs of the three benchmarks, and
// the queues once more with longer passes; with the few ways of reading a
// comparison, a series or a count out of it that every section shares.
#pragma once

#include "summary.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace bench {

using nlohmann::json;

struct Data {
    std::filesystem::path dir1;
    std::filesystem::path dir2;
    json q1;
    json h1;
    json w1;
    json q2;
    json h2;
    json w2;
    bool have_longer = false;
    json longer = json::object();
    std::filesystem::path md_dir;  // the report's links are relative to it
    std::filesystem::path svg;
};

// From the report's arguments: RUN1_DIR RUN2_DIR MARKDOWN_FILE SVG_FILE
// [LONGER_PASS_DIR]; fails naming a file it cannot read.
Data load_all(int argc, char** argv);

// `p` as a link from the report's folder.
std::string relative(const Data& d, const std::filesystem::path& p);

const json& contender(const json& group, const std::string& name);
bool has_contender(const json& group, const std::string& name);
// The group of that name in another run of the same benchmark.
const json& group_named(const json& benchmark, const std::string& name);
const json& wait_named(const json& waiting, const std::string& name);

// A per-round series at the usual 95 %.
Summary series(const json& values);
// A comparison's paired ratios as its run decides them.
Summary ratios_of(const json& contender);
// The same rounds read at 95 %, to show what the level changes.
Summary ratios_at_95(const json& contender);
// A per-round series of one contender over both runs' rounds together.
Summary pooled(const json& a, const json& b, const std::string& key);

// The medians of one contender's per-round `key`, one a sitting, in the
// order of the sittings; a run without sittings is one sitting.
std::vector<double> sitting_medians(const json& c, const std::string& key);

// The cores a group ran on, as its data names them, else the cores the
// benchmark could use.
std::vector<int> group_cores(const json& benchmark, const json& group);
bool group_pinned(const json& group);

}  // namespace bench
