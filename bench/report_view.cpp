/*
 * Assembles the object the template is filled from, starting with the opening section and adding
 * the other sections to it by key. One tally and two panels live for a single call of report_view
 * and are handed to sections by reference, so sections that read the tally must run after those
 * that may write it. The machine, library and plan facts come from run 1, while the commands, data
 * files and total time cover both runs.
 */
#include "report_view.h"

#include "report_format.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

std::string cache_line(const json& caches)
{
    std::vector<std::string> parts;
    for (const json& c : caches) {
        const std::string type = c["type"];
        // A type other than Data or Instruction gets no suffix: level "1" with type "Data" gives
        // "L1d", level "3" with type "Unified" gives "L3".
        const std::string name = "L" + c["level"].get<std::string>() +
                                 (type == "Data"          ? "d"
                                  : type == "Instruction" ? "i"
                                                          : "");
        parts.push_back(name + " " + c["size"].get<std::string>() + " (shared by CPUs " +
                        c["shared_cpu_list"].get<std::string>() + ")");
    }
    return join(parts, ", ", ", ");
}

// Keys read with [] must be present, since d is const and nothing can be inserted; "os" and
// "build" go through value(), so a record without them still gets a row.
json machine_rows(const Data& d)
{
    const json& m = d.q1["machine"];
    json rows = json::array();
    const auto row = [&](const std::string& what, const std::string& value) {
        rows.push_back({{"what", what}, {"value", value}});
    };
    row("CPU", m["cpu_model"].get<std::string>() + ", " + m["cpu_mhz"].get<std::string>() + " MHz");
    row("cores", std::to_string(m["cores_online"].get<int>()) +
                     " online; the benchmarks could use " +
                     std::to_string(m["cores_allowed_count"].get<int>()) + " (" +
                     m["cores_allowed"].get<std::string>() + ")");
    row("caches (CPU 0)", cache_line(m["caches"]));
    row("memory", m["memory"]);
    row("kernel", m["kernel"]);
    row("system", m.value("os", std::string("unknown")));
    row("compiler", m["compiler"].get<std::string>() + ", " +
                        m.value("build", std::string("build type unknown")));
    std::vector<std::string> versions;
    for (const auto& [name, v] : d.q1["versions"].items())
        versions.push_back(name + " " + v.get<std::string>());
    // Without recorded versions the row is left out rather than shown empty.
    if (!versions.empty())
        row("libraries", join(versions));
    const std::vector<std::vector<const json*>> runs = {{&d.q1, &d.h1, &d.w1},
                                                        {&d.q2, &d.h2, &d.w2}};
    // The outer index gives the run number in the label, so r = 0 is written as "run 1".
    for (std::size_t r = 0; r < runs.size(); r++) {
        for (const json* j : runs[r]) {
            row("run " + std::to_string(r + 1) + ", " + (*j)["benchmark"].get<std::string>(),
                (*j)["date"].get<std::string>() + "; load average before " +
                    (*j)["load_average_before"].get<std::string>() + ", after " +
                    (*j)["load_average_after"].get<std::string>());
        }
    }
    return rows;
}

// The time the rounds of the queues and the hand-off took in these runs.
double rounds_minutes(const Data& d)
{
    double seconds = 0;
    for (const json* j : {&d.q1, &d.h1, &d.q2, &d.h2, &d.longer}) {
        // The empty default lets a record without groups add nothing to the sum.
        for (const json& g : j->value("groups", json::array()))
            seconds += g["seconds"].get<double>();
    }
    return seconds / 60;
}

// The range of the pass lengths of one run of a benchmark.
Summary pass_range(const json& benchmark)
{
    // Passes of all groups and contenders are pooled, so a single slow pass can set the maximum
    // that method_view reports.
    std::vector<double> all;
    for (const json& g : benchmark["groups"]) {
        for (const json& c : g["contenders"]) {
            for (const json& v : c["pass_seconds"])
                all.push_back(v.get<double>());
        }
    }
    return summarise(all);
}

}  // namespace

