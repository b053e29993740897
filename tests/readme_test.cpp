// The shell commands of every Markdown page of the source tree: the README's
// examples run as a reader would paste them, their output compared with the
// transcript the README shows; every other command checked for what can be
// checked without running it.
//
// How a page marks its examples:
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
// A block that is not run must still run as written. Every sh block, run or
// not, is read for the faults that a check can see without running it: a
// preset that CMakePresets.json lacks; a test preset with a label filter
// that selects no test of this build (the preset's own filters apply first);
// a path into this build's tree that the build does not make; an option
// that tour does not take; an output folder of tour's, inside the clone,
// that git does not ignore.
//
// The examples run in order, one bash each, as one reader pastes them one
// after another into one shell, with this build's programs on PATH. They run
// twice, each time in an IPC namespace of their own: once from no queues, as
// on a first run, and once from the queues an interrupted run leaves behind,
// holding a stale arrival and a stale release. Both must print the
// transcripts.
#include "barrier.h"
#include "private_ipc_test.h"
#include "process_runner.h"
#include "system.h"
#include "test_queues.h"

#include <fcntl.h>
#include <mqueue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runner::after;

struct Block {
    std::string page;  // relative to the source tree
    int line = 0;      // of the opening fence, counted from 1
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
    std::string where;  // page and line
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

std::vector<Block> blocks(const std::string& page, const std::string& markdown)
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
            open = Block{page, number, l.substr(3), "", comments, adjacent};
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
        Example e{
            b.page + " line " + std::to_string(b.line), b.text, split_lines(all[i + 1].text), {}};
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
    SCOPED_TRACE(e.where + ":\n" + e.script);
    const char* path = std::getenv("PATH");
    runner::Options options = runner::no_input();
    options.own_group = true;
    options.env = {"PATH=" + directory(SERVER_PATH) + ":" + directory(TOUR_PATH) + ":" +
                   directory(CONVEYOR_PATH) + ":" + directory(BATON_PATH) + ":" +
                   (path != nullptr ? path : "/usr/bin:/bin")};
    const runner::Ran bash = runner::run_to_end({"/bin/bash", "-c", e.script}, options, 30s);
    EXPECT_EQ(bash.status, runner::exited(0));
    EXPECT_TRUE(bash.closed) << "the example left a process running that holds its output";
    std::vector<std::string> printed = bash.lines;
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
    for (const char* name : {server_queue_name, client_queue_name})
        make_queue(name, {}, {"old!"});
}

std::string read(const std::filesystem::path& path)
{
    std::ifstream f(path);
    std::stringstream all;
    all << f.rdbuf();
    return all.str();
}

// Every Markdown page of the source tree, its builds and hidden folders left
// out, so that a page added later is checked as well.
std::vector<std::string> pages()
{
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    const fs::path root(SOURCE_DIR);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename();
        if (it->is_directory() && (name.starts_with(".") || name.starts_with("build"))) {
            it.disable_recursion_pending();
        } else if (it->is_regular_file() && it->path().extension() == ".md") {
            found.push_back(fs::relative(it->path(), root));
        }
    }
    std::ranges::sort(found);
    return found;
}

std::vector<Block> all_blocks()
{
    std::vector<Block> all;
    for (const std::string& page : pages()) {
        const std::vector<Block> mine =
            blocks(page, read(std::filesystem::path(SOURCE_DIR) / page));
        all.insert(all.end(), mine.begin(), mine.end());
    }
    return all;
}

// The commands of a sh script, each as its words, as far as a check needs
// the shell's grammar: lines continued by a backslash joined, comments
// dropped, quotes taken off, a command ended by a newline or by ; & | (and
// so && and ||), and the words that open a loop or a condition, or set a
// variable for the command, taken off its front.
std::vector<std::vector<std::string>> commands(const std::string& script)
{
    std::vector<std::vector<std::string>> all(1);
    std::string word;
    bool in_word = false;
    char quote = 0;
    const auto end_word = [&] {
        if (in_word)
            all.back().push_back(word);
        word.clear();
        in_word = false;
    };
    const auto end_command = [&] {
        end_word();
        if (!all.back().empty())
            all.emplace_back();
    };
    for (std::size_t i = 0; i < script.size(); i++) {
        const char c = script[i];
        const char next = i + 1 < script.size() ? script[i + 1] : '\n';
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == '\\' && next == '\n') {
            i++;
        } else if (c == '#' && !in_word) {
            while (i + 1 < script.size() && script[i + 1] != '\n')
                i++;
        } else if (c == '\n' || c == ';' || c == '|' ||
                   (c == '&' && !word.ends_with(">") && next != '>')) {
            end_command();
        } else if (c == ' ' || c == '\t') {
            end_word();
        } else {
            word += c;
            in_word = true;
        }
    }
    end_command();
    const std::set<std::string> openers = {"until", "while", "if", "then", "do",
                                           "else",  "elif",  "!",  "time", "exec"};
    const std::regex assignment("[A-Za-z_][A-Za-z0-9_]*=.*");
    std::vector<std::vector<std::string>> found;
    for (const std::vector<std::string>& words : all) {
        auto first = words.begin();
        while (first != words.end() &&
               (openers.contains(*first) || std::regex_match(*first, assignment))) {
            first++;
        }
        if (first != words.end())
            found.emplace_back(first, words.end());
    }
    return found;
}

