#include "scenarios.h"

#include "barrier.h"
#include "narration.h"
#include "private_ipc.h"
#include "queues.h"
#include "stage.h"
#include "workers.h"
#ifdef TOUR_TRACED
#include "recorders.h"
#endif

#include "judge.h"
#include "system.h"

#include <built_programs.h>
#include <model_stories.h>

#include <fcntl.h>
#include <mqueue.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace tour {

using runner::after;
using runner::Clock;
using runner::Line;
using runner::no_input;
using runner::Process;
using runner::texts;
using namespace std::chrono_literals;

namespace {

Stage::Classify as(const std::string& who)
{
    return [who](const std::string&) { return Event{0, who, who, ""}; };
}

void add(Record& r, const narration::Problem& problem)
{
    if (problem)
        r.problems.push_back(*problem);
}

void add(Record& r, narration::Broken kind, std::string text)
{
    r.problems.push_back({kind, std::move(text)});
}

// False, with the reason in the record, if the program could not even start.
bool started(Record& r, const Process& p, const std::string& path)
{
    if (const auto e = p.start_error()) {
        add(r, narration::Broken::run, "could not start " + path + ": " + runner::error_text(*e));
        return false;
    }
    return true;
}

void expect_status(Record& r, Stage& stage, Process& p, const std::string& who, int code)
{
    const runner::Status s = stage.status(p);
    if (s.kind == runner::Status::timed_out) {
        add(r, narration::Broken::still_running, who + " was still running at the deadline");
    } else if (s != runner::exited(code)) {
        add(r, narration::Broken::status,
            who + " ended with " + runner::describe(s) + ", not exit status " +
                std::to_string(code));
    }
}

std::size_t position(const std::vector<std::string>& lines, std::string_view text,
                     std::size_t from = 0)
{
    return static_cast<std::size_t>(
        std::find(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())),
                  lines.end(), text) -
        lines.begin());
}

// Each of baton's and tandem's lines says which thread printed it
// ("Thread A: ..."): it goes into that thread's lane, printed as the
// program's.
Stage::Classify as_thread(const std::string& program)
{
    return [program](const std::string& text) {
        for (const char* thread : {"A", "B"}) {
            if (text.starts_with(std::string("Thread ") + thread + ":"))
                return Event{0, program, std::string("thread ") + thread, ""};
        }
        return Event{0, program, program, ""};
    };
}

void run_semaphores(Record& r, Stage& stage, const std::string& path, narration::Signal signal)
{
    r.lanes = {"thread A", "thread B"};
    Process& p = stage.start(r.name, {path}, no_input(), as_thread(r.name));
    if (!started(r, p, path))
        return;
    stage.until([&] { return !p.running(); }, stage.within(5s), r.name + " to end");
    expect_status(r, stage, p, r.name, 0);
    p.out().wait_closed(after(2s));
    p.err().wait_closed(after(2s));
    stage.pump(true);
    r.lanes = lanes_used(r, r.lanes);
    add(r, narration::semaphore_order(signal, texts(p.out().lines())));
}

void run_baton(const Setting& setting, Stage& stage, Record& r)
{
    run_semaphores(r, stage, setting.programs.at("baton"), narration::Signal::one_way);
}

void run_tandem(const Setting& setting, Stage& stage, Record& r)
{
    run_semaphores(r, stage, setting.programs.at("tandem"), narration::Signal::rendezvous);
}

