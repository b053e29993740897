// The README's shell examples, run as a reader would paste them, and their
// output compared with the transcript the README shows.
//
// How the README marks its examples:
// - A ```sh block followed by a ```text block, with nothing but blank lines
//   and HTML comments between them, is an example: bash runs the sh block
//   and its output (standard output and error merged, in the order written)
//   must be the text block, line for line, and bash must end with status 0.
// - An HTML comment "<!-- lines 9-16 in any order -->" between the two
//   blocks says that those lines of the transcript (counted from 1) may come
//   in any order; they are compared as a multiset. The README's prose says
//   the same to the reader.
// - A ```sh block that cannot be run here (a build, the whole test suite,
//   keys typed into an interactive shell) has "<!-- not run: why -->" before
//   it. A ```sh block that is neither fails the test, so that no new example
//   escapes the check.
// - Other blocks (```text alone, or no language) are pictures of output and
//   are not run.
//
// The examples run in order, one bash each, as one reader pastes them one
// after another into one shell, with this build's programs on PATH. They run
// twice, each time in an IPC namespace of their own: once from no queues, as
// on a first run, and once from the queues an interrupted run leaves behind,
// holding a stale arrival and a stale release. Both must print the
// transcripts.
#include "private_ipc_test.h"
#include "process_runner.h"
#include "system.h"

#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runner::after;

struct Block {
    int line = 0;  // of the opening fence, counted from 1
    std::string language;
    std::string text;
    // The HTML comments between the previous block and this one, and whether
    // nothing else lies between them.
    std::vector<std::string> comments;
    bool adjacent = false;
};

struct Group {
    int first;  // lines counted from 1, both ends included
    int last;
};

struct Example {
    int line = 0;
    std::string script;
    std::vector<std::string> transcript;
    std::vector<Group> any_order;
};

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

std::vector<Block> blocks(const std::string& markdown)
{
    std::vector<Block> all;
    std::optional<Block> open;
    std::vector<std::string> comments;
    bool adjacent = true;
    int number = 0;
    for (const std::string& l : split_lines(markdown)) {
        number++;
        const bool fence = l.starts_with("```");
        if (open) {
            if (fence) {
                all.push_back(*open);
                open.reset();
                comments.clear();
                adjacent = true;
            } else {
                open->text += l + "\n";
            }
        } else if (fence) {
            open = Block{number, l.substr(3), "", comments, adjacent};
        } else if (l.starts_with("<!--") && l.ends_with("-->")) {
            comments.push_back(l);
        } else if (!l.empty()) {
            adjacent = false;
        }
    }
    return all;
}

bool marked_not_run(const Block& b)
{
    return std::ranges::any_of(b.comments,
                               [](const std::string& c) { return c.starts_with("<!-- not run:"); });
}

bool has_transcript(const std::vector<Block>& all, std::size_t i)
{
    return i + 1 < all.size() && all[i + 1].language == "text" && all[i + 1].adjacent;
}

std::vector<Example> examples(const std::vector<Block>& all)
{
    std::vector<Example> found;
    const std::regex group(R"(<!-- lines (\d+)-(\d+) in any order -->)");
    for (std::size_t i = 0; i < all.size(); i++) {
        const Block& b = all[i];
        if (b.language != "sh" || marked_not_run(b) || !has_transcript(all, i))
            continue;
        Example e{b.line, b.text, split_lines(all[i + 1].text), {}};
        for (const std::string& c : all[i + 1].comments) {
            std::smatch m;
            if (std::regex_match(c, m, group))
                e.any_order.push_back({std::stoi(m[1]), std::stoi(m[2])});
        }
        found.push_back(e);
    }
    return found;
}

// Sorts the lines of each group whose order is free, in place.
void sort_groups(std::vector<std::string>& lines, const std::vector<Group>& groups)
{
    for (const Group& g : groups) {
        const auto first = static_cast<std::size_t>(g.first - 1);
        const auto last = std::min(static_cast<std::size_t>(g.last), lines.size());
        if (first < last) {
            std::sort(lines.begin() + static_cast<std::ptrdiff_t>(first),
                      lines.begin() + static_cast<std::ptrdiff_t>(last));
        }
    }
}

std::string directory(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

// Runs one example with bash and compares what it prints with its
// transcript. bash leads a process group of its own, so that whatever it
// leaves running in the background can be ended with it.
void run(const Example& e)
{
    SCOPED_TRACE("README line " + std::to_string(e.line) + ":\n" + e.script);
    const char* path = std::getenv("PATH");
    runner::LineSink merged;
    runner::Options options;
    options.input = runner::Input::null;
    options.out = &merged;
    options.err = &merged;
    options.env = {"PATH=" + directory(SERVER_PATH) + ":" + directory(TOUR_PATH) + ":" +
                   directory(CONVEYOR_PATH) + ":" + directory(BATON_PATH) + ":" +
                   (path != nullptr ? path : "/usr/bin:/bin")};
    runner::Process bash({"/usr/bin/setsid", "/bin/bash", "-c", e.script}, options);
    merged.close_write();
    const runner::Status status = bash.wait(after(30s));
    const bool ended = merged.wait_closed(after(10s));
    ::kill(-bash.pid(), SIGKILL);
    EXPECT_EQ(status, runner::exited(0));
    EXPECT_TRUE(ended) << "the example left a process running that holds its output";
    std::vector<std::string> printed = runner::texts(merged.lines());
    std::vector<std::string> shown = e.transcript;
    sort_groups(printed, e.any_order);
    sort_groups(shown, e.any_order);
    EXPECT_EQ(printed, shown);
}

// What an interrupted barrier may leave: both queues, as the server makes
// them, with an arrival that no server took and a release that no client
// took.
void leave_stale_queues()
{
    mq_attr attr{};
    attr.mq_maxmsg = 5;
    attr.mq_msgsize = 4;
    for (const char* name : {"/server.mq", "/client.mq"}) {
        const mqd_t q = mq_open(name, O_RDWR | O_CREAT | O_EXCL, 0700, &attr);
        ASSERT_NE(q, static_cast<mqd_t>(-1)) << name << ": " << runner::error_text();
        ASSERT_EQ(mq_send(q, "old!", 4, 5), 0) << runner::error_text();
        mq_close(q);
    }
}

std::string readme()
{
    std::ifstream f(README_PATH);
    std::stringstream all;
    all << f.rdbuf();
    return all.str();
}

TEST(ReadmeBlocks, EveryShellBlockIsAnExampleOrMarkedNotRun)
{
    const std::vector<Block> all = blocks(readme());
    for (std::size_t i = 0; i < all.size(); i++) {
        EXPECT_TRUE(all[i].language != "sh" || marked_not_run(all[i]) || has_transcript(all, i))
            << "README line " << all[i].line
            << ": a sh block with no text block after it, and not marked \"<!-- not run: why "
               "-->\"";
    }
}

using Readme = PrivateIpcTest;

TEST_F(Readme, ExamplesPrintTheirTranscriptsOnAFirstRun)
{
    const std::vector<Example> all = examples(blocks(readme()));
    ASSERT_FALSE(all.empty()) << "no examples found in " << README_PATH;
    for (const Example& e : all)
        run(e);
}

TEST_F(Readme, ExamplesPrintTheirTranscriptsAfterAnInterruptedRun)
{
    const std::vector<Example> all = examples(blocks(readme()));
    ASSERT_FALSE(all.empty()) << "no examples found in " << README_PATH;
    leave_stale_queues();
    for (const Example& e : all)
        run(e);
}

}  // namespace