// A program run in the source tree (where the presets are), its standard
// output and error merged.
runner::Ran run_in_source(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", SOURCE_DIR});
    return runner::run_to_end(argv, runner::no_input(), 60s);
}

// The presets that "cmake --list-presets" and its like list, by name.
std::set<std::string> listed(const std::vector<std::string>& argv)
{
    std::set<std::string> names;
    const std::regex line(R"re(\s*"([^"]+)".*)re");
    for (const std::string& l : run_in_source(argv).lines) {
        std::smatch m;
        if (std::regex_match(l, m, line))
            names.insert(m[1]);
    }
    return names;
}

std::string word_after(const std::vector<std::string>& words, const std::string& option)
{
    for (std::size_t i = 0; i + 1 < words.size(); i++) {
        if (words[i] == option)
            return words[i + 1];
    }
    for (const std::string& w : words) {
        if (w.starts_with(option + "="))
            return w.substr(option.size() + 1);
    }
    return "";
}

bool has(const std::vector<std::string>& words, const std::string& word)
{
    return std::ranges::find(words, word) != words.end();
}

// What the checks know of this build and of the source tree, found once.
struct Known {
    std::set<std::string> configure = listed({CMAKE_PATH, "--list-presets"});
    std::set<std::string> build = listed({CMAKE_PATH, "--build", "--list-presets"});
    std::set<std::string> workflow = listed({CMAKE_PATH, "--workflow", "--list-presets"});
    std::vector<std::string> tour_help = run_in_source({TOUR_PATH, "--help"}).lines;
    std::vector<std::string> ignored =
        split_lines(read(std::filesystem::path(SOURCE_DIR) / ".gitignore"));
};

// A ctest command with the preset and filters it was given, listed instead
// of run: ctest must accept it, and where its preset tests this very build,
// it must select at least one of the build's tests.
void check_ctest(const std::vector<std::string>& words)
{
    std::vector<std::string> argv = {CTEST_PATH};
    argv.insert(argv.end(), words.begin() + 1, words.end());
    argv.emplace_back("-N");
    const runner::Ran listing = run_in_source(argv);
    std::string all;
    for (const std::string& l : listing.lines)
        all += l + "\n";
    EXPECT_EQ(listing.status, runner::exited(0)) << "ctest refuses it:\n" << all;
    // Plain searches, not a regex across the whole listing: std::regex
    // recurses once a character and overflows the stack on a long one.
    const std::string head = "Test project ";
    const std::string total = "Total Tests: ";
    const std::size_t at = all.find(head);
    const std::size_t count = all.rfind(total);
    if (at == std::string::npos || count == std::string::npos)
        return;
    const std::size_t from = at + head.size();
    const std::string project = all.substr(from, all.find_first_of(" \n", from) - from);
    std::error_code ignored;
    if (std::filesystem::equivalent(project, BINARY_DIR, ignored)) {
        EXPECT_GT(std::stoi(all.substr(count + total.size())), 0)
            << "it selects no test of this build:\n"
            << all;
    }
}

// A path into the tree of a build, "build/PRESET/...", as a word or as part
// of a PATH: PRESET must be a configure preset, and in that preset's own
// build the rest of the path must be there.
void check_build_paths(const std::vector<std::string>& words, const Known& known)
{
    const std::regex in_build(R"((?:^|[:/=])(?:\./)?build/([^/:\s]+)/?([^:\s]*))");
    const std::filesystem::path binary(BINARY_DIR);
    for (const std::string& w : words) {
        for (std::sregex_iterator it(w.begin(), w.end(), in_build), end; it != end; ++it) {
            const std::string preset = (*it)[1];
            const std::string rest = (*it)[2];
            EXPECT_TRUE(known.configure.contains(preset))
                << w << ": build/" << preset << " is the folder of no configure preset";
            if (binary.filename() == preset && !rest.empty()) {
                EXPECT_TRUE(std::filesystem::exists(binary / rest))
                    << w << ": this build makes no " << rest;
            }
        }
    }
}

void check_tour(const std::vector<std::string>& words, const Known& known)
{
    for (std::size_t i = 1; i < words.size(); i++) {
        const std::string& w = words[i];
        if (!w.starts_with("--"))
            continue;
        // The option as a word of its own: "--svg" is not found in "--svgs".
        const auto lists = [&](const std::string& l) {
            for (auto at = l.find(w); at != std::string::npos; at = l.find(w, at + 1)) {
                const std::size_t after = at + w.size();
                if (after == l.size() || (std::isalnum(static_cast<unsigned char>(l[after])) == 0 &&
                                          l[after] != '-' && l[after] != '_'))
                    return true;
            }
            return false;
        };
        EXPECT_TRUE(std::ranges::any_of(known.tour_help, lists))
            << w << ": tour --help does not list it";
        // A folder the tour writes into inside the clone is one that git
        // ignores, so that the clone stays clean after the example.
        if ((w == "--trace" || w == "--svg") && i + 1 < words.size() &&
            !words[i + 1].starts_with("/") && !words[i + 1].starts_with("$")) {
            const std::string folder = words[i + 1].substr(0, words[i + 1].find('/'));
            EXPECT_TRUE(std::ranges::any_of(known.ignored,
                                            [&](const std::string& l) {
                                                return l == folder || l == folder + "/" ||
                                                       l == "/" + folder || l == "/" + folder + "/";
                                            }))
                << w << " " << words[i + 1] << ": .gitignore does not ignore " << folder;
        }
    }
}

void check(const std::vector<std::string>& words, const Known& known)
{
    const std::string program = std::filesystem::path(words[0]).filename();
    const std::string preset = word_after(words, "--preset");
    if (program == "cmake" && !preset.empty()) {
        const std::set<std::string>& kind = has(words, "--workflow") ? known.workflow
                                            : has(words, "--build")  ? known.build
                                                                     : known.configure;
        EXPECT_TRUE(kind.contains(preset)) << "no such preset: " << preset;
    }
    if (program == "ctest")
        check_ctest(words);
    if (program == "tour")
        check_tour(words, known);
    check_build_paths(words, known);
}

std::vector<Example> all_examples()
{
    std::vector<Example> all;
    for (const std::string& page : pages()) {
        const std::vector<Example> mine =
            examples(blocks(page, read(std::filesystem::path(SOURCE_DIR) / page)));
        all.insert(all.end(), mine.begin(), mine.end());
    }
    return all;
}

TEST(MarkdownBlocks, EveryShellBlockIsAnExampleOrMarkedNotRun)
{
    const std::vector<Block> all = all_blocks();
    for (std::size_t i = 0; i < all.size(); i++) {
        EXPECT_TRUE(all[i].language != "sh" || marked_not_run(all[i]) || has_transcript(all, i))
            << all[i].page << " line " << all[i].line
            << ": a sh block with no text block after it, and not marked \"<!-- not run: why "
               "-->\"";
    }
}

TEST(MarkdownBlocks, EveryCommandNamesWhatExists)
{
    const Known known;
    ASSERT_TRUE(known.configure.contains("default")) << "cmake --list-presets found no presets";
    const std::vector<Block> all = all_blocks();
    ASSERT_TRUE(std::ranges::any_of(all, [](const Block& b) { return b.page != "README.md"; }))
        << "no page found beside the README";
    for (const Block& b : all) {
        if (b.language != "sh")
            continue;
        for (const std::vector<std::string>& words : commands(b.text)) {
            std::string joined;
            for (const std::string& w : words)
                joined += (joined.empty() ? "" : " ") + w;
            SCOPED_TRACE(b.page + " line " + std::to_string(b.line) + ": " + joined);
            check(words, known);
        }
    }
}

// The shell's grammar as far as the checks read it.
TEST(MarkdownBlocks, CommandsAreSplitAsTheShellSplitsThem)
{
    using Words = std::vector<std::vector<std::string>>;
    EXPECT_EQ(commands("UPDATE_STORIES=1 ctest --preset models   # and write\n"),
              (Words{{"ctest", "--preset", "models"}}));
    EXPECT_EQ(commands("cmake --preset default && cmake --build --preset default && ./a\n"),
              (Words{{"cmake", "--preset", "default"},
                     {"cmake", "--build", "--preset", "default"},
                     {"./a"}}));
    EXPECT_EQ(commands("until tour --queues >/dev/null 2>&1; do sleep 0.1; done\n"),
              (Words{{"tour", "--queues", ">/dev/null", "2>&1"}, {"sleep", "0.1"}, {"done"}}));
    EXPECT_EQ(commands("uftrace record \\\n    -A 'sem_wait@arg1/p' b &\n"),
              (Words{{"uftrace", "record", "-A", "sem_wait@arg1/p", "b"}}));
    EXPECT_EQ(commands("export PATH=\"$PWD/build/default/tour:$PATH\"\n"),
              (Words{{"export", "PATH=$PWD/build/default/tour:$PATH"}}));
}

using Readme = PrivateIpcTest;

TEST_F(Readme, ExamplesPrintTheirTranscriptsOnAFirstRun)
{
    const std::vector<Example> all = all_examples();
    ASSERT_FALSE(all.empty()) << "no examples found in " << SOURCE_DIR;
    for (const Example& e : all)
        run(e);
}

TEST_F(Readme, ExamplesPrintTheirTranscriptsAfterAnInterruptedRun)
{
    const std::vector<Example> all = all_examples();
    ASSERT_FALSE(all.empty()) << "no examples found in " << SOURCE_DIR;
    leave_stale_queues();
    for (const Example& e : all)
        run(e);
}

}  // namespace