// The machine's queue names, taken for one barrier where the tour has no
// IPC namespace of its own: both queues made here, exclusively, with the
// attributes and mode the server gives them (the server then opens them as
// they are). A second tour makes them exclusively too, so it fails and
// skips instead of sharing them; a server started by hand would still open
// them, as it opens whatever is there. Removed again however the scenario
// ends, a signal's end included.
class Claim {
public:
    Claim()
    {
        mq_attr attr = queue_attributes();
        for (const char* name : {server_queue_name, client_queue_name}) {
            const mqd_t q = mq_open(name, O_RDONLY | O_CREAT | O_EXCL, queue_mode, &attr);
            if (q == static_cast<mqd_t>(-1)) {
                taken = errno == EEXIST;
                why = taken ? queues_in_use().value_or(name)
                            : "could not make " + std::string(name) + ": " + runner::error_text();
                return;
            }
            mq_close(q);
            made.push_back(name);
        }
    }
    ~Claim()
    {
        for (const char* name : made)
            mq_unlink(name);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim(Claim&&) = delete;
    Claim& operator=(Claim&&) = delete;

    bool taken = false;  // a queue of that name was there already
    std::string why;     // empty once both are made
private:
    std::vector<const char*> made;
};

// True, with the server's own end and what it said in the record, if it has
// ended with a failure: the clients would wait for ever.
bool failed_early(Record& r, Stage& stage, Process& server)
{
    if (server.running())
        return false;
    const runner::Status s = stage.status(server);
    if (s == runner::exited(0))
        return false;
    server.err().wait_closed(after(2s));
    std::string said;
    for (const std::string& l : texts(server.err().lines()))
        said += (said.empty() ? ": " : "; ") + l;
    add(r, narration::Broken::status, "the server ended early, with " + runner::describe(s) + said);
    return true;
}

// The machine's queues claimed for the barrier where the tour has no
// namespace of its own; false, the record told why, if the scenario cannot
// run on them.
bool claimed(const Setting& setting, Record& r, std::optional<Claim>& claim)
{
    claim.emplace();
    if (claim->taken) {
        // Someone's queues: reading or filling them could break their
        // barrier, so the tour leaves them as they are.
        std::fprintf(setting.out,
                     "  skipped: %s already %s and this system gives the tour no IPC "
                     "namespace of its own\n",
                     claim->why.c_str(),
                     claim->why.find(" and ") != std::string::npos ? "exist" : "exists");
        r.skipped = true;
        return false;
    }
    if (!claim->why.empty()) {
        add(r, narration::Broken::run, claim->why);
        return false;
    }
    return true;
}

// The four clients, each arriving 0.6 s after the one before it: it is
// started so much earlier as the one before took from its start to its
// first line (under a recorder a start takes a moment of its own). False
// if the server ended early or a client could not start.
bool start_clients(Stage& stage, Record& r, Process& server, const std::string& client_path,
                   std::vector<Process*>& clients)
{
    Clock::time_point next = Clock::now() + stage.pace()(0.6s);
    for (int i = 1; i <= narration::parties; i++) {
        if (!clients.empty()) {
            Process& last = *clients.back();
            const Clock::time_point started_at = next;
            stage.until([&] { return !last.running() || !last.out().lines().empty(); },
                        stage.within(5s));
            const std::vector<Line> said = last.out().lines();
            const Clock::time_point arrived = said.empty() ? Clock::now() : said.front().at;
            next = arrived + stage.pace()(0.6s) - std::max(Clock::duration{}, arrived - started_at);
        }
        stage.until([&] { return !server.running(); }, std::max(next, Clock::now()));
        if (failed_early(r, stage, server))
            return false;
        next = Clock::now();
        const std::string name = "client " + std::to_string(i);
        clients.push_back(&stage.start(name, {client_path}, no_input(), as(name)));
        if (!started(r, *clients.back(), client_path))
            return false;
    }
    return true;
}

void run_barrier(const Setting& setting, Stage& stage, Record& r)
{
    r.lanes = {"server", "client 1", "client 2", "client 3", "client 4"};
    std::optional<Claim> claim;
    if (setting.queues == Queues::shared && !claimed(setting, r, claim))
        return;
    const std::string& server_path = setting.programs.at("server");
    const std::string& client_path = setting.programs.at("client");
    Process& server = stage.start("server", {server_path}, no_input(), as("server"));
    if (!started(r, server, server_path))
        return;
    // Claimed queues are there already; in a namespace of its own the server
    // makes them, and a client started before that would find none.
    const bool ready = stage.until(
        [&] {
            return !server.running() || (runner::queue_exists(server_queue_name) &&
                                         runner::queue_exists(client_queue_name));
        },
        after(10s));
    if (failed_early(r, stage, server))
        return;
    if (!ready) {
        add(r, narration::Broken::run, "the server made no queues");
        return;
    }
    std::vector<Process*> clients;
    if (!start_clients(stage, r, server, client_path, clients))
        return;
    stage.until(
        [&] {
            if (server.running())
                return false;
            return stage.status(server) != runner::exited(0) ||
                   std::none_of(clients.begin(), clients.end(),
                                [](Process* c) { return c->running(); });
        },
        after(10s), "the server and the clients to end");
    if (failed_early(r, stage, server))
        return;
    expect_status(r, stage, server, "server", 0);
    for (std::size_t i = 0; i < clients.size(); i++)
        expect_status(r, stage, *clients[i], "client " + std::to_string(i + 1), 0);
    for (Process* c : clients)
        c->out().wait_closed(after(2s));
    server.out().wait_closed(after(2s));
    stage.pump(true);
    std::vector<std::vector<narration::Stamped>> stamped;
    for (Process* c : clients) {
        stamped.emplace_back();
        for (const Line& l : c->out().lines())
            stamped.back().push_back({l.at, l.text});
    }
    add(r, narration::barrier_order(texts(server.out().lines()), stamped));
}

// The stop comes between two rounds, never amid one: with inserts of the
// round still to come, the stopped buffer holds fewer items and the drain
// is shorter. Under uftrace the first lines of a round can fill the count
// above before the rest are written (a round's lines spanned up to 4 ms
// in 20 traced runs): a tenth of a second without a line, and every
// producer of the round has inserted or waits, traced or not.
void wait_between_rounds(Stage& stage, Process& p)
{
    // Quiet as the tour sees it: no new line since it last looked.
    const auto quiet = stage.pace()(0.1s);
    std::size_t seen = p.out().lines().size();
    Clock::time_point since = Clock::now();
    stage.until(
        [&] {
            const std::size_t now_seen = p.out().lines().size();
            if (now_seen != seen) {
                seen = now_seen;
                since = Clock::now();
            }
            return Clock::now() - since >= quiet;
        },
        stage.within(2s));
}

// True once p has printed no line for quiet, as the tour sees it, counted
// from the first call.
std::function<bool()> quiet_for(Process& p, Clock::duration quiet)
{
    return
        [&p, quiet, seen = std::size_t{0}, since = std::optional<Clock::time_point>{}]() mutable {
            const std::size_t now_seen = p.out().lines().size();
            if (!since || now_seen != seen) {
                seen = now_seen;
                since = Clock::now();
            }
            return Clock::now() - *since >= quiet;
        };
}

// One run of conveyor as the scenario plays it: the keys it presses, and
// what the lines so far decide. Each wait ends as soon as its check can
// decide, not only at its deadline: once the program has told on standard
// error what broke (the watch of a mistake build), once the producers have
// printed more lines since the stop than a stopped producer may, or once
// the program has gone quiet while start waits (every worker waits, so
// nothing is left to drain the buffer).
struct ConveyorRun {
    Stage& stage;
    Process& p;
    Record& r;
    std::size_t stopped = std::numeric_limits<std::size_t>::max();  // the stop's line
    std::size_t done = stopped;  // the line of the start's return
    std::ptrdiff_t starts = 0;   // b typed
    bool went_on = false;        // told already: producers went on after the stop

