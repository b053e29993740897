// The stories that the models' counterexamples tell, as a program sees them
// through model_stories.h: each one a title, a blank line and steps numbered
// from 1, so that whoever prints them can rely on that shape. And each one
// the run it claims to be: its steps replayed against the model's rules
// name the threads that really wait, on what they really wait, and a
// mistake's story follows the mistake's own program, thread by thread.
#include "model_stories.h"

#include <mistake_list.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Problem = std::optional<std::string>;

bool starts(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// The steps of a story without their numbers, the note of a cycle left out.
std::vector<std::string> steps(std::string_view text)
{
    std::vector<std::string> out;
    std::istringstream lines{std::string(text)};
    std::string line;
    std::getline(lines, line);  // the title
    std::getline(lines, line);  // the blank line
    while (std::getline(lines, line)) {
        const auto dot = line.find(". ");
        if (!starts(line, "From here on") && dot != std::string::npos)
            out.push_back(line.substr(dot + 2));
    }
    return out;
}

// "a and b and c" as its parts.
std::vector<std::string> split(std::string_view s, std::string_view by)
{
    std::vector<std::string> parts;
    for (auto at = s.find(by); at != std::string_view::npos; at = s.find(by)) {
        parts.emplace_back(s.substr(0, at));
        s.remove_prefix(at + by.size());
    }
    parts.emplace_back(s);
    return parts;
}

// The number at the start of s, or -1 where there is none.
int number(std::string_view s)
{
    int n = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++)
        n = n * 10 + (s[i] - '0');
    return i == 0 ? -1 : n;
}

// The number after key in s, or -1.
int number_after(std::string_view s, std::string_view key)
{
    const auto at = s.find(key);
    return at == std::string_view::npos ? -1 : number(s.substr(at + key.size()));
}

std::string quote(std::string_view step)
{
    return "\"" + std::string(step) + "\"";
}

// --- baton and tandem -------------------------------------------------------
// A step of thread T is "Thread T: <line>", "Thread T posts sX" or "Thread T
// waits on sX, ...". Replayed: a post adds one to its semaphore; a wait
// "which is 0" finds it 0, and the thread's next step takes one, as "and
// takes the post" does at once. When nothing can move, each thread named
// waits on the semaphore its last step waited on.

struct SemaphoreRun {
    std::map<std::string, int> count;   // by semaphore
    std::map<char, std::string> waits;  // thread: the semaphore it waits on
    std::map<char, std::string> last;   // thread: its last step
    int before = 0;                     // before-lines printed
};

Problem semaphore_clause(const SemaphoreRun& run, const std::string& clause)
{
    // "Thread A waits on sa"
    if (!starts(clause, "Thread ") || clause.size() < 8)
        return "a clause the check does not know: " + quote(clause);
    const char t = clause[7];
    const auto w = run.last.find(t);
    if (w == run.last.end() || !starts(w->second, clause + ","))
        return quote(clause) + ", but the thread's last step is not that wait";
    return std::nullopt;
}

Problem semaphore_step(SemaphoreRun& run, const std::string& step)
{
    if (starts(step, "no thread can move, yet ")) {
        for (const std::string& c : split(step.substr(24), " and ")) {
            if (Problem p = semaphore_clause(run, c))
                return p;
        }
        return std::nullopt;
    }
    if (number_after(step, "only ") >= 0 && step.find("threads has arrived") != std::string::npos) {
        if (number_after(step, "only ") != run.before)
            return quote(step) + ", but " + std::to_string(run.before) + " before-lines are out";
        return std::nullopt;
    }
    if (!starts(step, "Thread ") || step.size() < 9)
        return std::nullopt;
    const char t = step[7];
    const std::string rest = step.substr(step[8] == ' ' ? 9 : 8);
    if (auto w = run.waits.find(t); w != run.waits.end()) {
        if (run.count[w->second] == 0) {
            return quote(step) + ", but thread " + t + " still waits on " + w->second +
                   ", which is 0";
        }
        run.count[w->second]--;
        run.waits.erase(w);
    }
    if (starts(rest, ": ") && rest.find("before synchronization") != std::string::npos)
        run.before++;
    if (starts(rest, "posts "))
        run.count[rest.substr(6)]++;
    if (starts(rest, "waits on ")) {
        const std::string s = rest.substr(9, rest.find(',') - 9);
        const bool zero = rest.find(", which is 0") != std::string::npos;
        if (zero != (run.count[s] == 0))
            return quote(step) + ", but " + s + " is " + std::to_string(run.count[s]);
        if (zero) {
            run.waits[t] = s;
        } else {
            run.count[s]--;
        }
    }
    run.last[t] = step;
    return std::nullopt;
}

