// The tour's own logic: how a line is laid out, which lane a line goes to,
// the SVG of a recorded run, and the fallback that must never touch queues
// that are already there. The programs themselves are tested elsewhere.
#include "private_ipc_test.h"
#include "tour.h"

#include <fcntl.h>
#include <mqueue.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const tour::Programs programs = {CONVEYOR_PATH, SERVER_PATH, CLIENT_PATH, BATON_PATH, TANDEM_PATH};

struct Layout {
    double at;
    const char* who;
    const char* text;
    const char* line;
};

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

struct Kind {
    const char* text;
    const char* lane;
    const char* who;
};

class ConveyorLane : public testing::TestWithParam<Kind> {};

TEST_P(ConveyorLane, FollowsTheKindOfLine)
{
    EXPECT_EQ(tour::conveyor_lane(GetParam().text), GetParam().lane);
    EXPECT_EQ(tour::conveyor_who(GetParam().text), GetParam().who);
}

INSTANTIATE_TEST_SUITE_P(Lines, ConveyorLane,
                         testing::Values(Kind{"PROD: inserting!", "producers", "producer"},
                                         Kind{"CONS: extracting!", "consumers", "consumer"},
                                         Kind{"Press 's' for fermo, 'b' for start, 'q' to exit",
                                              "console", "console"},
                                         Kind{"fermo command! ", "console", "console"},
                                         Kind{"Start command completed! ", "console", "console"}));

