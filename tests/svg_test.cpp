// The SVG renderer on records made by hand: it knows nothing of processes,
// so neither do these tests.
#include "svg.h"
#include "svg_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace svg_reader;

// Records shaped as the tour's scenarios make them: lines long and close
// enough that a label meets its neighbour's unless it is moved, and moments
// at which several lines come at once.
std::vector<tour::Record> crowded_records()
{
    std::vector<tour::Record> all;
    tour::Record barrier;
    barrier.title = "a barrier";
    barrier.lanes = {"server", "client 1", "client 2", "client 3", "client 4"};
    for (int i = 0; i < 4; i++) {
        const double at = 0.6 + 0.6 * i;
        const std::string client = "client " + std::to_string(i + 1);
        barrier.events.push_back({at, client, client, "Before synchronizazion"});
        barrier.events.push_back(
            {at, "server", "server", "message received from thread " + std::to_string(i)});
    }
    for (int i = 0; i < 4; i++) {
        barrier.events.push_back(
            {2.4, "server", "server", "message sent to the " + std::to_string(i) + "-th thread"});
    }
    for (int i = 0; i < 4; i++) {
        const std::string client = "client " + std::to_string(i + 1);
        barrier.events.push_back({2.4, client, client, "After synchronizazion"});
    }
    barrier.duration = 2.5;
    all.push_back(barrier);

    tour::Record conveyor;
    conveyor.title = "a conveyor";
    conveyor.lanes = {"producers", "consumers", "console", "keystrokes"};
    conveyor.events.push_back(
        {0, "console", "console", "Press 's' for fermo, 'b' for start, 'q' to exit"});
    for (int t = 0; t <= 14; t += 2) {
        // Two held by the stop at 6 s and two more at 8 s; none until 14 s.
        const int producers = t == 6 || t == 8 ? 2 : (t > 8 && t < 14 ? 0 : 4);
        for (int i = 0; i < producers; i++)
            conveyor.events.push_back({t + 0.001 * i, "producer", "producers", "PROD: inserting!"});
        for (int i = 0; i < 2; i++) {
            conveyor.events.push_back(
                {t + 0.001 * i, "consumer", "consumers", "CONS: extracting!"});
        }
        if (t == 6) {
            conveyor.events.push_back({6.002, "keyboard", "keystrokes", "s"});
            conveyor.events.push_back({6.002, "console", "console", "fermo command! "});
            conveyor.events.push_back({6.003, "keyboard", "keystrokes", "b"});
            conveyor.events.push_back({6.003, "console", "console", "Start command! "});
        }
        if (t == 12)
            conveyor.events.push_back({12.002, "console", "console", "Start command completed! "});
    }
    conveyor.events.push_back({14.1, "keyboard", "keystrokes", "q"});
    conveyor.duration = 14.1;
    all.push_back(conveyor);

    // More lines at one moment than any scenario prints today.
    tour::Record burst;
    burst.title = "twelve lines at once";
    burst.lanes = {"one", "two"};
    for (int i = 0; i < 12; i++)
        burst.events.push_back({1.0, "one", "one", "line " + std::to_string(i)});
    burst.events.push_back({1.0, "two", "two", "alone"});
    burst.duration = 2;
    all.push_back(burst);

    // A traced run: waits under the lines, labelled, and marks where they
    // begin.
    tour::Record traced;
    traced.title = "a traced tandem";
    traced.lanes = {"thread A", "thread B"};
    traced.events = {{0.0, "thread A", "thread A", "Thread A: before synchronization"},
                     {0.0, "thread B", "thread B", "Thread B: before synchronization"},
                     {1.0, "thread A", "thread A", "Thread A: after synchronization"},
                     {1.0, "thread B", "thread B", "Thread B: after synchronization"}};
    traced.bars = {{"thread A", 0.0, 1.0, "thread_a waits on sa", false},
                   {"thread B", 0.0, 1.0, "thread_b waits on sb", false},
                   {"thread B", 1.0, 1.0, "thread_b waits on sb", true}};
    traced.arrows = {{"thread B", 1.0, "thread A", 1.0, "sem_post in thread_b", false}};
    traced.duration = 1.0;
    all.push_back(traced);

    // A worker's line every two seconds, as the producers print them, and
    // a moment at which ten releases come within a tenth of a second, as
    // start's broadcast wakes them.
    tour::Record workers;
    workers.title = "workers and a hand-off";
    workers.lanes = {"console", "producer 1", "producer 2", "producer 3", "producer 4"};
    for (int t = 0; t <= 14; t += 2) {
        for (int i = 1; i <= 4; i++) {
            const std::string p = "producer " + std::to_string(i);
            workers.events.push_back({t + 0.05 * i, p, p, "PROD: inserting!"});
            workers.bars.push_back({p, t + 0.05 * i, t + 2.0, "sleeps", false, true});
        }
    }
    workers.bars.push_back({"console", 6, 12.3, "start waits on drained", false});
    for (int i = 0; i < 10; i++) {
        const std::string p = "producer " + std::to_string(1 + i % 4);
        workers.arrows.push_back({"console", 12.3 + 0.01 * i, p, 12.3 + 0.01 * i,
                                  "pthread_cond_broadcast in start", false});
    }
    workers.duration = 15;
    all.push_back(workers);

    // The same hand-off within a millisecond, as a traced run records it:
    // the inset's axis then counts tenths of a millisecond.
    tour::Record quick = workers;
    quick.title = "a hand-off within a millisecond";
    quick.arrows.clear();
    for (int i = 0; i < 10; i++) {
        const std::string p = "producer " + std::to_string(1 + i % 4);
        quick.arrows.push_back({"console", 12.1841 + 0.00011 * i, p, 12.1841 + 0.00011 * i,
                                "pthread_cond_broadcast in start", false});
    }
    all.push_back(quick);
    return all;
}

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

