// The stories that the models' counterexamples tell, as a program sees them
// through model_stories.h: each one a title, a blank line and steps numbered
// from 1, so that whoever prints them can rely on that shape.
#include "model_stories.h"

#include <mistake_list.h>

#include <gtest/gtest.h>

#include <algorithm>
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

// The named mistakes of tour --mistake, each of which a model turns into a
// counterexample: whoever shows one of them can print its story as the
// model tells it.
TEST(ModelStories, EveryNamedMistakeHasOne)
{
    for (const mistakes::Mistake& m : mistakes::list) {
        const bool kept = std::any_of(models::stories.begin(), models::stories.end(),
                                      [&](const models::Story& s) { return s.name == m.model; });
        EXPECT_TRUE(kept) << "no story kept for " << m.model << " (mistake " << m.name << ")";
    }
}

}  // namespace
