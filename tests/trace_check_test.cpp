// The trace against a record of the kernel taken apart from the tracer's
// own: trace_check runs trace_program on a short program under a perf of its
// own, and every releaser the trace names must be the thread whose call made
// the sleep's last wake-up, every blocking of a program thread over 1 ms
// must be a wait or a sleep of the trace. Then the same run, with a wait
// taken out of its trace and a releaser changed, must be seen as such.
#include "private_ipc_test.h"
#include "process_runner.h"
#include "record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The totals trace_check printed last.
struct Totals {
    int named = -1;
    int confirmed = -1;
    int contradicted = -1;
    int missing = -1;
};

Totals totals(const std::vector<std::string>& lines)
{
    static const std::regex line("^total: .* ([0-9]+) releasers named singly: ([0-9]+) confirmed "
                                 "by the kernel, ([0-9]+) contradicted, .* ([0-9]+) of them "
                                 "missing from the trace$");
    Totals t;
    for (const std::string& l : lines) {
        std::smatch m;
        if (std::regex_match(l, m, line))
            t = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
    }
    return t;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& l : lines)
        text += l + "\n";
    return text;
}

struct Program {
    const char* name;
    std::vector<std::string> command;
};

std::ostream& operator<<(std::ostream& os, const Program& p)
{
    return os << p.name;
}

// Each test in a private IPC namespace of its own, for the queue's program.
class TraceCheck : public PrivateIpcTest, public testing::WithParamInterface<Program> {
protected:
    void SetUp() override
    {
        PrivateIpcTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Outside CI, without uftrace or perf's record, skipped with the
        // reason; in CI, which installs both and runs as root, a failure.
        std::optional<std::string> why = trace::missing();
        if (!why)
            why = trace::kernel_missing();
        if (why) {
            if (std::getenv("CI") != nullptr)
                FAIL() << *why;
            GTEST_SKIP() << *why;
        }
        dir_ = testing::TempDir() + "trace_check_" +
               testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(dir_.begin(), dir_.end(), '/', '_');
        std::filesystem::remove_all(dir_);
    }

    runner::Ran check(const std::vector<std::string>& program) const
    {
        std::vector<std::string> argv = {TRACE_CHECK_PATH, dir_, TRACE_PROGRAM_PATH, dir_};
        argv.insert(argv.end(), program.begin(), program.end());
        return runner::run_to_end(argv, runner::no_input(), 90s);
    }

    runner::Ran again() const
    {
        return runner::run_to_end({TRACE_CHECK_PATH, "--again", dir_}, runner::no_input(), 60s);
    }

    std::string dir_;
};

TEST_P(TraceCheck, EveryNamedReleaserIsTheKernelsAndNoBlockingIsMissing)
{
    const runner::Ran ran = check(GetParam().command);
    const std::string text = joined(ran.lines);
    ASSERT_EQ(ran.status, runner::exited(0)) << text;
    const Totals t = totals(ran.lines);
    EXPECT_GT(t.named, 0) << text;
    EXPECT_GT(t.confirmed, 0) << text;
    EXPECT_EQ(t.contradicted, 0) << text;
    EXPECT_EQ(t.missing, 0) << text;
}

INSTANTIATE_TEST_SUITE_P(Programs, TraceCheck,
                         testing::Values(Program{"tandem", {TANDEM_PATH}},
                                         Program{"semaphore", {TWO_BY_TWO_PATH, "semaphore"}},
                                         Program{"condition", {TWO_BY_TWO_PATH, "condition"}},
                                         Program{"queue", {TWO_BY_TWO_PATH, "queue"}}),
                         [](const testing::TestParamInfo<Program>& p) {
                             return std::string(p.param.name);
                         });

// One event of the trace, chosen by pred, changed by change.
template <typename Pred, typename Change>
bool edit(const std::string& file, Pred pred, Change change)
{
    nlohmann::json doc;
    std::ifstream(file) >> doc;
    for (nlohmann::json& e : doc["traceEvents"]) {
        if (pred(e)) {
            change(e);
            std::ofstream(file) << doc.dump();
            return true;
        }
    }
    return false;
}

using TraceCheckSeesALie = TraceCheck;

TEST_F(TraceCheckSeesALie, AWaitTakenOutIsMissingAndAnotherReleaserIsContradicted)
{
    const runner::Ran ran = check({TANDEM_PATH});
    ASSERT_EQ(ran.status, runner::exited(0)) << joined(ran.lines);
    const std::string file = dir_ + "/tandem.json";

    // A's second-long sem_wait on sa, drawn as a plain call.
    ASSERT_TRUE(edit(
        file,
        [](const nlohmann::json& e) {
            return e.value("cat", "") == "wait" && e.value("dur", 0.0) > 500000.0 &&
                   e["args"].value("call", "") == "sem_wait";
        },
        [](nlohmann::json& e) { e["cat"] = "call"; }));
    runner::Ran seen = again();
    EXPECT_EQ(seen.status, runner::exited(1)) << joined(seen.lines);
    EXPECT_GE(totals(seen.lines).missing, 1) << joined(seen.lines);

    // The arrow that names its releaser (B) starting from the main thread.
    const runner::Ran fresh = check({TANDEM_PATH});
    ASSERT_EQ(fresh.status, runner::exited(0)) << joined(fresh.lines);
    int main_thread = 0;
    edit(
        file, [](const nlohmann::json& e) { return e.value("ph", "") == "M"; },
        [&](nlohmann::json& e) { main_thread = e.value("pid", 0); });
    ASSERT_TRUE(edit(
        file,
        [](const nlohmann::json& e) {
            return e.value("ph", "") == "s" && e.value("cat", "") == "release";
        },
        [&](nlohmann::json& e) { e["tid"] = main_thread; }));
    seen = again();
    EXPECT_EQ(seen.status, runner::exited(1)) << joined(seen.lines);
    EXPECT_EQ(totals(seen.lines).contradicted, 1) << joined(seen.lines);
}

}  // namespace
