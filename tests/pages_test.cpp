// What the teaching pages quote: a mistake's change as a diff of the real
// source, and a function's definition, each found in the source as it is.
#include "pages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Both ends are included and every line ends in a newline, so numbered(1, 10) gives ten lines;
// from greater than to gives an empty string.
std::string numbered(int from, int to)
{
    std::string text;
    for (int i = from; i <= to; i++)
        text += "line " + std::to_string(i) + "\n";
    return text;
}

// The path is relative to SOURCE_DIR. A file that cannot be opened gives an empty string rather
// than an error, so callers check for empty before they use the text.
std::string read(const std::string& path)
{
    std::ifstream in(std::string(SOURCE_DIR) + "/" + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Diff, OneChangedLineWithThreeLinesOfContext)
{
    std::string after = numbered(1, 10);
    after.replace(after.find("line 5\n"), 7, "LINE 5\n");
    EXPECT_EQ(teach::diff(numbered(1, 10), after, "f.cpp", "m"),
              (std::vector<std::string>{"--- f.cpp", "+++ f.cpp, with m", "@@ -2,7 +2,7 @@",
                                        " line 2", " line 3", " line 4", "-line 5", "+LINE 5",
                                        " line 6", " line 7", " line 8"}));
}

TEST(Diff, ChangesFarApartAreHunksOfTheirOwnAndNearOnesOne)
{
    std::string far = numbered(1, 30);
    far.replace(far.find("line 2\n"), 7, "");
    far.replace(far.find("line 25\n"), 8, "line 25\nnew\n");
    const std::vector<std::string> two = teach::diff(numbered(1, 30), far, "f", "m");
    EXPECT_EQ(std::count_if(two.begin(), two.end(),
                            [](const std::string& l) { return l.starts_with("@@"); }),
              2);
    EXPECT_EQ(two[2], "@@ -1,5 +1,4 @@");
    EXPECT_EQ(two[8], "@@ -23,6 +22,7 @@");
    std::string near = numbered(1, 30);
    near.replace(near.find("line 10\n"), 8, "");
    near.replace(near.find("line 15\n"), 8, "");
    const std::vector<std::string> one = teach::diff(numbered(1, 30), near, "f", "m");
    EXPECT_EQ(std::count_if(one.begin(), one.end(),
                            [](const std::string& l) { return l.starts_with("@@"); }),
              1);
    EXPECT_EQ(one[2], "@@ -7,12 +7,10 @@");
}

// Every mistake applies to its source as the build applies it, and changes
// something there.
TEST(Mistakes, EachChangesItsRealSource)
{
    for (const mistakes::Mistake& m : mistakes::list) {
        const std::string right = read(std::string(m.source));
        ASSERT_FALSE(right.empty()) << m.source;
        const std::string changed = teach::with_changes(right, m);
        ASSERT_FALSE(changed.empty()) << m.name;
        const std::vector<std::string> d = teach::diff(right, changed, "f", m.name);
        // Two file names and one hunk header make three lines, so more than three means the hunk
        // has a body.
        EXPECT_GT(d.size(), 3U) << m.name;
    }
}

TEST(FunctionLines, FromItsDefinitionToItsClosingBrace)
{
    int first = 0;
    const std::string source = read("conveyor/circular_array.cpp");
    const std::vector<std::string> insert =
        teach::function_lines(source, "CircularArray::insert", first);
    ASSERT_FALSE(insert.empty());
    EXPECT_EQ(insert.front(), "void CircularArray::insert(int value)");
    EXPECT_EQ(insert.back(), "}");
    std::istringstream lines(source);
    std::string line;
    // Reading first lines leaves line holding the one numbered first, counted from 1. If first
    // stayed 0, line would be empty and the comparison would fail.
    for (int i = 0; i < first && std::getline(lines, line); i++) {
    }
    EXPECT_EQ(line, insert.front());
    EXPECT_TRUE(teach::function_lines(source, "CircularArray::nothing", first).empty());
    // A call is no definition.
    EXPECT_EQ(teach::function_lines(read("semaphores/baton.cpp"), "thread_a", first).front(),
              "void* thread_a(void* /*unused*/)");
}

}  // namespace
