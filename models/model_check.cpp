// model_check: one model check of one Promela model, for CTest. It applies a
// broken variant to the model's text if asked (the model's own comments
// declare each variant as FROM/TO lines), lets spin generate the verifier,
// compiles and runs it, and reads the verdict from the "errors: N" line:
// pan ends with status 0 whether it found an error or not.
//
// A counterexample is replayed with spin -t, and the lines the model prints
// with "@ " in front become a numbered story, compared with the one kept in
// the docs (or written there when UPDATE_STORIES is set).
//
// Exit status: 0 when the verdict is the expected one (and the story is
// current), 1 when not, 77 (a skip for CTest) when spin is not installed,
// unless CI is set, where a missing spin fails the check.
#include "process_runner.h"
#include "system.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int skipped = 77;

struct Check {
    std::string name;                     // the test's name, also the story's file name
    std::string title;                    // the story's first line
    fs::path model;                       // the .pml file
    std::string variant;                  // empty: the model as it is
    std::vector<std::string> defines;     // NAME=VALUE for spin's preprocessor
    std::vector<std::string> pan_cflags;  // -D options for compiling pan
    std::vector<std::string> pan_args;    // options for running pan
    bool expect_error = false;            // a counterexample is the expected verdict
    std::string ending;                   // the story's last line, for a cycle or a deadlock
    fs::path stories;                     // where the stories are kept
    fs::path work;                        // scratch folder for this check
    std::string cc = "cc";                // compiles pan.c
};

[[noreturn]] void usage(const char* why)
{
    std::fprintf(stderr,
                 "model_check: %s\n"
                 "usage: model_check --name NAME --model FILE --expect proved|counterexample\n"
                 "         --work DIR [--variant NAME] [--define NAME=VALUE]...\n"
                 "         [--cflag OPTION]... [--run OPTION]... [--cc COMPILER]\n"
                 "         [--stories DIR --title TEXT] [--ending TEXT]\n",
                 why);
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
}

Check parse(int argc, char** argv)
{
    Check c;
    std::string model;
    std::string stories;
    std::string work;
    std::string expect;
    const std::pair<std::string_view, std::string*> single[] = {
        {"--name", &c.name},       {"--title", &c.title},   {"--model", &model},
        {"--variant", &c.variant}, {"--ending", &c.ending}, {"--stories", &stories},
        {"--work", &work},         {"--cc", &c.cc},         {"--expect", &expect},
    };
    const std::pair<std::string_view, std::vector<std::string>*> repeated[] = {
        {"--define", &c.defines}, {"--cflag", &c.pan_cflags}, {"--run", &c.pan_args}};
    for (int i = 1; i < argc; i += 2) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc)
            usage("every option takes a value");
        bool known = false;
        for (const auto& [option, value] : single) {
            if (arg == option) {
                *value = argv[i + 1];
                known = true;
            }
        }
        for (const auto& [option, values] : repeated) {
            if (arg == option) {
                values->emplace_back(argv[i + 1]);
                known = true;
            }
        }
        if (!known)
            usage("unknown option");
    }
    if (c.name.empty() || model.empty() || work.empty() || expect.empty())
        usage("--name, --model, --expect and --work are needed");
    if (expect != "proved" && expect != "counterexample")
        usage("--expect takes proved or counterexample");
    c.expect_error = expect == "counterexample";
    c.model = model;
    c.stories = stories;
    c.work = work;
    return c;
}