Problem semaphore_story(const std::vector<std::string>& story)
{
    SemaphoreRun run;
    for (const std::string& step : story) {
        if (Problem p = semaphore_step(run, step))
            return p;
    }
    return std::nullopt;
}

// The steps a thread function of baton.cpp or tandem.cpp takes, as its story
// tells them: say(...) as the line it prints, sem_post and sem_wait by the
// semaphore's name.
std::map<char, std::vector<std::string>> thread_calls(const std::string& source)
{
    std::map<char, std::vector<std::string>> calls;
    for (const auto& [t, head] :
         {std::pair{'A', "void* thread_a("}, std::pair{'B', "void* thread_b("}}) {
        const auto from = source.find(head);
        const auto to = source.find("\n}\n", from);
        if (from == std::string::npos || to == std::string::npos)
            continue;
        std::istringstream body(source.substr(from, to - from));
        std::string line;
        while (std::getline(body, line)) {
            line = line.substr(0, line.find("//"));
            const std::string thread = std::string("Thread ") + t;
            if (const auto at = line.find("say(\""); at != std::string::npos) {
                calls[t].push_back(line.substr(at + 5, line.find("\")", at) - at - 5));
            } else if (const auto post = line.find("sem_post(&"); post != std::string::npos) {
                calls[t].push_back(thread + " posts " + line.substr(post + 10, 2));
            } else if (const auto wait = line.find("sem_wait(&"); wait != std::string::npos) {
                calls[t].push_back(thread + " waits on " + line.substr(wait + 10, 2));
            }
        }
    }
    return calls;
}

// Each thread's steps in the story, in their order, are the first steps of
// that thread in the program.
Problem follows_program(const std::vector<std::string>& story, const std::string& source)
{
    std::map<char, std::vector<std::string>> calls = thread_calls(source);
    std::map<char, std::size_t> next;
    for (const std::string& step : story) {
        if (!starts(step, "Thread ") || step.size() < 9)
            continue;
        const char t = step[7];
        const std::string rest = step.substr(step[8] == ' ' ? 9 : 8);
        if (!starts(rest, ": ") && !starts(rest, "posts ") && !starts(rest, "waits on "))
            continue;  // a note of the step, as "goes on without waiting"
        const std::vector<std::string>& mine = calls[t];
        const std::size_t i = next[t]++;
        const std::string want = i < mine.size() ? mine[i] : "nothing more";
        const std::string told = starts(rest, "waits on ") ? step.substr(0, step.find(',')) : step;
        if (told != want)
            return quote(step) + ", where the program's thread " + t + " does " + quote(want);
    }
    return std::nullopt;
}

