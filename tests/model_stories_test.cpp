// The stories that the models' counterexamples tell, as a program sees them
// through model_stories.h: each one a title, a blank line and steps numbered
// from 1, so that whoever prints them can rely on that shape.
#include "model_stories.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <sstream>
#include <string>

namespace {

TEST(ModelStories, EachHasATitleThenStepsNumberedFromOne)
{
    ASSERT_FALSE(models::stories.empty()) << "no story was kept in docs/models";
    std::set<std::string_view> names;
    for (const models::Story& story : models::stories) {
        SCOPED_TRACE(std::string(story.name));
        EXPECT_TRUE(names.insert(story.name).second) << "two stories of one name";
        std::istringstream lines{std::string(story.text)};
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_FALSE(line.empty()) << "no title";
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_TRUE(line.empty()) << "no blank line after the title";
        int step = 0;
        while (std::getline(lines, line)) {
            if (line.rfind("From here on", 0) == 0)
                continue;  // the start of a cycle, unnumbered
            EXPECT_EQ(line.rfind(std::to_string(step + 1) + ". ", 0), 0U) << line;
            step++;
        }
        EXPECT_GE(step, 2) << "a story of fewer than two steps";
    }
}

// The named mistakes, each of which a model turns into a counterexample:
// whoever shows one of them can print its story as the model tells it.
TEST(ModelStories, EveryNamedMistakeHasOne)
{
    constexpr std::array<std::string_view, 16> mistakes{"monitor.insert_if",
                                                        "monitor.extract_if",
                                                        "monitor.start_if",
                                                        "monitor.start_signal",
                                                        "monitor.no_drained",
                                                        "monitor.stop_ignored",
                                                        "monitor.signal_before_wait",
                                                        "monitor.start_waits_nonempty",
                                                        "monitor.in_before_store",
                                                        "monitor.out_before_read",
                                                        "baton.a_no_wait",
                                                        "baton.post_before_line",
                                                        "tandem.wait_first",
                                                        "tandem.post_before_line",
                                                        "barrier.server_three",
                                                        "barrier.client_no_wait"};
    for (const std::string_view mistake : mistakes) {
        const bool kept = std::any_of(models::stories.begin(), models::stories.end(),
                                      [&](const models::Story& s) { return s.name == mistake; });
        EXPECT_TRUE(kept) << "no story kept for " << mistake;
    }
}

}  // namespace