// A strict reader of the XML the tour writes: tags balanced, attributes
// quoted, text free of raw markup and of control bytes. Returns what is
// wrong, or nothing.
std::string xml_fault(const std::string& x)
{
    std::vector<std::string> open;
    int roots = 0;
    std::size_t i = 0;
    const auto text_fault = [](const std::string& t) -> std::string {
        for (std::size_t k = 0; k < t.size(); k++) {
            const auto c = static_cast<unsigned char>(t[k]);
            if (c < 0x20 && c != '\n' && c != '\t' && c != '\r')
                return "control byte in text";
            if (c == '<' || c == '>')
                return "raw markup in text: " + t;
            if (c == '&') {
                bool known = false;
                for (const char* e : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"})
                    known = known || t.compare(k, std::string(e).size(), e) == 0;
                if (!known)
                    return "bare & in text: " + t;
            }
        }
        return "";
    };
    if (x.rfind("<?xml", 0) == 0)
        i = x.find("?>") + 2;
    while (i < x.size()) {
        const std::size_t lt = x.find('<', i);
        const std::string text = x.substr(i, lt == std::string::npos ? std::string::npos : lt - i);
        if (auto f = text_fault(text); !f.empty())
            return f;
        if (lt == std::string::npos)
            break;
        const std::size_t gt = x.find('>', lt);
        if (gt == std::string::npos)
            return "unclosed tag";
        std::string tag = x.substr(lt + 1, gt - lt - 1);
        i = gt + 1;
        if (tag[0] == '/') {
            if (open.empty() || open.back() != tag.substr(1))
                return "mismatched </" + tag.substr(1) + ">";
            open.pop_back();
            continue;
        }
        const bool closes = tag.back() == '/';
        if (closes)
            tag.pop_back();
        const std::size_t name_end = tag.find(' ');
        const std::string name = tag.substr(0, name_end);
        // Attributes: name="value", value without markup.
        std::size_t a = name_end;
        while (a != std::string::npos && a < tag.size()) {
            a = tag.find_first_not_of(' ', a);
            if (a == std::string::npos)
                break;
            const std::size_t eq = tag.find("=\"", a);
            const std::size_t end = eq == std::string::npos ? eq : tag.find('"', eq + 2);
            if (end == std::string::npos)
                return "unquoted attribute in <" + name + ">";
            if (auto f = text_fault(tag.substr(eq + 2, end - eq - 2)); !f.empty())
                return f;
            a = end + 1;
        }
        if (open.empty())
            roots++;
        if (!closes)
            open.push_back(name);
    }
    if (!open.empty())
        return "unclosed <" + open.back() + ">";
    if (roots != 1)
        return std::to_string(roots) + " root elements";
    return "";
}

std::size_t occurrences(const std::string& s, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

TEST(Svg, EscapesWhateverTheLinesHold)
{
    tour::Record r;
    r.title = "a <title> & more";
    r.lanes = {"lane \"one\"", "two"};
    r.events = {{0.5, "who", "lane \"one\"", "<b>&amp; 'x' \x01"},
                {1.5, "who", "two", "plain"},
                {1.5, "who", "two", "at the same moment"}};
    r.duration = 2;
    const std::string x = tour::svg(r);
    EXPECT_EQ(xml_fault(x), "") << x;
    EXPECT_EQ(occurrences(x, "class=\"lane\""), 2U);
    EXPECT_EQ(occurrences(x, "class=\"mark\""), 3U);
}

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

    static const tour::Scenario& barrier()
    {
        for (const tour::Scenario& s : tour::scenarios()) {
            if (std::string(s.name) == "barrier")
                return s;
        }
        throw std::logic_error("no barrier scenario");
    }

    std::FILE* out = nullptr;
};

TEST_F(PrivateQueues, SvgOfARecordedBarrierHasALanePerProcessAndAMarkPerLine)
{
    const tour::Record r =
        tour::run(barrier(), programs, tour::Queues::private_namespace, out, false);
    EXPECT_TRUE(r.problems.empty()) << shown();
    ASSERT_EQ(r.lanes.size(), 5U);
    ASSERT_EQ(r.events.size(), 16U) << shown();  // 8 from the server, 2 from each client
    const std::string x = tour::svg(r);
    EXPECT_EQ(xml_fault(x), "");
    EXPECT_EQ(occurrences(x, "class=\"lane\""), r.lanes.size());
    EXPECT_EQ(occurrences(x, "class=\"mark\""), r.events.size());
    for (const std::string& lane : r.lanes)
        EXPECT_EQ(occurrences(x, "data-lane=\"" + lane + "\""), 1U) << lane;
    // Every line shown is one of the record's, in the same layout.
    const std::string text = shown();
    for (const tour::Event& e : r.events)
        EXPECT_NE(text.find(tour::format_line(e.at, e.who, 8, e.text)), std::string::npos);
}

bool exists(const char* name)
{
    const mqd_t q = mq_open(name, O_RDONLY);
    if (q == static_cast<mqd_t>(-1))
        return false;
    mq_close(q);
    return true;
}

long held(const char* name)
{
    const mqd_t q = mq_open(name, O_RDONLY);
    mq_attr attr{};
    mq_getattr(q, &attr);
    mq_close(q);
    return attr.mq_curmsgs;
}

class Fallback : public PrivateQueues,
                 public testing::WithParamInterface<std::vector<const char*>> {};

// Without a namespace of its own the tour may use the machine's queues only
// if neither exists: a queue that is there belongs to someone, and reading or
// filling it could break their barrier.
TEST_P(Fallback, LeavesExistingQueuesAlone)
{
    mq_attr attr{};
    attr.mq_maxmsg = 5;
    attr.mq_msgsize = 4;
    for (const char* name : GetParam()) {
        const mqd_t q = mq_open(name, O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
        ASSERT_NE(q, static_cast<mqd_t>(-1));
        ASSERT_EQ(mq_send(q, "mine", 4, 1), 0);
        mq_close(q);
    }
    const tour::Record r = tour::run(barrier(), programs, tour::Queues::shared, out, false);
    EXPECT_TRUE(r.skipped);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_TRUE(r.events.empty()) << "a program ran";
    EXPECT_NE(shown().find("skipped"), std::string::npos) << shown();
    for (const char* name : {"/server.mq", "/client.mq"}) {
        const bool made = std::find_if(GetParam().begin(), GetParam().end(), [&](const char* n) {
                              return std::string(n) == name;
                          }) != GetParam().end();
        EXPECT_EQ(exists(name), made) << name;
        if (made) {
            EXPECT_EQ(held(name), 1) << name << " was read or filled";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Queues, Fallback,
                         testing::Values(std::vector<const char*>{"/server.mq"},
                                         std::vector<const char*>{"/client.mq"},
                                         std::vector<const char*>{"/server.mq", "/client.mq"}));

TEST_F(PrivateQueues, FallbackWithNoQueuesRunsAndRemovesWhatTheServerMade)
{
    const tour::Record r = tour::run(barrier(), programs, tour::Queues::shared, out, false);
    EXPECT_FALSE(r.skipped);
    EXPECT_TRUE(r.problems.empty()) << shown();
    EXPECT_EQ(r.events.size(), 16U);
    EXPECT_FALSE(exists("/server.mq"));
    EXPECT_FALSE(exists("/client.mq"));
}

}  // namespace