    std::vector<std::string> lines() const { return texts(p.out().lines()); }
    // What the program has told on standard error ends the keys at once.
    bool told() const { return !p.err().lines().empty(); }
    bool until(const std::function<bool()>& done_now, Clock::time_point deadline,
               std::string_view waiting_for = {})
    {
        return stage.until([&] { return done_now() || told(); }, deadline, waiting_for);
    }
    // One copy of the lines for both the search and its end: a line that
    // came between two copies would pass for the one searched for.
    std::function<bool()> shown(std::string_view text, std::size_t from = 0) const
    {
        return [this, text, from] {
            const std::vector<std::string> now = lines();
            return position(now, text, from) < now.size();
        };
    }
    void press(const char* key)
    {
        stage.key(key);
        p.write(key);
        starts += key == std::string_view("b") ? 1 : 0;
    }
    void problem(narration::Broken kind, std::string text)
    {
        r.problems.push_back({kind, std::move(text)});
    }
};

// Fills the buffer and stops it between two rounds; false if the run is
// decided before the stop.
bool fill_and_stop(ConveyorRun& c)
{
    if (!c.until([&] { return narration::full_enough_to_stop(c.lines()); }, c.stage.within(40s),
                 "the buffer to fill"))
        c.problem(narration::Broken::run, "the buffer never filled");
    if (c.told())
        return false;
    wait_between_rounds(c.stage, c.p);
    if (c.told())
        return false;
    c.press("s");
    if (!c.until(c.shown(narration::fermo), after(3s)))
        c.problem(narration::Broken::run, "no 'fermo command! ' after s");
    c.stopped = position(c.lines(), narration::fermo);
    return true;
}

// b at once, while the stop still holds items: start waits until the
// consumers have taken every one of them out. Sets done, or says why the
// start never returned.
void start_stopped(ConveyorRun& c)
{
    c.press("b");
    const auto gone_on = [&] {
        return narration::prod_after(c.lines(), c.stopped) > narration::producers;
    };
    // Each worker prints a line at least once a pause unless it waits: with
    // every one of them waiting, nothing will drain the buffer for start.
    const auto quiet = quiet_for(c.p, c.stage.pace()(2s) + 2s);
    c.until([&] { return c.shown(narration::start_done, c.stopped)() || gone_on() || quiet(); },
            c.stage.within(20s), "the start to complete");
    c.done = position(c.lines(), narration::start_done, c.stopped);
    if (c.done < c.lines().size() || c.told())
        return;
    if (gone_on()) {
        c.went_on = true;
        c.problem(narration::Broken::stop_ignored, "producers went on after the stop");
        return;
    }
    c.problem(narration::Broken::start_not_woken, "the start never completed");
}

// Woken by start's broadcast, every producer inserts and prints again; with
// the judge's start_running, b once more, on a running buffer, which must
// return at once.
void after_start(ConveyorRun& c, bool start_running)
{
    if (!c.until([&] { return narration::prod_after(c.lines(), c.done) >= narration::producers; },
                 c.stage.within(5s), "the producers to go on after the start") &&
        !c.told()) {
        c.problem(narration::Broken::producer_not_woken,
                  "the producers never went on after the start");
    }
    if (!start_running || c.told())
        return;
    c.press("b");
    // Start on a running buffer waits for nothing but the mutex: a moment
    // of the programs' time, and the room for a loaded machine.
    if (!c.until(c.shown(narration::start_done, c.done + 1), c.stage.within(0.5s)) && !c.told()) {
        c.problem(narration::Broken::start_on_running,
                  "a start on a running buffer never returned");
    }
}

// q, and the program's end. The console reads q only once every start
// typed has returned: with one still to return, the run ends here, and its
// end says nothing.
void quit(ConveyorRun& c)
{
    c.press("q");
    const std::vector<std::string> before_q = c.lines();
    if (c.starts > std::count(before_q.begin(), before_q.end(), narration::start_done)) {
        c.stage.status(c.p);
    } else {
        c.stage.until([&] { return !c.p.running(); }, after(5s), "conveyor to end after q");
        expect_status(c.r, c.stage, c.p, "conveyor", 255);
    }
    c.p.out().wait_closed(after(2s));
    c.stage.pump(true);
}

// What the whole run's lines must show, and what conveyor said on standard
// error.
void check_conveyor(ConveyorRun& c, const Setting& setting)
{
    const std::vector<std::string> all = c.lines();
    // b must come while the stopped buffer still holds items, or the reader
    // never sees start wait for the drain.
    const std::size_t pressed = position(all, narration::start_cmd, c.stopped);
    if (pressed < all.size() && narration::held_at_least(all, pressed) < 1) {
        c.problem(narration::Broken::run,
                  "nothing was held when b was pressed, so start had nothing to wait for");
    }
    // Between the stop and the start's return each producer prints at most
    // the one line it was about to print: then it waits in insert.
    if (!c.went_on && c.done < all.size() &&
        std::count(all.begin() + static_cast<std::ptrdiff_t>(c.stopped),
                   all.begin() + static_cast<std::ptrdiff_t>(c.done),
                   narration::prod) > narration::producers) {
        c.problem(narration::Broken::stop_ignored, "producers went on after the stop");
    }
    // A correct run says nothing on standard error; a build that watches
    // the monitor tells there what broke.
    c.p.err().wait_closed(after(2s));
    for (const std::string& l : texts(c.p.err().lines())) {
        c.r.problems.push_back(setting.judge != nullptr ? mistakes::told("conveyor", l)
                                                        : narration::Fault{narration::Broken::said,
                                                                           "conveyor said: " + l});
    }
    add(c.r, narration::whole_lines(all));
    add(c.r, narration::capacity_bound(all));
    add(c.r, narration::drained_before_start(all));
}

void run_conveyor(const Setting& setting, Stage& stage, Record& r)
{
    const std::string& path = setting.programs.at("conveyor");
    // Shared with the stage, which may still read lines once the scenario
    // has returned.
    const auto workers = std::make_shared<Workers>();
    runner::Options options;
    options.env.push_back(workers->env());
    Process& p = stage.start("conveyor", {path}, options,
                             [workers](const std::string& text) { return workers->speaker(text); });
    r.lanes = {"producers", "consumers", "console", "keystrokes"};
    if (!started(r, p, path))
        return;
    ConveyorRun c{stage, p, r};
    if (fill_and_stop(c)) {
        start_stopped(c);
        if (c.done < c.lines().size() && !c.told())
            after_start(c, setting.judge != nullptr && setting.judge->start_running);
    }
    quit(c);
    check_conveyor(c, setting);
    workers->name_lanes(r);
}

// The stories SPIN told of the models' broken variants, as kept in docs/.
void run_models(const Setting& setting, Stage& /*stage*/, Record& r)
{
    r.skipped = true;  // nothing runs, and nothing is drawn
    for (const models::Story& story : models::stories) {
        std::fprintf(setting.out, "  [%s]\n", std::string(story.name).c_str());
        print_story(setting.out, story);
        std::fprintf(setting.out, "\n");
    }
}

}  // namespace