std::optional<std::string> read(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write(const fs::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string trim(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return "";
    return std::string(s.substr(first, s.find_last_not_of(" \t") - first + 1));
}

// The text after "key" on a declaration line " *   FROM: ...", or nothing.
std::optional<std::string> declared(const std::string& line, std::string_view key)
{
    const auto at = line.find(key);
    if (at == std::string::npos || trim(line.substr(0, at)) != "*")
        return std::nullopt;
    return trim(std::string_view(line).substr(at + key.size()));
}

// The model with the variant's substitutions applied. Each FROM must occur
// exactly once outside the declarations, so a variant whose code has
// changed under it fails loudly instead of checking the model unchanged.
std::optional<std::string> apply_variant(const std::string& model, const std::string& variant)
{
    std::vector<std::string> lines = split_lines(model);
    std::vector<std::pair<std::string, std::string>> swaps;
    bool inside = false;
    for (const std::string& line : lines) {
        if (line.find(" VARIANT ") != std::string::npos) {
            inside = line.find(" VARIANT " + variant + ":") != std::string::npos;
            continue;
        }
        if (!inside)
            continue;
        if (auto from = declared(line, "FROM:")) {
            swaps.emplace_back(*from, "");
        } else if (auto to = declared(line, "TO:"); to && !swaps.empty()) {
            swaps.back().second = *to;
        } else if (line.find("*/") != std::string::npos) {
            inside = false;
        }
    }
    if (swaps.empty()) {
        std::fprintf(stderr, "model_check: the model declares no variant %s\n", variant.c_str());
        return std::nullopt;
    }
    for (const auto& [from, to] : swaps) {
        int found = 0;
        for (std::string& line : lines) {
            if (declared(line, "FROM:") || declared(line, "TO:"))
                continue;
            for (auto at = line.find(from); at != std::string::npos;
                 at = line.find(from, at + to.size())) {
                line.replace(at, from.size(), to);
                found++;
            }
        }
        if (found != 1) {
            std::fprintf(stderr,
                         "model_check: variant %s: \"%s\" occurs %d times in the model, not once\n",
                         variant.c_str(), from.c_str(), found);
            return std::nullopt;
        }
    }
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

using Run = runner::Ran;

Run run(const std::vector<std::string>& argv, runner::Clock::duration limit)
{
    return runner::run_to_end(argv, runner::no_input(), limit);
}

bool succeeded(const Run& r, const std::string& what)
{
    if (r.status == runner::exited(0))
        return true;
    for (const std::string& line : r.lines)
        std::fprintf(stderr, "%s\n", line.c_str());
    std::fprintf(stderr, "model_check: %s: %s\n", what.c_str(), runner::describe(r.status).c_str());
    return false;
}

// The number after "key" in the first line that holds it.
std::optional<std::string> field(const std::vector<std::string>& lines, std::string_view key)
{
    for (const std::string& line : lines) {
        const auto at = line.find(key);
        if (at == std::string::npos)
            continue;
        const std::string rest = trim(std::string_view(line).substr(at + key.size()));
        return rest.substr(0, rest.find_first_of(" ,\t"));
    }
    return std::nullopt;
}

std::string states(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        if (line.find("states, stored") != std::string::npos)
            return trim(line.substr(0, line.find("states, stored")));
    }
    return "?";
}

bool mentions(const std::vector<std::string>& lines, std::string_view text)
{
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// The story: the title, then one numbered line for each "@ " line of the
// replay, a note where a cycle starts, and the ending.
std::string story(const Check& c, const std::vector<std::string>& replay,
                  const std::vector<std::string>& pan)
{
    std::string text = c.title + "\n\n";
    int step = 0;
    for (const std::string& line : replay) {
        // The replay goes on a step past a failed assertion; the story ends
        // where the assertion failed.
        if (line.rfind("spin: ", 0) == 0 && line.find("Error:") != std::string::npos)
            break;
        if (line.rfind("@ ", 0) == 0) {
            text += std::to_string(++step) + ". " + line.substr(2) + "\n";
        } else if (line.find("START OF CYCLE") != std::string::npos) {
            text += "From here on the run goes round and round:\n";
        }
    }
    // pan numbers its errors "pan:1: ..."; with -i the trail is that of the
    // last one.
    std::string error;
    for (const std::string& line : pan) {
        if (line.rfind("pan:", 0) == 0 && line.size() > 4 &&
            std::isdigit(static_cast<unsigned char>(line[4])) != 0)
            error = line;
    }
    std::string ending = c.ending;
    if (ending.empty() && error.find("invalid end state") != std::string::npos)
        ending = "Now every thread waits, and none is left to wake another.";
    if (!ending.empty())
        text += std::to_string(++step) + ". " + ending + "\n";
    return text;
}

// Compares the story with the one kept in the docs, or writes it there.
bool story_current(const Check& c, const std::string& text)
{
    const fs::path kept = c.stories / (c.name + ".txt");
    const char* update = std::getenv("UPDATE_STORIES");  // NOLINT(concurrency-mt-unsafe)
    if (update != nullptr && std::string_view(update) == "1") {
        if (!write(kept, text)) {
            std::perror(("model_check: " + kept.string()).c_str());
            return false;
        }
        std::printf("model_check: wrote %s\n", kept.c_str());
        return true;
    }
    if (read(kept) == text)
        return true;
    const fs::path fresh = c.work / (c.name + ".txt");
    write(fresh, text);
    std::fprintf(stderr,
                 "model_check: the story in %s is not current; this run tells it as\n%s\n"
                 "(also in %s). Run the model tests with UPDATE_STORIES=1 to keep it.\n",
                 kept.c_str(), text.c_str(), fresh.c_str());
    return false;
}

// The programs a check needs: spin on PATH, and the C compiler for pan by
// path, since the runner starts a program by its path, not through PATH.
struct Tools {
    fs::path spin;
    fs::path cc;
};

// The tools, or the exit status to end with: a skip without spin, unless CI
// is set, where every model must run.
std::optional<Tools> find_tools(const Check& c, int& status)
{
    const std::optional<std::string> spin = runner::on_path("spin");
    if (!spin) {
        if (std::getenv("CI") != nullptr) {  // NOLINT(concurrency-mt-unsafe)
            std::fprintf(stderr, "model_check: spin is not installed, and CI must run every "
                                 "model (.ci/run installs it)\n");
            status = 1;
            return std::nullopt;
        }
        std::printf("model_check: spin is not installed (apt-get install spin): skipped\n");
        status = skipped;
        return std::nullopt;
    }
    const std::optional<std::string> cc =
        c.cc.find('/') != std::string::npos ? c.cc : runner::on_path(c.cc);
    if (!cc) {
        std::fprintf(stderr, "model_check: no C compiler %s on PATH to compile pan\n",
                     c.cc.c_str());
        status = 1;
        return std::nullopt;
    }
    return Tools{*spin, *cc};
}

// Writes the model, with its variant applied, into a fresh work folder and
// moves there; returns the model's file name.
std::optional<std::string> prepare(const Check& c)
{
    const std::optional<std::string> original = read(c.model);
    if (!original) {
        std::perror(("model_check: " + c.model.string()).c_str());
        return std::nullopt;
    }
    const std::optional<std::string> model =
        c.variant.empty() ? original : apply_variant(*original, c.variant);
    if (!model)
        return std::nullopt;
    std::error_code error;
    fs::remove_all(c.work, error);
    fs::create_directories(c.work, error);
    if (error || ::chdir(c.work.c_str()) != 0) {
        std::fprintf(stderr, "model_check: cannot work in %s\n", c.work.c_str());
        return std::nullopt;
    }
    const std::string file = c.model.filename().string();
    if (!write(file, *model)) {
        std::perror(("model_check: " + file).c_str());
        return std::nullopt;
    }
    return file;
}

// spin's own command line for the model: -D options, then the file.
std::vector<std::string> spin_command(const Tools& tools, const std::vector<std::string>& options,
                                      const Check& c, const std::string& file)
{
    std::vector<std::string> argv = {tools.spin.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const std::string& d : c.defines)
        argv.push_back("-D" + d);
    argv.push_back(file);
    return argv;
}

// spin -a, then the C compiler: leaves ./pan in the work folder.
bool build_verifier(const Check& c, const Tools& tools, const std::string& file)
{
    if (!succeeded(run(spin_command(tools, {"-a"}, c, file), 60s), "spin -a"))
        return false;
    std::vector<std::string> compile = {tools.cc.string(), "-O2", "-w", "-o", "pan"};
    compile.insert(compile.end(), c.pan_cflags.begin(), c.pan_cflags.end());
    compile.push_back("pan.c");
    return succeeded(run(compile, 120s), "compiling pan");
}

struct Verdict {
    bool found;                    // a counterexample
    std::vector<std::string> pan;  // what pan printed
};

// Runs pan and reads its verdict; nothing when pan failed or said nothing
// that decides.
std::optional<Verdict> verify(const Check& c)
{
    std::vector<std::string> argv = {"./pan"};
    argv.insert(argv.end(), c.pan_args.begin(), c.pan_args.end());
    const auto began = runner::Clock::now();
    const Run pan = run(argv, 240s);
    const double took = std::chrono::duration<double>(runner::Clock::now() - began).count();
    for (const std::string& line : pan.lines)
        std::printf("%s\n", line.c_str());
    if (!succeeded(pan, "pan"))
        return std::nullopt;
    const std::optional<std::string> errors = field(pan.lines, "errors:");
    if (!errors) {
        std::fprintf(stderr, "model_check: pan printed no \"errors: N\" line\n");
        return std::nullopt;
    }
    const bool found = *errors != "0";
    // pan's own count of the search time, and the whole run of pan.
    const std::string searched = field(pan.lines, "elapsed time").value_or("?");
    std::printf("model_check: %s: %s, %s states, search %s s, pan %.2f s\n", c.name.c_str(),
                found ? "counterexample" : "no counterexample", states(pan.lines).c_str(),
                searched.c_str(), took);
    if (!found && mentions(pan.lines, "max search depth too small")) {
        std::fprintf(stderr, "model_check: the search was cut short by its depth limit, so it "
                             "proves nothing: raise -m\n");
        return std::nullopt;
    }
    return Verdict{found, pan.lines};
}

// Replays the counterexample with spin -t and checks its story.
bool tell(const Check& c, const Tools& tools, const std::string& file,
          const std::vector<std::string>& pan)
{
    const Run trail = run(spin_command(tools, {"-t", "-T"}, c, file), 60s);
    if (!succeeded(trail, "spin -t"))
        return false;
    const std::string text = story(c, trail.lines, pan);
    std::printf("\n%s", text.c_str());
    return story_current(c, text);
}

int check(const Check& c)
{
    int status = 0;
    const std::optional<Tools> tools = find_tools(c, status);
    if (!tools)
        return status;
    const std::optional<std::string> file = prepare(c);
    if (!file || !build_verifier(c, *tools, *file))
        return 1;
    const std::optional<Verdict> verdict = verify(c);
    if (!verdict)
        return 1;
    if (verdict->found != c.expect_error) {
        std::fprintf(stderr, "model_check: expected %s\n",
                     c.expect_error ? "a counterexample" : "no counterexample");
        return 1;
    }
    if (!verdict->found || c.stories.empty())
        return 0;
    return tell(c, *tools, *file, verdict->pan) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    return check(parse(argc, argv));
}