std::vector<std::pair<tour::Record, double>>
at_both_scales(const std::vector<tour::Record>& records)
{
    std::vector<std::pair<tour::Record, double>> all;
    for (const double scale : {1.0, tour::large}) {
        for (const tour::Record& r : records)
            all.emplace_back(r, scale);
    }
    return all;
}

// Lines written at one moment are stacked, and read from the top down they
// come in the order written: the server's "received from thread 3" above its
// first release, a client's "Before" above its "After".
TEST(Svg, MarksOfOneMomentReadTopDownInTheOrderWritten)
{
    for (const tour::Record& r : crowded_records()) {
        SCOPED_TRACE(r.title);
        Document d;
        parse(tour::svg(r), d);
        ASSERT_NE(d.doc, nullptr) << d.error;
        for (const auto& [lane, marks] : lanes_of(d.doc)) {
            for (std::size_t i = 1; i < marks.size(); i++) {
                if (std::abs(marks[i].x - marks[i - 1].x) < 5) {
                    EXPECT_GT(marks[i].y, marks[i - 1].y)
                        << lane << ": \"" << marks[i].text << "\" drawn above \""
                        << marks[i - 1].text << "\", which was written before it";
                }
            }
        }
    }
}

// No text, dot or bar covers another, and the type stays large enough to be
// read when the picture is projected: at least 1/110 of the picture's width
// for the lines, wherever the labels had to be moved to.
TEST(Svg, NothingCoversAnythingElseAndTheTypeReadsWhenProjected)
{
    for (const auto& [r, scale] : at_both_scales(crowded_records())) {
        SCOPED_TRACE(r.title + " at scale " + std::to_string(scale));
        Document d;
        parse(tour::svg(r, scale), d);
        ASSERT_NE(d.doc, nullptr) << d.error;
        const xmlNodePtr root = xmlDocGetRootElement(d.doc);
        const double width = std::stod(attribute(root, "width"));
        for (const std::string& c : covered(d.doc))
            ADD_FAILURE() << c;
        for (const std::string& m : misordered(d.doc))
            ADD_FAILURE() << m;
        for (xmlNodePtr lane : children(root, "g", "lane")) {
            for (xmlNodePtr mark : children(lane, "g", "mark")) {
                for (xmlNodePtr text : children(mark, "text")) {
                    EXPECT_GE(font_size(text), width / (scale == 1 ? 110 : 60))
                        << text_of(mark) << ": type too small to read when projected";
                }
            }
        }
    }
}