std::vector<std::string> lanes_used(const Record& r, std::vector<std::string> lanes)
{
    for (const Event& e : r.events) {
        if (std::ranges::find(lanes, e.lane) == lanes.end())
            lanes.push_back(e.lane);
    }
    std::erase_if(lanes, [&](const std::string& lane) {
        return std::ranges::none_of(r.events, [&](const Event& e) { return e.lane == lane; });
    });
    return lanes;
}

Speaker conveyor_speaker(std::string_view text)
{
    if (text == narration::prod)
        return {"producer", "producers"};
    if (text == narration::cons)
        return {"consumer", "consumers"};
    return {"console", "console"};
}

std::optional<std::string> queues_in_use()
{
    std::string used;
    for (const char* name : {server_queue_name, client_queue_name}) {
        const QueueState q = inspect_queue(name);
        if (q.kind == QueueState::missing)
            continue;
        used += (used.empty() ? "" : " and ") + std::string(name);
        if (q.kind != QueueState::open)
            used += " (" + runner::error_text(q.error) + ")";
    }
    if (used.empty())
        return std::nullopt;
    return used;
}

void print_story(std::FILE* out, const models::Story& story)
{
    std::size_t from = 0;
    while (from < story.text.size()) {
        const std::size_t nl = std::min(story.text.find('\n', from), story.text.size());
        const std::string_view line = story.text.substr(from, nl - from);
        std::fprintf(out, "%s%s\n", line.empty() ? "" : "  ", std::string(line).c_str());
        from = nl + 1;
    }
}

