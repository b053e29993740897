// The SVG renderer on records made by hand: it knows nothing of processes,
// so neither do these tests.
#include "svg.h"
#include "svg_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace svg_reader;

TEST(Svg, IsValidXmlWhateverBytesTheLinesHold)
{
    tour::Record r;
    r.title = "a <title> & more";
    r.lanes = {"lane \"one\"", "two"};
    // Markup, quotes, a control byte, a lone continuation byte, a cut
    // sequence, an overlong slash and a surrogate; then valid UTF-8.
    r.events = {{0.5, "who", "lane \"one\"", "<b>&amp; 'x' \x01 \x80 \xc3 \xc0\xaf \xed\xa0\x80"},
                {1.5, "who", "two", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}};
    r.duration = 2;
    Document d;
    parse(tour::svg(r), d);
    ASSERT_NE(d.doc, nullptr) << d.error;
    const auto lanes = lanes_of(d.doc);
    ASSERT_EQ(lanes.size(), 2U);
    EXPECT_EQ(lanes.at("lane \"one\"").at(0).text,
              "<b>&amp; 'x'  \xef\xbf\xbd \xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd "
              "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(lanes.at("two").at(0).text, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
}

TEST(Svg, EachLaneHoldsItsOwnEventsInTimeOrder)
{
    tour::Record r;
    r.lanes = {"producers", "consumers", "console"};
    r.events = {{0.1, "producer", "producers", "p1"}, {0.1, "consumer", "consumers", "c1"},
                {0.1, "producer", "producers", "p2"}, {2.0, "console", "console", "s"},
                {3.0, "consumer", "consumers", "c2"}, {4.0, "producer", "producers", "p3"}};
    r.duration = 4;
    Document d;
    parse(tour::svg(r), d);
    ASSERT_NE(d.doc, nullptr) << d.error;
    std::map<std::string, std::vector<std::string>> texts;
    for (const auto& [lane, marks] : lanes_of(d.doc)) {
        for (std::size_t i = 0; i < marks.size(); i++) {
            texts[lane].push_back(marks[i].text);
            if (i > 0) {
                EXPECT_LE(marks[i - 1].x, marks[i].x) << lane << ": marks out of time order";
            }
        }
    }
    EXPECT_EQ(texts["producers"], (std::vector<std::string>{"p1", "p2", "p3"}));
    EXPECT_EQ(texts["consumers"], (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(texts["console"], (std::vector<std::string>{"s"}));
}

TEST(Svg, DrawsEachWaitInItsLaneAndAnArrowForEachRelease)
{
    tour::Record r;
    r.lanes = {"A", "B"};
    r.events = {{0.0, "A", "A", "Thread A: before synchronization"},
                {1.0, "B", "B", "Thread B: before synchronization"}};
    r.bars = {{"A", 0.0, 1.0, "A waits on sa", false}, {"B", 1.0, 1.0, "B waits on sb", true}};
    r.arrows = {{"B", 1.0, "A", 1.0, "sem_post in thread_b", false}};
    r.duration = 1;
    Document d;
    parse(tour::svg(r), d);
    ASSERT_NE(d.doc, nullptr) << d.error;
    std::map<std::string, std::vector<std::string>> waits;
    for (xmlNodePtr lane : children(xmlDocGetRootElement(d.doc), "g", "lane")) {
        for (xmlNodePtr w : children(lane, "g", "wait"))
            waits[attribute(lane, "data-lane")].push_back(text_of(children(w, "title").at(0)));
    }
    EXPECT_EQ(waits["A"], std::vector<std::string>{"0.000-1.000 s  A waits on sa"});
    EXPECT_EQ(waits["B"], std::vector<std::string>{"1.000-1.000 s  B waits on sb (did not block)"});
    const auto arrows = children(xmlDocGetRootElement(d.doc), "g", "release");
    ASSERT_EQ(arrows.size(), 1U);
    // From B's lane down to A's, at the moment of the post.
    const xmlNodePtr line = children(arrows[0], "line").at(0);
    EXPECT_EQ(attribute(line, "x1"), attribute(line, "x2"));
    EXPECT_GT(std::stod(attribute(line, "y1")), std::stod(attribute(line, "y2")));
}

}  // namespace
