// The judge of a mistake's runs: what it reads in a line that the watch of
// a mistake's conveyor wrote, and whether a run's faults show the mistake.
#include "judge.h"

#include "watch_says.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using narration::Broken;

TEST(Told, EachLineOfTheWatchByItsKindAndAnyOtherAsSaid)
{
    for (const watch::Tell& t : watch::tells) {
        const narration::Fault f = mistakes::told("conveyor", std::string(t.words) + " (6 of 5)");
        EXPECT_EQ(narration::name(f.kind), narration::name(t.kind)) << t.words;
        EXPECT_EQ(f.text, "conveyor said: " + std::string(t.words) + " (6 of 5)");
    }
    EXPECT_EQ(mistakes::told("conveyor", "Could not write standard output: Broken pipe").kind,
              Broken::said);
}

// A line is told by its first words, so no line's words may begin another's.
TEST(Told, NoLineOfTheWatchBeginsAnother)
{
    for (const watch::Tell& a : watch::tells) {
        for (const watch::Tell& b : watch::tells) {
            if (&a != &b) {
                EXPECT_FALSE(std::string_view(a.words).starts_with(b.words))
                    << a.words << " / " << b.words;
            }
        }
    }
}

TEST(Shown, ByAFaultOfTheMistakesKindOnly)
{
    for (const mistakes::Mistake& m : mistakes::list) {
        if (!m.shows)
            continue;
        EXPECT_TRUE(mistakes::shown(m, {{Broken::run, "x"}, {*m.shows, "y"}})) << m.name;
        const Broken other = *m.shows == Broken::run ? Broken::status : Broken::run;
        EXPECT_FALSE(mistakes::shown(m, {{other, "x"}})) << m.name;
        EXPECT_EQ(mistakes::find(m.name), &m);
    }
    EXPECT_EQ(mistakes::find("no_such_mistake"), nullptr);
}

}  // namespace