Programs built_programs()
{
    Programs all;
    for (const Built& b : built)
        all.emplace(b.name, b.path);
    return all;
}

const char* scenario_of(std::string_view program)
{
    for (const Built& b : built) {
        if (b.name == program)
            return find_scenario(b.scenario)->name;
    }
    return nullptr;
}

const std::vector<Scenario>& scenarios()
{
    static const std::vector<Scenario> all = {
        {"baton", "baton: a one-way signal",
         "Thread A prints and waits on a semaphore; thread B sleeps a second, prints and posts "
         "it. Watch A's after-line: it can only come once B's before-line is out.",
         run_baton},
        {"tandem", "tandem: a rendezvous of two threads",
         "Each thread posts the other's semaphore, then waits on its own. B prints its "
         "before-line at once but arrives (posts) only after two seconds, A prints and arrives "
         "after one: neither goes on until both have arrived, so both after-lines come together, "
         "after both before-lines.",
         run_tandem},
        {"barrier", "server and client: a barrier over two message queues",
         "The server waits for four arrival messages; four clients arrive 0.6 s apart and each "
         "waits for a release. Watch the staggered arrivals, then the four releases and every "
         "client passing at the same moment.",
         run_barrier},
        {"conveyor",
         "conveyor: a bounded buffer kept as a monitor",
         "Four producers fill a five-slot buffer twice as fast as two consumers empty it, so the "
         "producers soon wait. Then the tour presses s (stop) and at once b (start): the "
         "producers go quiet, and the start waits while the consumers drain what the buffer "
         "still holds. Once it is empty the start completes and the producers go again; then "
         "q (quit).",
         run_conveyor,
         false,
         {{"main", "console"}},
         true},
        {"models", "models: what SPIN found in every interleaving within bounds",
         "Each model of the monitor, the barrier and the semaphore programs is proved over every "
         "interleaving of the configurations that docs/models/README.md lists, within the bounds "
         "it states (threads, items, keys, spurious wake-ups); each classic mistake, applied to "
         "a model, gives the shortest run that goes wrong. Here are those runs, as kept in "
         "docs/models/.",
         run_models, true},
    };
    return all;
}

