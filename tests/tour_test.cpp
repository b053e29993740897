// The tour's own logic: how a line is laid out, the SVG of a recorded run,
// and the fallback that must never touch queues that are already there. The
// programs themselves are tested elsewhere.
#include "barrier.h"
#include "private_ipc_test.h"
#include "scenarios.h"
#include "stage.h"
#include "svg.h"

#include "support.h"
#include "svg_reader.h"
#include "test_queues.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <mqueue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace svg_reader;

const tour::Programs programs = tour::built_programs();

struct Layout {
    double at;
    const char* who;
    const char* text;
    const char* line;
};

void PrintTo(const Layout& l, std::ostream* os)  // NOLINT(readability-identifier-naming)
{
    *os << "'" << l.line << "'";
}

class FormatLine : public testing::TestWithParam<Layout> {};

TEST_P(FormatLine, AlignsTimeAndWhoInColumns)
{
    const Layout& l = GetParam();
    EXPECT_EQ(tour::format_line(l.at, l.who, 8, l.text), l.line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FormatLine,
    testing::Values(Layout{2.004, "client 3", "After synchronizazion",
                           "  +2.004 s  client 3  After synchronizazion"},
                    Layout{0.0, "baton", "Thread A: before synchronization",
                           "  +0.000 s  baton     Thread A: before synchronization"},
                    Layout{12.3456, "server", "message sent to the 0-th thread",
                           " +12.346 s  server    message sent to the 0-th thread"},
                    // The program's own trailing blank stays.
                    Layout{1.5, "console", "fermo command! ",
                           "  +1.500 s  console   fermo command! "},
                    // A name wider than the column pushes the text, it is not cut.
                    Layout{0.25, "somebody else", "x", "  +0.250 s  somebody else  x"}));

class PrivateQueues : public PrivateIpcTest {
protected:
    void SetUp() override
    {
        PrivateIpcTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        out = std::tmpfile();
        ASSERT_NE(out, nullptr);
    }
    void TearDown() override
    {
        if (out != nullptr)
            std::fclose(out);
    }

    std::string shown()
    {
        std::string all;
        std::rewind(out);
        char buf[4096];
        while (std::fgets(buf, sizeof buf, out) != nullptr)
            all += buf;
        return all;
    }

    static const tour::Scenario& barrier() { return *tour::find_scenario("barrier"); }

    tour::Setting setting(tour::Queues queues) const
    {
        tour::Setting s;
        s.programs = programs;
        s.queues = queues;
        s.out = out;
        return s;
    }

    std::FILE* out = nullptr;
};

TEST_F(PrivateQueues, SvgOfARecordedBarrierHasALanePerProcessAndAMarkPerLine)
{
    const tour::Record r = tour::run(barrier(), setting(tour::Queues::private_namespace));
    EXPECT_TRUE(r.problems.empty()) << shown();
    ASSERT_EQ(r.lanes.size(), 5U);
    ASSERT_EQ(r.events.size(), 16U) << shown();  // 8 from the server, 2 from each client
    Document d;
    parse(tour::svg(r), d);
    ASSERT_NE(d.doc, nullptr) << d.error;
    const auto lanes = lanes_of(d.doc);
    ASSERT_EQ(lanes.size(), r.lanes.size());
    for (const std::string& lane : r.lanes) {
        std::vector<std::string> expected;
        for (const tour::Event& e : r.events) {
            if (e.lane == lane)
                expected.push_back(e.text);
        }
        std::vector<std::string> drawn;
        for (const Mark& m : lanes.at(lane))
            drawn.push_back(m.text);
        EXPECT_EQ(drawn, expected) << lane;
    }
    // Every line shown is one of the record's, in the same layout.
    const std::string text = shown();
    for (const tour::Event& e : r.events)
        EXPECT_NE(text.find(tour::format_line(e.at, e.who, 8, e.text)), std::string::npos);
}

// conveyor's lines do not say who printed them: the preload tells, and
// each producer and consumer gets a lane of its own, numbered in the order
// they first printed, with only its own kind of line in it; the baton's
// lines say it, and each thread gets its lane.
TEST_F(PrivateQueues, EachThreadOfAProgramHasALaneOfItsOwn)
{
    tour::Setting s = setting(tour::Queues::private_namespace);
    s.pace = support::pace;
    const tour::Record conveyor = tour::run(*tour::find_scenario("conveyor"), s);
    EXPECT_EQ(conveyor.lanes,
              (std::vector<std::string>{"producer 1", "producer 2", "producer 3", "producer 4",
                                        "consumer 1", "consumer 2", "console", "keystrokes"}))
        << shown();
    std::vector<std::string> first_seen;
    for (const tour::Event& e : conveyor.events) {
        if (e.lane.starts_with("producer ") || e.lane.starts_with("consumer ")) {
            EXPECT_EQ(e.text,
                      e.lane.starts_with("producer") ? "PROD: inserting!" : "CONS: extracting!");
            if (std::ranges::find(first_seen, e.lane) == first_seen.end())
                first_seen.push_back(e.lane);
        }
    }
    // Numbered in the order they first printed: each kind's lanes first
    // come up in order.
    std::vector<std::string> producers;
    std::ranges::copy_if(first_seen, std::back_inserter(producers),
                         [](const std::string& l) { return l.starts_with("producer"); });
    EXPECT_EQ(producers,
              (std::vector<std::string>{"producer 1", "producer 2", "producer 3", "producer 4"}));
    const tour::Record baton = tour::run(*tour::find_scenario("baton"), s);
    EXPECT_EQ(baton.lanes, (std::vector<std::string>{"thread A", "thread B"}));
    for (const tour::Event& e : baton.events)
        EXPECT_TRUE(e.text.starts_with("Thread " + e.lane.substr(7) + ":")) << e.text;
}

// A conveyor whose start wakes no producer: once the start has returned,
// every worker waits (the producers in insert, the consumers on the empty
// buffer), and the run says so of the producers.
TEST_F(PrivateQueues, ProducersFrozenAfterTheStartAreAProblem)
{
    tour::Setting s = setting(tour::Queues::private_namespace);
    s.programs["conveyor"] = FROZEN_CONVEYOR_PATH;
    s.pace = support::pace;
    const tour::Record r = tour::run(*tour::find_scenario("conveyor"), s);
    std::vector<std::string> found;
    for (const narration::Fault& f : r.problems)
        found.emplace_back(narration::name(f.kind));
    EXPECT_EQ(found, std::vector<std::string>{"producer_not_woken"}) << shown();
}

using runner::queue_exists;

class Fallback : public PrivateQueues,
                 public testing::WithParamInterface<std::vector<const char*>> {};

// Without a namespace of its own the tour may use the machine's queues only
// if neither exists: a queue that is there belongs to someone, and reading or
// filling it could break their barrier.
TEST_P(Fallback, LeavesExistingQueuesAlone)
{
    for (const char* name : GetParam())
        make_queue(name, {.mode = 0600}, {"mine"});
    if (HasFatalFailure())
        return;
    const tour::Record r = tour::run(barrier(), setting(tour::Queues::shared));
    EXPECT_TRUE(r.skipped);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_TRUE(r.events.empty()) << "a program ran";
    EXPECT_NE(shown().find("skipped"), std::string::npos) << shown();
    for (const char* name : {server_queue_name, client_queue_name}) {
        const bool made = std::find_if(GetParam().begin(), GetParam().end(), [&](const char* n) {
                              return std::string(n) == name;
                          }) != GetParam().end();
        EXPECT_EQ(queue_exists(name), made) << name;
        if (made) {
            EXPECT_EQ(held(name), 1) << name << " was read or filled";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Queues, Fallback,
                         testing::Values(std::vector<const char*>{server_queue_name},
                                         std::vector<const char*>{client_queue_name},
                                         std::vector<const char*>{server_queue_name,
                                                                  client_queue_name}));

TEST_F(PrivateQueues, FallbackWithNoQueuesRunsAndRemovesWhatTheServerMade)
{
    const tour::Record r = tour::run(barrier(), setting(tour::Queues::shared));
    EXPECT_FALSE(r.skipped);
    EXPECT_TRUE(r.problems.empty()) << shown();
    EXPECT_EQ(r.events.size(), 16U);
    EXPECT_FALSE(queue_exists(server_queue_name));
    EXPECT_FALSE(queue_exists(client_queue_name));
}

// A queue this user may not open is someone's all the same: the tour must
// count it as existing and skip, not run into it. Asked as another user in a
// child process, since a change of user is the whole process's.
TEST_F(PrivateQueues, AQueueThisUserMayNotOpenCountsAsInUse)
{
    if (!support::can_run_as_nobody())
        GTEST_SKIP() << "needs real root, to ask as another user";
    make_queue(server_queue_name, {.mode = 0600});
    if (HasFatalFailure())
        return;
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setegid(support::nobody) != 0 || seteuid(support::nobody) != 0)
            _exit(2);
        const std::string used = tour::queues_in_use().value_or("nothing");
        (void)!write(result[1], used.data(), used.size());
        _exit(0);
    }
    close(result[1]);
    std::string used;
    char buf[256];
    for (ssize_t n; (n = read(result[0], buf, sizeof buf)) > 0;)
        used.append(buf, static_cast<std::size_t>(n));
    close(result[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(used, "/server.mq (Permission denied)");
}

}  // namespace
