// The view the report's template is rendered from: every figure of the
// report as the text it is written as, every verdict as a flag or a word,
// computed from the data, so that the template's prose only places them.
// Each section of the report has a function of its own.
#pragma once

#include "report_data.h"
#include "report_plot.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace bench {

// The comparisons as the tables count them, for the closing section: how
// many there are, in how many the two runs agree, and which differ.
struct Tally {
    std::vector<json> differ;  // {name, row}
    int queue_cells = 0;
    int queue_agree = 0;
    int old_cells = 0;  // the peers of the earlier report, without the counted variant
    int old_agree = 0;
    int hand_cells = 0;
    int hand_agree = 0;
    int queue_undecided = 0;  // agreeing cells whose runs both gave "?"
    int hand_undecided = 0;
    int flips = 0;         // cells decided in both runs, differently
    int old_agree_95 = 0;  // as old_agree and hand_agree, read at 95 %
    int hand_agree_95 = 0;
};

// The report's whole view; the plot's panels go to `panels`.
json report_view(const Data& d, std::vector<Panel>& panels);

// The names the sections share.
inline const std::string counted = "CircularArray, counted waiters";
inline const std::string boost_queue = "boost::sync_bounded_queue";
// The monitor's like-for-like peers: the other monitors, a mutex and
// condition variables around a buffer, that sleep at once.
inline const std::vector<std::string> like_for_like = {
    "ring, notify under lock", "ring, notify after unlock", "std::deque, notify under lock",
    boost_queue};

// The sections, each a part of the view (report_view*.cpp).
json opening_view(const Data& d);
json method_view(const Data& d);
json queues_view(const Data& d, Tally& tally, Panel& panel);
json handoff_view(const Data& d, Tally& tally, Panel& panel);
json waiting_view(const Data& d);
json longer_view(const Data& d, const Tally& tally);
json agreement_view(const Tally& t);
json ended_view(const Data& d);
json goal_view(const Data& d);
json handoff_goals_view(const Data& d);
json counting_view(const Data& d);
json boost_lead_view(const Data& d);

// Where a row ran, as its heading and its verdict column name it: "cores
// 11 and 10"; and, for a row pinned to a pair, that pair.
std::string row_cores(const json& benchmark, const json& group);

}  // namespace bench