// Releases too close to draw apart are drawn again under the run, wider,
// and their moment framed on the plot; releases that can be told apart
// are not.
TEST(Svg, ACrowdedMomentIsDrawnAgainWider)
{
    for (const tour::Record& r : crowded_records()) {
        SCOPED_TRACE(r.title);
        Document d;
        parse(tour::svg(r), d);
        ASSERT_NE(d.doc, nullptr) << d.error;
        const xmlNodePtr root = xmlDocGetRootElement(d.doc);
        const auto insets = children(root, "g", "inset");
        if (r.arrows.size() < 10) {
            EXPECT_TRUE(insets.empty());
            continue;
        }
        ASSERT_EQ(insets.size(), 1U);
        EXPECT_EQ(children(insets[0], "g", "release").size(), r.arrows.size());
        std::vector<double> xs;
        for (xmlNodePtr a : children(insets[0], "g", "release"))
            xs.push_back(std::stod(attribute(children(a, "line").at(0), "x1")));
        std::ranges::sort(xs);
        for (std::size_t i = 1; i < xs.size(); i++)
            EXPECT_GE(xs[i] - xs[i - 1], 20) << "releases " << i - 1 << " and " << i;
        EXPECT_EQ(children(root, "rect", "zoomed").size(), 1U);
    }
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

// The consumer's signal going up to the console and the console's broadcast
// going down past it, in one moment, with an unlock between the lanes below:
// each drawn upright, no two that share a stretch of height on one vertical
// line, the arrows of one call together. Arrows of other moments stay on
// their times.
TEST(Svg, ArrowsOnOneVerticalLineAreDrawnApart)
{
    tour::Record r;
    r.lanes = {"console", "producer", "consumer"};
    r.bars = {{"console", 0.0, 6.0, "start waits on drained", false},
              {"producer", 0.0, 6.0, "insert waits on canInsert", false}};
    r.arrows = {{"consumer", 6.0, "console", 6.0, "pthread_cond_signal in extract", false},
                {"console", 6.0, "producer", 6.0, "pthread_cond_broadcast in start", false},
                {"console", 6.0, "consumer", 6.0, "pthread_cond_broadcast in start", false},
                {"producer", 6.0, "consumer", 6.0, "pthread_mutex_unlock in insert", false},
                {"consumer", 3.0, "console", 3.0, "pthread_cond_signal in extract", false},
                {"consumer", 9.0, "console", 9.0, "pthread_cond_signal in extract", false}};
    r.duration = 12;
    Document d;
    parse(tour::svg(r), d);
    ASSERT_NE(d.doc, nullptr) << d.error;
    const auto arrows = children(xmlDocGetRootElement(d.doc), "g", "release");
    ASSERT_EQ(arrows.size(), 6U);
    std::vector<double> xs;
    for (xmlNodePtr a : arrows) {
        const xmlNodePtr line = children(a, "line").at(0);
        EXPECT_EQ(attribute(line, "x1"), attribute(line, "x2")) << text_of(a);
        xs.push_back(std::stod(attribute(line, "x1")));
    }
    const struct {
        std::size_t a, b;
    } crossing[] = {{0, 1}, {0, 2}, {0, 3}, {2, 3}};
    for (const auto& c : crossing)
        EXPECT_GE(std::abs(xs[c.a] - xs[c.b]), 4) << "arrows " << c.a << " and " << c.b;
    EXPECT_EQ(xs[1], xs[2]) << "one broadcast, two arrows from one point";
    // Centred on their moment, halfway between the lone arrows of 3 s and
    // 9 s, which stay on their times.
    const auto [lo, hi] = std::minmax({xs[0], xs[1], xs[3]});
    EXPECT_NEAR((lo + hi) / 2, (xs[4] + xs[5]) / 2, 0.2);
}

// A sleep is a bar of its own kind, not a wait, and so is a wait for the
// standard output lock.
TEST(Svg, DrawsASleepAndAWaitForTheOutputLockAsBarsOfTheirOwnKinds)
{
    tour::Record r;
    r.lanes = {"producer"};
    tour::Bar asleep{"producer", 0.0, 2.0, "sleeps", false};
    asleep.sleep = true;
    tour::Bar output{"producer", 3.0, 3.0001, "producer waits for the standard output lock", false};
    output.output = true;
    r.bars = {{"producer", 2.0, 3.0, "insert waits on canInsert", false}, asleep, output};
    r.duration = 4;
    Document d;
    parse(tour::svg(r), d);
    ASSERT_NE(d.doc, nullptr) << d.error;
    std::vector<std::string> waits;
    std::vector<std::string> sleeps;
    std::vector<std::string> outputs;
    for (xmlNodePtr lane : children(xmlDocGetRootElement(d.doc), "g", "lane")) {
        for (xmlNodePtr w : children(lane, "g", "wait"))
            waits.push_back(text_of(children(w, "title").at(0)));
        for (xmlNodePtr z : children(lane, "g", "sleep"))
            sleeps.push_back(text_of(children(z, "title").at(0)));
        for (xmlNodePtr o : children(lane, "g", "output"))
            outputs.push_back(text_of(children(o, "title").at(0)));
    }
    EXPECT_EQ(waits, std::vector<std::string>{"2.000-3.000 s  insert waits on canInsert"});
    EXPECT_EQ(sleeps, std::vector<std::string>{"0.000-2.000 s  sleeps"});
    EXPECT_EQ(outputs, std::vector<std::string>{
                           "3.000-3.000 s  producer waits for the standard output lock"});
}

}  // namespace
