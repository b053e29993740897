/*
 * Reads the JSON of both runs, and of the longer passes if they are there, into one Data, and
 * answers the look-ups that the report's sections share. load_all fills the struct; the other
 * functions only read it or pieces of its JSON. Those that return a reference point into the
 * object passed in, so that object must outlive the result. A file that cannot be read, or a name
 * that is not found by such a look-up, ends in fail with a message.
 */
#include "report_data.h"

#include "fail.h"

#include <fstream>
#include <map>
#include <sstream>

namespace bench {

namespace fs = std::filesystem;

namespace {

json load(const fs::path& path)
{
    std::ifstream in(path);
    if (!in)
        fail("report: cannot read " + path.string());
    try {
        return json::parse(in);
    } catch (const json::exception& e) {
        // The parser's own message does not say which file it was reading, so the path goes in
        // front.
        fail("report: " + path.string() + ": " + e.what());
    }
}

}  // namespace

Data load_all(int argc, char** argv)
{
    Data d;
    d.dir1 = argv[1];
    d.dir2 = argv[2];
    d.q1 = load(d.dir1 / "queues.json");
    d.h1 = load(d.dir1 / "handoff.json");
    d.w1 = load(d.dir1 / "waiting.json");
    d.q2 = load(d.dir2 / "queues.json");
    d.h2 = load(d.dir2 / "handoff.json");
    d.w2 = load(d.dir2 / "waiting.json");
    // The longer passes are optional twice over: the argument may be missing, or its folder may
    // lack queues.json. Either way longer stays an empty object, so have_longer has to be asked
    // first.
    d.have_longer = argc == 6 && fs::exists(fs::path(argv[5]) / "queues.json");
    if (d.have_longer)
        d.longer = load(fs::path(argv[5]) / "queues.json");
    // Made absolute first, since the parent of a bare file name is an empty path.
    d.md_dir = fs::absolute(argv[3]).parent_path();
    d.svg = argv[4];
    return d;
}

std::string relative(const Data& d, const fs::path& p)
{
    // The generic form has forward slashes on every platform, as a link needs.
    return fs::relative(fs::absolute(p), d.md_dir).generic_string();
}

const json& contender(const json& group, const std::string& name)
{
    for (const json& c : group["contenders"]) {
        if (c["name"] == name)
            return c;
    }
    fail("report: no contender " + name + " in " + group["name"].get<std::string>());
}

// The question to ask where a contender may be absent, as contender() fails instead of returning.
bool has_contender(const json& group, const std::string& name)
{
    for (const json& c : group["contenders"]) {
        if (c["name"] == name)
            return true;
    }
    return false;
}

const json& group_named(const json& benchmark, const std::string& name)
{
    for (const json& g : benchmark["groups"]) {
        if (g["name"] == name)
            return g;
    }
    fail("report: no group " + name + " in the other run of " +
         benchmark["benchmark"].get<std::string>());
}

const json& wait_named(const json& waiting, const std::string& name)
{
    for (const json& w : waiting["waits"]) {
        if (w["name"] == name)
            return w;
    }
    fail("report: no wait " + name + " in the second run");
}

Summary series(const json& values)
{
    return summarise(values.get<std::vector<double>>());
}

Summary ratios_of(const json& contender)
{
    return summarise_ratios(contender["ratios"].get<std::vector<double>>());
}

Summary ratios_at_95(const json& contender)
{
    return summarise(contender["ratios"].get<std::vector<double>>(), 0.95);
}

Summary pooled(const json& a, const json& b, const std::string& key)
{
    // A key that one run lacks counts as an empty series, so the summary then rests on the other
    // run's rounds.
    std::vector<double> all = a.value(key, json::array()).get<std::vector<double>>();
    const std::vector<double> more = b.value(key, json::array()).get<std::vector<double>>();
    all.insert(all.end(), more.begin(), more.end());
    return summarise(all);
}

std::vector<double> sitting_medians(const json& c, const std::string& key)
{
    const std::vector<double> v = c[key].get<std::vector<double>>();
    // The futex calls come from the counted passes, one a sitting.
    const std::string by_key = key.rfind("futex_", 0) == 0 ? "counted_sitting" : "sitting";
    // Without sitting numbers each value gets sitting 1, which leaves one median over the whole
    // series.
    const std::vector<int> sitting = c.value(by_key, std::vector<int>(v.size(), 1));
    // The map keeps its keys sorted, which puts the medians in the order of the sittings. Values
    // 3, 4, 5, 9 with sittings 1, 1, 1, 2 give one median for 3, 4, 5 and one for 9.
    std::map<int, std::vector<double>> by;
    for (std::size_t i = 0; i < v.size() && i < sitting.size(); i++)
        by[sitting[i]].push_back(v[i]);
    std::vector<double> out;
    out.reserve(by.size());
    for (const auto& [id, one] : by)
        out.push_back(summarise(one).median);
    return out;
}

std::vector<int> group_cores(const json& benchmark, const json& group)
{
    if (group.contains("cores") && group["cores"].is_array())
        return group["cores"].get<std::vector<int>>();
    // Data from before the cores were kept: a pinned row named them in
    // its placement, a free one ran on every core the benchmark could use.
    const std::string placement = group.value("placement", std::string());
    const std::size_t colon = placement.find(": ");
    // The placement counts only for a pinned group with a list after the colon: "pinned: 8,10-11"
    // leaves "8,10-11".
    std::istringstream list(group_pinned(group) && colon != std::string::npos
                                ? placement.substr(colon + 2)
                                : benchmark["machine"].value("cores_allowed", std::string()));
    std::vector<int> cores;
    // Each part is one core or a range with both ends included, so "8,10-11" gives 8, 10 and 11.
    for (std::string part; std::getline(list, part, ',');) {
        const std::size_t dash = part.find('-');
        const int from = std::stoi(part.substr(0, dash));
        const int to = dash == std::string::npos ? from : std::stoi(part.substr(dash + 1));
        for (int c = from; c <= to; c++)
            cores.push_back(c);
    }
    return cores;
}

bool group_pinned(const json& group)
{
    // An explicit "pinned" wins; otherwise the placement must begin with that word, not merely
    // contain it.
    return group.value("pinned", group.value("placement", std::string()).rfind("pinned", 0) == 0);
}

}  // namespace bench