std::optional<std::string> read(const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The source of a mistake's program: the right one with each FROM of the
// mistake's changes replaced by its TO, in order, as its build makes it.
std::optional<std::string> mistake_source(const mistakes::Mistake& m)
{
    std::optional<std::string> source = read(std::filesystem::path(SOURCE_DIR) / m.source);
    if (!source)
        return std::nullopt;
    for (const mistakes::Change& c : m.changes) {
        const auto at = source->find(c.from);
        if (at == std::string::npos)
            return std::nullopt;
        source->replace(at, c.from.size(), c.to);
    }
    return source;
}

// --- the barrier ------------------------------------------------------------
// Replayed: arrivals and releases counted, each client's own; when nothing
// can move, each program named waits where the replay has it, and every
// client that arrived and has not passed is named.

struct BarrierRun {
    int arrived = 0;
    int received = 0;  // by the server
    int sent = 0;      // releases
    int releases = 0;  // releases in /client.mq
    int failed = 0;
    std::map<int, int> client;  // 1 arrived, 2 released, 3 passed
};

Problem barrier_end(const BarrierRun& run, const std::string& step)
{
    std::string rest = step.substr(step.find("round ") + 6);
    rest = rest.substr(rest.find(' ') + 1);
    const int failed = number_after(rest, ", and ");
    rest = rest.substr(0, rest.find(", and "));
    std::set<int> named;
    for (const std::string& c : split(rest, " and ")) {
        const int n = number_after(c, "client ");
        if (starts(c, "the server waits on /server.mq for arrival ")) {
            if (number_after(c, "arrival ") != run.received + 1 || run.sent != 0) {
                return quote(c) + ", but the server has received " + std::to_string(run.received) +
                       " and sent " + std::to_string(run.sent);
            }
        } else if (starts(c, "the server waits to send release ")) {
            if (number_after(c, "release ") != run.sent + 1)
                return quote(c) + ", but the server has sent " + std::to_string(run.sent);
        } else if (n > 0 && c.find("waits on /client.mq for its release") != std::string::npos) {
            if (run.client.count(n) == 0 || run.client.at(n) != 1)
                return quote(c) + ", but client " + std::to_string(n) + " is not waiting there";
            named.insert(n);
        } else if (n > 0 && c.find("waits to send its arrival") != std::string::npos) {
            if (run.client.count(n) != 0)
                return quote(c) + ", but client " + std::to_string(n) + " has arrived";
        } else {
            return "a clause the check does not know: " + quote(c);
        }
    }
    for (const auto& [n, at] : run.client) {
        if (at == 1 && named.count(n) == 0) {
            return quote(step) + " leaves out client " + std::to_string(n) +
                   ", waiting for its release";
        }
    }
    if (std::max(failed, 0) != run.failed)
        return quote(step) + ", but " + std::to_string(run.failed) + " client(s) failed";
    return std::nullopt;
}

Problem barrier_step(BarrierRun& run, const std::string& step)
{
    const int n = starts(step, "client ") ? number(step.substr(7)) : -1;
    const auto is = [&](std::string_view s) { return step.find(s) != std::string::npos; };
    if (starts(step, "no program can move, yet in round "))
        return barrier_end(run, step);
    if (starts(step, "/client.mq still holds ")) {
        run.releases += std::max(number(step.substr(23)), 1);
    } else if (n > 0 && is(" and fails: ")) {
        run.failed++;
    } else if (n > 0 && is(" sends its arrival (")) {
        if (run.client.count(n) != 0 || number_after(step, "(") != ++run.arrived) {
            return quote(step) + ", but the replay has " + std::to_string(run.arrived - 1) +
                   " arrived";
        }
        run.client[n] = 1;
    } else if (n > 0 && is(" receives a release")) {
        if (run.client[n] != 1 || run.releases == 0)
            return quote(step) + ", but no release is there for client " + std::to_string(n);
        run.releases--;
        run.client[n] = 2;
    } else if (n > 0 && is(" passes the barrier")) {
        if (run.client.count(n) == 0 || run.client[n] == 3)
            return quote(step) + ", but client " + std::to_string(n) + " has not arrived";
        run.client[n] = 3;
    } else if (starts(step, "the server receives ")) {
        if (number_after(step, "from thread ") != run.received++)
            return quote(step) + ", but it is receive " + std::to_string(run.received - 1);
    } else if (starts(step, "the server sends a release")) {
        if (number_after(step, "sent to the ") != run.sent++)
            return quote(step) + ", but it is release " + std::to_string(run.sent - 1);
        run.releases++;
    } else if (!is(" creates the queues") && !starts(step, "/server.mq still holds ")) {
        return "a step the check does not know: " + quote(step);
    }
    return std::nullopt;
}

Problem barrier_story(const std::vector<std::string>& story)
{
    BarrierRun run;
    for (const std::string& step : story) {
        if (Problem p = barrier_step(run, step))
            return p;
    }
    return std::nullopt;
}

// --- the monitor ------------------------------------------------------------
// Replayed: who waits on which condition variable, from the waits, the
// signals, the broadcasts and the spurious wake-ups, and the count from the
// inserts and extracts. Each thread that a step names as woken, waiting or
// left waiting waits there in the replay; each named awake does not.

struct MonitorRun {
    std::map<std::string, std::string> waits;  // thread: its condition variable
    int count = 0;
    int capacity = -1;  // once a step has told it
};

// The thread a step begins with: "producer 1", "the console", ...
std::string thread_at(std::string_view s)
{
    for (const std::string_view name : {"producer ", "consumer "}) {
        if (starts(s, name) && number(s.substr(name.size())) > 0)
            return std::string(name) + std::to_string(number(s.substr(name.size())));
    }
    for (const std::string_view name : {"the console", "the second thread"}) {
        if (starts(s, name))
            return std::string(name);
    }
    return "";
}

// "STEP, but producer 1 does not wait on canInsert", and the like.
Problem but(std::string_view step, const std::string& who, std::string_view does,
            const std::string& cv)
{
    return quote(step) + ", but " + who + std::string(does) + cv;
}

// "producer 1 and producer 2", each waiting on cv in the replay.
Problem all_wait(const MonitorRun& run, std::string_view names, const std::string& cv,
                 const std::string& step)
{
    for (const std::string& t : split(names, " and ")) {
        const auto w = run.waits.find(t);
        if (w == run.waits.end() || w->second != cv)
            return but(step, t, " does not wait on ", cv);
    }
    return std::nullopt;
}

// "A is left waiting on cv beside N items, with only B awake to take them"
Problem left_waiting(const MonitorRun& run, const std::string& step)
{
    const auto at =
        step.find(step.find(" are left") != std::string::npos ? " are left" : " is left");
    const std::string rest = step.substr(step.find("waiting on ") + 11);
    const std::string cv = rest.substr(0, rest.find_first_of(" ,"));
    if (Problem p = all_wait(run, step.substr(0, at), cv, step))
        return p;
    const int beside = number_after(rest, "beside ");
    const bool slots = rest.find("free slot") != std::string::npos;
    if (beside >= 0 && (!slots || run.capacity > 0) &&
        beside != (slots ? run.capacity - run.count : run.count))
        return quote(step) + ", but the buffer holds " + std::to_string(run.count);
    if (const auto only = rest.find("with only "); only != std::string::npos) {
        const std::string awake = rest.substr(only + 10, rest.find(" awake") - only - 10);
        for (const std::string& t : split(awake, " and ")) {
            if (run.waits.count(t) != 0 && run.waits.at(t) == cv)
                return but(step, t, " waits on ", cv);
        }
    }
    if (rest.find("stopped and empty") != std::string::npos && run.count != 0)
        return quote(step) + ", but the buffer holds " + std::to_string(run.count);
    return std::nullopt;
}

Problem monitor_signal(MonitorRun& run, const std::string& t, const std::string& step)
{
    const std::string rest = step.substr(t.size() + 1);
    const std::string cv =
        rest.substr(rest.find(' ') + 1, rest.find_first_of(":,") - rest.find(' ') - 1);
    if (starts(rest, "signals ")) {
        const std::string woken =
            rest.substr(rest.find(": ") + 2, rest.find(" wakes") - rest.find(": ") - 2);
        if (Problem p = all_wait(run, woken, cv, step))
            return p;
        run.waits.erase(woken);
        return std::nullopt;
    }
    std::set<std::string> named;
    if (const auto at = rest.find(", waking "); at != std::string::npos) {
        for (const std::string& w : split(rest.substr(at + 9), " and "))
            named.insert(w);
    }
    std::set<std::string> there;
    for (const auto& [w, on] : run.waits) {
        if (on == cv)
            there.insert(w);
    }
    if (named != there)
        return quote(step) + ", but " + std::to_string(there.size()) + " wait(s) on " + cv;
    for (const std::string& w : there)
        run.waits.erase(w);
    return std::nullopt;
}

Problem monitor_step(MonitorRun& run, const std::string& step)
{
    // "...: count becomes -1 of 2"
    if (const auto at = step.find("count becomes "); at != std::string::npos) {
        const std::string n = step.substr(at + 14);
        run.count = starts(n, "-") ? -number(n.substr(1)) : number(n);
        run.capacity = number_after(n, " of ");
    }
    if (starts(step, "no thread can move, yet ")) {
        const std::string rest = step.substr(24);
        const std::string t = thread_at(rest);
        if (const auto on = rest.find(" waits on "); on != std::string::npos)
            return all_wait(run, t, rest.substr(on + 10, rest.find(' ', on + 10) - on - 10), step);
        if (rest.find(" waits in start") != std::string::npos)
            return all_wait(run, t, "drained", step);
        return std::nullopt;
    }
    if (step.find(" left waiting on ") != std::string::npos)
        return left_waiting(run, step);
    const std::string t = thread_at(step);
    if (t.empty())
        return std::nullopt;
    const std::string rest = step.substr(t.size() + 1);
    if (starts(rest, "signals ") && rest.find(" wakes") != std::string::npos)
        return monitor_signal(run, t, step);
    if (starts(rest, "broadcasts "))
        return monitor_signal(run, t, step);
    if (starts(rest, "wakes spuriously")) {
        if (run.waits.erase(t) == 0)
            return quote(step) + ", but " + t + " waits nowhere";
    } else if (starts(rest, "finds ") && rest.find(" and waits on ") != std::string::npos) {
        if (run.waits.count(t) != 0)
            return quote(step) + ", but " + t + " waits on " + run.waits.at(t) + " already";
        const int items = number_after(rest, "finds ");
        if ((rest.find("buffer empty") != std::string::npos && run.count != 0) ||
            (items >= 0 && items != run.count))
            return quote(step) + ", but the buffer holds " + std::to_string(run.count);
        run.waits[t] = rest.substr(rest.find(" and waits on ") + 14);
    }
    return std::nullopt;
}

Problem monitor_story(const std::vector<std::string>& story, int capacity)
{
    MonitorRun run;
    run.capacity = capacity;
    for (const std::string& step : story) {
        if (Problem p = monitor_step(run, step))
            return p;
    }
    return std::nullopt;
}

// A story's steps replayed by its model's rules; the title gives the
// monitor's capacity.
Problem replay(std::string_view name, std::string_view title, const std::vector<std::string>& story)
{
    if (starts(name, "monitor."))
        return monitor_story(story, number_after(title, "capacity "));
    if (starts(name, "barrier."))
        return barrier_story(story);
    if (starts(name, "baton.") || starts(name, "tandem."))
        return semaphore_story(story);
    return "a story of no model the check knows";
}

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

TEST(ModelStories, EachNamesWhoWaitsOnWhatAsItsRunHasIt)
{
    for (const models::Story& story : models::stories) {
        const Problem p =
            replay(story.name, story.text.substr(0, story.text.find('\n')), steps(story.text));
        EXPECT_FALSE(p) << story.name << ": " << *p;
    }
}

// A semaphore mistake's story is told by the model; the tour prints it
// beside a run of the C++ program with the mistake, so each thread's steps
// must be those of that program.
TEST(ModelStories, EachSemaphoreMistakesStoryFollowsItsProgram)
{
    int checked = 0;
    for (const mistakes::Mistake& m : mistakes::list) {
        if (m.program != "baton" && m.program != "tandem")
            continue;
        const auto story = std::find_if(models::stories.begin(), models::stories.end(),
                                        [&](const models::Story& s) { return s.name == m.model; });
        ASSERT_NE(story, models::stories.end()) << m.name;
        const std::optional<std::string> source = mistake_source(m);
        ASSERT_TRUE(source) << m.name << ": its changes do not apply to the program's source";
        const Problem p = follows_program(steps(story->text), *source);
        EXPECT_FALSE(p) << m.name << " (" << m.model << "): " << *p;
        checked++;
    }
    EXPECT_GT(checked, 0);
}

// Stories that misname, each as a model told it before its rendering said
// who waits on what, and each rejected.
struct Misnamed {
    const char* name;
    const char* model;
    std::vector<std::string> story;
};

TEST(ModelStories, AStoryThatNamesTheWrongWaiterIsRejected)
{
    const Misnamed cases[] = {
        {"a semaphore that is not 0",
         "tandem.x",
         {"Thread A: before synchronization", "Thread A posts sb",
          "Thread A waits on sb, which is 0"}},
        {"a deadlock on the wrong semaphore",
         "tandem.x",
         {"Thread A waits on sa, which is 0", "Thread B waits on sb, which is 0",
          "no thread can move, yet Thread A waits on sb and Thread B waits on sb"}},
        {"the server waiting, where a client is",
         "barrier.x",
         {"client 1 sends its arrival (1 of 4 arrived)",
          "client 2 sends its arrival (2 of 4 arrived)",
          "the server receives an arrival: message received from thread 0",
          "the server receives an arrival: message received from thread 1",
          "the server sends a release: message sent to the 0-th thread",
          "client 1 receives a release",
          "no program can move, yet in round 1 the server waits on /server.mq for arrival 3 of 4"}},
        {"a waiting client left out",
         "barrier.x",
         {"client 1 sends its arrival (1 of 4 arrived)",
          "no program can move, yet in round 1 the server waits on /server.mq for arrival 1 of 4"}},
        {"a text the check does not know",
         "barrier.x",
         {"client 1 sends its arrival (1 of 4 arrived)",
          "no program can move, yet the server of round 1 waits for arrival 5 of 4"}},
        {"a signal that wakes one who does not wait",
         "monitor.x",
         {"consumer 1 finds the buffer empty and waits on canExtract",
          "producer 1 inserts item 0 of producer 1: count becomes 1 of 2",
          "producer 1 signals canExtract: consumer 2 wakes"}},
        {"a waiter left on the wrong condition variable",
         "monitor.x",
         {"producer 1 finds the buffer stopped and waits on canInsert",
          "no thread can move, yet producer 1 waits on canExtract beside 1 item"}},
        {"an awake consumer that waits",
         "monitor.x",
         {"consumer 1 finds the buffer empty and waits on canExtract",
          "consumer 2 finds the buffer empty and waits on canExtract",
          "producer 1 inserts item 0 of producer 1: count becomes 1 of 2",
          "consumer 1 is left waiting on canExtract beside 1 item, with only consumer 2 awake "
          "to take it"}},
    };
    for (const Misnamed& c : cases)
        EXPECT_TRUE(replay(c.model, "", c.story)) << c.name;
}

// Against tandem.cpp with tandem_post_before_line: the story the model told
// while its variant moved A's post, not B's as the C++ mistake does, and one
// that waits on the wrong semaphore, are rejected; the story it tells now
// is not.
TEST(ModelStories, AStoryOfAnotherThreadsMistakeIsRejected)
{
    const std::string source = R"(
void* thread_a(void* /*unused*/)
{
    say("Thread A: before synchronization");
    sem_post(&sb);  // A has arrived
    sem_wait(&sa);  // held here until B has arrived
    say("Thread A: after synchronization");
}

void* thread_b(void* /*unused*/)
{
    sem_post(&sa);  // B has arrived
    say("Thread B: before synchronization");
    sem_wait(&sb);  // held here until A has arrived
    say("Thread B: after synchronization");
}
)";
    EXPECT_TRUE(follows_program({"Thread B: before synchronization", "Thread B posts sa",
                                 "Thread B waits on sb, which is 0", "Thread A posts sb",
                                 "Thread B: after synchronization"},
                                source));
    EXPECT_TRUE(follows_program({"Thread A: before synchronization", "Thread A posts sb",
                                 "Thread A waits on sb, which is 0"},
                                source));
    EXPECT_FALSE(follows_program({"Thread A: before synchronization", "Thread A posts sb",
                                  "Thread A waits on sa, which is 0", "Thread B posts sa",
                                  "Thread A: after synchronization"},
                                 source));
}

}  // namespace