json opening_view(const Data& d)
{
    std::vector<json> files;
    for (const fs::path& dir : {d.dir1, d.dir2}) {
        for (const char* name : {"queues.json", "handoff.json", "waiting.json"})
            files.push_back({{"link", relative(d, dir / name)}});
    }
    json commands = json::array();
    for (const json* j : {&d.q1, &d.h1, &d.w1, &d.q2, &d.h2, &d.w2})
        commands.push_back({{"command", (*j)["command"]}});
    // The longer passes are optional, so their command is read only when the flag says they are
    // there.
    if (d.have_longer)
        commands.push_back({{"command", d.longer["command"]}});
    return {{"data_files", listed(files)}, {"machine", machine_rows(d)},
            {"smoke", d.q1["smoke"]},      {"rounds_minutes", fixed(rounds_minutes(d), 0)},
            {"commands", commands},        {"plot", relative(d, d.svg)}};
}

json method_view(const Data& d)
{
    const json& qplan = d.q1["plan"];
    const json& hplan = d.h1["plan"];
    // A plan without a "sitting" part stands in for its own sitting, so both budgets then show the
    // same figure and "sittings" falls back to 1.
    const json qsit = qplan.value("sitting", qplan);
    const json hsit = hplan.value("sitting", hplan);
    const Summary qpass = pass_range(d.q1);
    const Summary hpass = pass_range(d.h1);
    // The default 0 is an int, so a missing key prints "0" and a fractional value loses its
    // fraction.
    const auto seconds = [](const json& plan, const char* key) {
        return std::to_string(plan.value(key, 0));
    };
    // Pass lengths are turned from seconds into milliseconds: a shortest queue pass of 0.0123 s
    // becomes 12.3.
    return {{"sittings", std::to_string(qplan.value("sittings", 1))},
            {"min_rounds", std::to_string(qsit["min_rounds"].get<int>())},
            {"queue_sitting_budget", fixed(qsit["row_budget_seconds"].get<double>(), 1)},
            {"handoff_sitting_budget", fixed(hsit["row_budget_seconds"].get<double>(), 1)},
            {"queue_budget", fixed(qplan["row_budget_seconds"].get<double>(), 0)},
            {"handoff_budget", fixed(hplan["row_budget_seconds"].get<double>(), 0)},
            {"queue_pass_min", fixed(qpass.min * 1000, 1)},
            {"queue_pass_max", fixed(qpass.max * 1000, 0)},
            {"handoff_pass_min", fixed(hpass.min * 1000, 2)},
            {"handoff_pass_max", fixed(hpass.max * 1000, 0)},
            {"queue_stall", seconds(qplan, "stall_seconds")},
            {"handoff_stall", seconds(hplan, "stall_seconds")},
            {"queue_deadline", seconds(qplan, "deadline_seconds")},
            {"handoff_deadline", seconds(hplan, "deadline_seconds")},
            {"level", fixed(verdict_confidence * 100, 1)}};
}

// The sections on counts and goals pass run 1's record with one of its own groups, so run 1's
// cores name the row.
std::string row_cores(const json& benchmark, const json& group)
{
    return cores_named(group_cores(benchmark, group));
}

json report_view(const Data& d, std::vector<Panel>& panels)
{
    Tally tally;
    Panel queues{"Throughput against " + d.q1["baseline"].get<std::string>() +
                     "'s (right of 1 is faster)",
                 {}};
    // A round trip is a time, so a ratio above 1 means slower here, the reverse of the throughput
    // panel.
    Panel handoff{"Hand-off round trip against " + d.h1["baseline"].get<std::string>() +
                      " (right of 1 is slower)",
                  {}};
    json v = opening_view(d);
    v["method"] = method_view(d);
    // This call and the next take the tally as mutable, so both must come before longer_view and
    // agreement_view, which only read it.
    v["queues"] = queues_view(d, tally, queues);
    v["handoff"] = handoff_view(d, tally, handoff);
    v["waiting"] = waiting_view(d);
    v["longer"] = longer_view(d, tally);
    v["agreement"] = agreement_view(tally);
    v["ended"] = ended_view(d);
    v["goal"] = goal_view(d);
    v["handoff_goals"] = handoff_goals_view(d);
    v["counting"] = counting_view(d);
    v["boost_lead"] = boost_lead_view(d);
    v["boost"] = boost_queue;
    // Replaces whatever the caller's vector held, and must follow the section calls because it
    // copies the panels as they stand.
    panels = {queues, handoff};
    return v;
}

}  // namespace bench