const Scenario* find_scenario(std::string_view name)
{
    for (const Scenario& s : scenarios()) {
        if (name == s.name)
            return &s;
    }
    return nullptr;
}

Record run(const Scenario& scenario, const Setting& setting)
{
    std::FILE* out = setting.out;
    Record r;
    r.name = scenario.name;
    r.title = setting.heading ? setting.heading->title : scenario.title;
    std::fprintf(out, "\n%s== %s ==%s\n", setting.colour ? "\033[1;36m" : "", r.title.c_str(),
                 setting.colour ? "\033[0m" : "");
    // The sentences, folded at 78 columns.
    std::istringstream words(setting.heading ? setting.heading->about : scenario.about);
    std::string word;
    std::string line = " ";
    while (words >> word) {
        if (line.size() + word.size() + 1 > 78) {
            std::fprintf(out, "%s\n", line.c_str());
            line = " ";
        }
        line += " " + word;
    }
    std::fprintf(out, "%s\n", line.c_str());
    for (const std::string& shown :
         setting.heading ? setting.heading->shown : std::vector<std::string>{})
        std::fprintf(out, "    %s\n", shown.c_str());
    std::fprintf(out, "\n");
    std::fflush(out);

    // Traced, the recorders start the programs and read back what they
    // recorded; otherwise they run at the setting's pace.
    std::string preload(setting.judge != nullptr ? setting.judge->preload : "");
    if (scenario.writers && !workers_preload().empty())
        preload += (preload.empty() ? "" : " ") + workers_preload();
    Paced paced(setting.pace, preload);
    std::unique_ptr<Launcher> recorders;
#ifdef TOUR_TRACED
    if (!setting.trace_dir.empty() && !scenario.on_request) {
        recorders =
            std::make_unique<trace::Recorders>(setting.trace_dir, r.name, out, scenario.threads);
    }
#endif
    Launcher& launcher = recorders ? *recorders : paced;
    Clock::time_point begun;
    {
        Stage stage(out, r, setting.pace, launcher);
        begun = stage.begun();
        scenario.run(setting, stage, r);
    }
    if (!r.skipped)
        launcher.finish(r, begun);
    for (const narration::Fault& p : r.problems) {
        std::fprintf(out, "%s  PROBLEM: %s%s\n", setting.colour ? "\033[1;31m" : "", p.text.c_str(),
                     setting.colour ? "\033[0m" : "");
    }
    std::fflush(out);
    return r;
}

}  // namespace tour
