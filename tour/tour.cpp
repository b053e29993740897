/*
 * Runs example programs as child processes, prints their output live with time stamps, checks what
 * they printed and can draw the finished record as an SVG timeline. run() picks a scenario by its
 * name and hands a Stage to the matching run_ function, which starts programs, waits through the
 * stage, and then judges their lines and exit statuses. Lines go from the runner's sinks through
 * the stage's pending list, sorted by time, to the output and the record's events; failed checks
 * become strings in the record's problems. The stage must be destroyed before the record is used,
 * since its destructor shows the last lines and sets the duration. svg() needs only that finished
 * record.
 */
#include "tour.h"

#include "process_runner.h"

#include <fcntl.h>
#include <mqueue.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace tour {

using runner::after;
using runner::Clock;
using runner::Line;
using runner::LineSink;
using runner::Process;
using runner::texts;

namespace {

const char* const server_queue = "/server.mq";
const char* const client_queue = "/client.mq";
// These texts are compared with whole output lines, so spelling and trailing spaces must stay
// exactly as the programs print them; correcting a word here would make the checks fail.
const std::string before_barrier = "Before synchronizazion";
const std::string after_barrier = "After synchronizazion";
const std::string prod = "PROD: inserting!";
const std::string cons = "CONS: extracting!";
const std::string fermo = "fermo command! ";
const std::string start_done = "Start command completed! ";

// Wide enough for every who of every scenario, so that columns line up
// across the whole tour.
constexpr std::size_t who_width = 8;

// For programs that get no keys from the tour. The conveyor is started with default options
// instead, because its keys are written to its input.
runner::Options no_input()
{
    runner::Options options;
    options.input = runner::Input::null;
    return options;
}

// Shows the lines of the watched streams as they arrive, in the order of
// their arrival, and keeps them in the record.
//
// The stage owns the processes it shows, so that no stream it watches can
// end before it has shown all of it.
class Stage {
public:
    Stage(std::FILE* out, Record& record) : out_(out), record_(record) {}
    // The order matters: the pump reads sinks that belong to the processes, so it must come before
    // they are cleared. The duration is taken in between, so that the time spent destroying
    // processes does not count.
    ~Stage()
    {
        pump(true);
        record_.duration = elapsed();
        processes_.clear();
    }
    // Neither copied nor moved: the destructor writes to the record, so a second or moved-from
    // stage would set the duration again.
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    Stage(Stage&&) = delete;
    Stage& operator=(Stage&&) = delete;

    // Starts a program and shows its standard output and error, each line
    // attributed by classify.
    Process& start(const std::vector<std::string>& argv, runner::Options options,
                   const std::function<Event(const std::string&)>& classify)
    {
        // Held by pointer so that the Process stays in place when the vector grows; the returned
        // reference and the sink pointers in sources_ rely on that.
        processes_.push_back(std::make_unique<Process>(argv, options));
        Process& p = *processes_.back();
        sources_.push_back({&p.out(), 0, classify});
        sources_.push_back({&p.err(), 0, classify});
        return p;
    }

    // Only records the keystroke; the caller sends it with write(). Calling this first gives the
    // key an earlier time than the lines it causes. It waits in the pending list like any line, so
    // it is sorted among them.
    void key(const std::string& key)
    {
        pending_.emplace_back(Clock::now(), Event{0, "keyboard", "keystrokes", key});
        pump();
    }

    // Shows lines until done() holds or the deadline passes; true if it held.
    bool until(const std::function<bool()>& done, Clock::time_point deadline)
    {
        // done() is tested before the deadline, so a condition that already holds succeeds even
        // when the deadline has passed. Lines are pumped before each test, which keeps the display
        // going during long waits.
        for (;;) {
            pump();
            if (done())
                return true;
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Waits by way of until() with a condition that cannot hold, so that lines are still shown
    // meanwhile; a plain sleep would hold them back.
    void pause(double s)
    {
        until([] { return false; }, after(s));
    }

    // Shows, in the order they were written, the lines written more than a
    // moment ago; with all, every line that has arrived. Each stream has a
    // reader of its own, so a line can reach its reader after a later line
    // of another stream: the moment's wait lets it catch up.
    void pump(bool all = false)
    {
        for (Source& s : sources_) {
            // The loop walks a copy of the lines, so those a reader adds meanwhile are left for
            // the next pump. seen counts the lines already taken from this stream.
            const std::vector<Line> lines = s.sink->lines();
            for (; s.seen < lines.size(); s.seen++) {
                Event e = s.classify(lines[s.seen].text);
                e.text = lines[s.seen].text;
                pending_.emplace_back(lines[s.seen].at, std::move(e));
            }
        }
        // Stable, so lines with equal times keep the order in which they were taken, and lines of
        // one stream are not swapped on a tie.
        std::stable_sort(pending_.begin(), pending_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        const auto shown_before = Clock::now() - std::chrono::milliseconds(50);
        std::size_t n = 0;
        // The list is sorted, so the first line that is too recent ends the loop. A line stamped
        // 30 ms ago stays pending and can be shown from 20 ms later on.
        while (n < pending_.size() && (all || pending_[n].first <= shown_before)) {
            // Until now the time stood only in the pair, as a clock value; the event gets its
            // seconds since the stage began just before it is shown.
            pending_[n].second.at = seconds(pending_[n].first);
            show(std::move(pending_[n].second));
            n++;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    }

    // Clamped at zero, so a moment before the stage's start cannot give a negative time, which
    // would put a mark left of the axis.
    double seconds(Clock::time_point t) const { return std::max(0.0, runner::seconds(begun_, t)); }
    double elapsed() const { return seconds(Clock::now()); }

private:
    struct Source {
        LineSink* sink;
        std::size_t seen;
        std::function<Event(const std::string&)> classify;
    };

    // Printing and recording happen together here, so the record holds the events in the order
    // they were displayed. The flush makes a line visible at once even when the output is
    // buffered.
    void show(Event e)
    {
        std::fprintf(out_, "%s\n", format_line(e.at, e.who, who_width, e.text).c_str());
        std::fflush(out_);
        record_.events.push_back(std::move(e));
    }

    std::FILE* out_;
    Record& record_;
    Clock::time_point begun_ = Clock::now();
    std::vector<std::unique_ptr<Process>> processes_;
    std::vector<Source> sources_;
    std::vector<std::pair<Clock::time_point, Event>> pending_;  // arrived, not yet shown
};

// Makes a classifier that ignores the text and uses one name as both who and lane. The name must
// therefore be among the record's lanes, or svg() draws no mark for it.
std::function<Event(const std::string&)> as(const std::string& who)
{
    return [who](const std::string&) { return Event{0, who, who, ""}; };
}

// Adds a problem rather than stopping, so later checks still run. Callers that have already waited
// with until() pass 0 seconds.
void expect_status(Record& r, Process& p, const std::string& who, int code, double seconds)
{
    const runner::Status s = p.wait(after(seconds));
    if (s != runner::exited(code)) {
        r.problems.push_back(who + " ended with " + runner::describe(s) + ", not exit status " +
                             std::to_string(code));
    }
}

// The index of the first line equal to text, or lines.size() if there is none; callers use that
// value as the sign of a missing line.
std::size_t position(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), text) - lines.begin());
}

// Runs one program to its end and checks the order of its four lines. With rendezvous both
// before-lines must precede both after-lines; without it only B's before-line must precede A's
// after-line.
void run_semaphores(Record& r, Stage& stage, const std::string& path, bool rendezvous)
{
    const std::string a_before = "Thread A: before synchronization";
    const std::string a_after = "Thread A: after synchronization";
    const std::string b_before = "Thread B: before synchronization";
    const std::string b_after = "Thread B: after synchronization";
    r.lanes = {r.name};
    Process& p = stage.start({path}, no_input(), as(r.name));
    stage.until([&] { return !p.running(); }, after(10));
    expect_status(r, p, r.name, 0, 0);
    // A process can have ended while its last lines are still on their way to the reader, so both
    // streams get time to close before the lines are judged.
    p.out().wait_closed(after(2));
    p.err().wait_closed(after(2));
    stage.pump(true);

    const std::vector<std::string> lines = texts(p.out().lines());
    for (const std::string& l : {a_before, a_after, b_before, b_after}) {
        if (std::count(lines.begin(), lines.end(), l) != 1)
            r.problems.push_back("'" + l + "' is not there exactly once");
    }
    // The order check needs all four lines present once: a missing one would get the position past
    // the end and give a misleading verdict.
    if (!r.problems.empty())
        return;
    // Lines of one process reach its stream in the order they were written.
    std::vector<std::pair<std::string, std::string>> order = {{b_before, a_after}};
    if (rendezvous) {
        order = {
            {a_before, a_after}, {b_before, a_after}, {a_before, b_after}, {b_before, b_after}};
    }
    for (const auto& [first, then] : order) {
        // With the lines B before, A before, A after, B after, the positions are 0, 1, 2 and 3,
        // and all four rendezvous pairs hold. If A after stood at 1 and B before at 2, the pair of
        // those two would be reported.
        if (position(lines, then) < position(lines, first)) {
            std::string problem = "'";
            problem.append(then).append("' came before '").append(first).append("'");
            r.problems.push_back(problem);
        }
    }
}

bool queue_exists(const char* name)
{
    // Opened without O_CREAT, so asking whether a queue exists does not create it.
    const mqd_t q = mq_open(name, O_RDONLY);
    if (q == static_cast<mqd_t>(-1))
        return false;
    mq_close(q);
    return true;
}

// Starts the server and then four clients, and checks both the server's exact output and, by time
// stamps across the clients' streams, that none passed early.
void run_barrier(Record& r, Stage& stage, const Programs& programs, Queues queues, std::FILE* out)
{
    r.lanes = {"server", "client 1", "client 2", "client 3", "client 4"};
    if (queues == Queues::shared) {
        if (const auto used = queues_in_use()) {
            // Someone's queues: reading or filling them could break their
            // barrier, so the tour leaves them as they are.
            std::fprintf(out,
                         "  skipped: %s already exists and this system gives the tour no "
                         "IPC namespace of its own\n",
                         used->c_str());
            r.skipped = true;
            return;
        }
    }
    Process& server = stage.start({programs.server}, no_input(), as("server"));
    // Clients are started only once both queues are there, so none of them can run ahead of the
    // server's setup.
    if (!stage.until([] { return queue_exists(server_queue) && queue_exists(client_queue); },
                     after(10))) {
        r.problems.push_back("the server made no queues");
        return;
    }
    std::vector<Process*> clients;
    for (int i = 1; i <= 4; i++) {
        // The pause comes before each client, the first included, so they start about 0.6, 1.2,
        // 1.8 and 2.4 seconds after the queues are seen.
        stage.pause(0.6);
        clients.push_back(
            &stage.start({programs.client}, no_input(), as("client " + std::to_string(i))));
    }
    // Ends early once all five processes are gone. A timeout is not reported here; the status
    // checks that follow do that.
    stage.until(
        [&] {
            return std::none_of(clients.begin(), clients.end(),
                                [](Process* c) { return c->running(); }) &&
                   !server.running();
        },
        after(10));
    expect_status(r, server, "server", 0, 0);
    for (std::size_t i = 0; i < clients.size(); i++)
        expect_status(r, *clients[i], "client " + std::to_string(i + 1), 0, 0);
    for (Process* c : clients)
        c->out().wait_closed(after(2));
    server.out().wait_closed(after(2));
    stage.pump(true);
    if (queues == Queues::shared) {
        // Neither queue was there before: these are the server's own.
        mq_unlink(server_queue);
        mq_unlink(client_queue);
    }

    std::vector<std::string> expected;
    expected.reserve(8);
    for (int i = 0; i < 4; i++)
        expected.push_back("message received from thread " + std::to_string(i));
    for (int j = 0; j < 4; j++)
        expected.push_back("message sent to the " + std::to_string(j) + "-th thread");
    if (texts(server.out().lines()) != expected)
        r.problems.push_back("the server's lines are not four arrivals, then four releases");
    // Each line carries the moment it was written, so the clients' lines,
    // each in a stream of its own, can be compared in time.
    Clock::time_point last_before{};
    Clock::time_point first_after = Clock::time_point::max();
    for (std::size_t i = 0; i < clients.size(); i++) {
        const std::vector<Line> lines = clients[i]->out().lines();
        // The exact comparison also guarantees that there are two lines, which the indexing below
        // depends on.
        if (texts(lines) != std::vector<std::string>{before_barrier, after_barrier}) {
            r.problems.push_back("client " + std::to_string(i + 1) +
                                 " did not print its two lines");
            continue;
        }
        last_before = std::max(last_before, lines[0].at);
        first_after = std::min(first_after, lines[1].at);
    }
    // Skipped once a problem is known, since a client left out above would make the two extremes
    // incomplete.
    if (r.problems.empty() && first_after < last_before)
        r.problems.push_back("a client was past the barrier before the last one reached it");
}

// A lower bound on the items the buffer holds: a producer's k-th line comes
// after its (k-1)-th insert returned, a consumer's extract after its line.
int held_at_least(const std::vector<std::string>& lines)
{
    const auto p = std::count(lines.begin(), lines.end(), prod);
    const auto c = std::count(lines.begin(), lines.end(), cons);
    return static_cast<int>(p - 4 - c);
}

// Drives the conveyor through its keys: wait for a full buffer, stop, let it drain, start, quit.
// Each step waits for evidence in the output, and a step that fails is noted while the run goes on
// to the next key.
void run_conveyor(Record& r, Stage& stage, const std::string& path)
{
    r.lanes = {"producers", "consumers", "console", "keystrokes"};
    Process& p = stage.start({path}, {}, [](const std::string& text) {
        return Event{0, conveyor_who(text), conveyor_lane(text), ""};
    });
    auto lines = [&] { return texts(p.out().lines()); };

    // Producers sleeping after an insert make the bound fall short of the
    // items held by up to two: three means the buffer is full or nearly so.
    if (!stage.until([&] { return held_at_least(lines()) >= 3; }, after(20)))
        r.problems.push_back("the buffer never filled");
    stage.key("s");
    p.write("s");
    if (!stage.until([&] { return position(lines(), fermo) < lines().size(); }, after(3)))
        r.problems.push_back("no 'fermo command! ' after s");
    // Taken after the reply to s has been seen; the producers' late lines are counted from this
    // moment.
    const double stopped = stage.elapsed();
    // Drained: both consumers wait on an empty buffer, and nothing prints.
    // While items are left a consumer prints every two seconds.
    std::size_t seen = 0;
    // The quiet time restarts whenever the number of lines changes. If the last line is noticed at
    // 7.0 s, the wait ends just after 11.5 s; 4.5 seconds is more than two of a consumer's
    // intervals.
    double quiet_since = stage.elapsed();
    stage.until(
        [&] {
            const std::size_t n = p.out().lines().size();
            if (n != seen) {
                seen = n;
                quiet_since = stage.elapsed();
            }
            return stage.elapsed() - quiet_since > 4.5;
        },
        after(20));
    // Counts producer lines more than a second after the stop. Up to four are accepted, one for
    // each producer.
    int late_producers = 0;
    for (const Event& e : r.events)
        late_producers += e.who == "producer" && e.at > stopped + 1.0 ? 1 : 0;
    if (late_producers > 4)
        r.problems.push_back("producers went on after the stop");
    stage.key("b");
    p.write("b");
    if (!stage.until([&] { return position(lines(), start_done) < lines().size(); }, after(5)))
        r.problems.push_back("the start did not complete on a drained buffer");
    stage.pause(5);
    stage.key("q");
    p.write("q");
    stage.until([&] { return !p.running(); }, after(5));
    // After q the conveyor is expected to end with 255, not 0; any other status is a problem.
    expect_status(r, p, "conveyor", 255, 0);
    p.out().wait_closed(after(2));
    stage.pump(true);

    // The monitor's bound, at every point: (prod - 4) <= inserts <= 5 + cons.
    int produced = 0;
    int consumed = 0;
    for (const std::string& l : lines()) {
        produced += l == prod ? 1 : 0;
        consumed += l == cons ? 1 : 0;
        // Ten producer lines with no consumer line mean at least six inserts into five slots, so
        // 10 > 4 + 5 + 0 is reported. The loop stops there, as later lines would only repeat the
        // problem.
        if (produced > 4 + 5 + consumed) {
            r.problems.push_back("more items went in than the buffer holds");
            break;
        }
    }
}

// Works in one pass over the source, so the ampersands it writes are not escaped again. Quotes are
// escaped too, because svg() also puts the result inside a quoted attribute.
std::string escape(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // Control bytes are not allowed in XML text.
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t')
                out += c;
        }
    }
    return out;
}

std::string number(double v, int decimals)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

// The time is padded to eight characters, so 1.5 becomes two spaces and +1.500. A who longer than
// who_width is kept whole and pushes its text to the right.
std::string format_line(double at, std::string_view who, std::size_t who_width,
                        std::string_view text)
{
    char time[32];
    std::snprintf(time, sizeof time, "%8s", ("+" + number(at, 3)).c_str());
    std::string line = std::string(time) + " s  " + std::string(who);
    if (who.size() < who_width)
        line.append(who_width - who.size(), ' ');
    return line + "  " + std::string(text);
}

// The names returned here must match the lanes that run_conveyor() sets. Lines that are neither a
// producer's nor a consumer's go to the console.
std::string conveyor_lane(std::string_view text)
{
    if (text == prod)
        return "producers";
    if (text == cons)
        return "consumers";
    return "console";
}

std::string conveyor_who(std::string_view text)
{
    if (text == prod)
        return "producer";
    if (text == cons)
        return "consumer";
    return "console";
}

// Builds the whole document in memory and returns it. Events are matched to lanes by name, so one
// whose lane is not in record.lanes is left out.
std::string svg(const Record& record)
{
    constexpr double left = 110;
    constexpr double right = 180;  // room for the labels of the last marks
    constexpr double top = 50;
    constexpr double lane_height = 90;
    // Rounded up to whole seconds so that the axis ends on or after the last event, and at least 1
    // so that x() does not divide by zero.
    const double duration = std::max(1.0, std::ceil(record.duration));
    const double height = top + lane_height * static_cast<double>(record.lanes.size()) + 40;
    // At least 50 pixels a second: marks two seconds apart keep their labels
    // apart.
    const double plot = std::max(960.0, duration * 50);
    const double width = left + plot + right;
    // For a duration of 12 s the plot is 960 wide, as 12 * 50 is less, and a mark at 3 s lies at
    // 110 + 3 / 12 * 960 = 350.
    const auto x = [&](double t) { return left + t / duration * plot; };

    std::ostringstream s;
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << width << " " << height << "\" font-family=\"monospace\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"10\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" << escape(record.title)
      << "</text>\n";
    // The time axis, with a tick each second.
    const double axis = top + lane_height * static_cast<double>(record.lanes.size());
    s << "<g class=\"axis\" font-size=\"10\" fill=\"#555\">\n"
      << "<line x1=\"" << left << "\" y1=\"" << axis << "\" x2=\"" << width - right << "\" y2=\""
      << axis << "\" stroke=\"#555\"/>\n";
    // Ticks are spaced wider on long recordings: 12 s gives one each second, 20 s one every two,
    // 40 s one every five.
    const int step = duration > 30 ? 5 : (duration > 12 ? 2 : 1);
    for (int t = 0; t <= static_cast<int>(duration); t += step) {
        s << "<line x1=\"" << number(x(t), 1) << "\" y1=\"" << top << "\" x2=\"" << number(x(t), 1)
          << "\" y2=\"" << axis + 4 << "\" stroke=\"#eee\"/>\n"
          << "<text x=\"" << number(x(t), 1) << "\" y=\"" << axis + 16
          << "\" text-anchor=\"middle\">" << t << " s</text>\n";
    }
    s << "</g>\n";

    const char* const colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e"};
    for (std::size_t i = 0; i < record.lanes.size(); i++) {
        const std::string& lane = record.lanes[i];
        // The lane's line runs 14 above its lower edge: lane 0 spans 50 to 140 and has its base at
        // 126.
        const double base = top + lane_height * static_cast<double>(i) + lane_height - 14;
        const char* colour = colours[i % 5];
        s << "<g class=\"lane\" data-lane=\"" << escape(lane) << "\">\n"
          << "<text x=\"10\" y=\"" << base + 4 << "\" font-size=\"12\">" << escape(lane)
          << "</text>\n"
          << "<line x1=\"" << left << "\" y1=\"" << base << "\" x2=\"" << width - right
          << "\" y2=\"" << base << "\" stroke=\"#ccc\"/>\n";
        // Marks closer than a few pixels stack upwards, so that lines printed
        // at one moment stay apart.
        double last_x = -100;
        int stacked = 0;
        for (const Event& e : record.events) {
            if (e.lane != lane)
                continue;
            const double ex = x(e.at);
            // Closeness is measured from the previous mark, so a dense run keeps climbing, 11
            // pixels a step, up to five steps. In lane 0 the highest mark is at 126 - 55 = 71,
            // still within the lane; further ones share that height.
            stacked = ex - last_x < 5 ? std::min(stacked + 1, 5) : 0;
            last_x = ex;
            const double ey = base - 11.0 * stacked;
            s << "<g class=\"mark\"><title>" << number(e.at, 3) << " s  " << escape(e.who) << "  "
              << escape(e.text) << "</title>"
              << "<circle cx=\"" << number(ex, 1) << "\" cy=\"" << number(ey, 1)
              << "\" r=\"3.5\" fill=\"" << colour << "\"/>"
              << "<text x=\"" << number(ex + 6, 1) << "\" y=\"" << number(ey + 3, 1)
              << "\" font-size=\"9\">" << escape(e.text) << "</text></g>\n";
        }
        s << "</g>\n";
    }
    s << "</svg>\n";
    return s.str();
}

// Gives the names joined with "and" when both queues exist, ready for the message in
// run_barrier(), or nothing when neither does.
std::optional<std::string> queues_in_use()
{
    std::string used;
    for (const char* name : {server_queue, client_queue}) {
        if (queue_exists(name))
            used += (used.empty() ? "" : " and ") + std::string(name);
    }
    if (used.empty())
        return std::nullopt;
    return used;
}

// Built on the first call and kept until the program ends, so references to its entries stay
// valid. The names are the keys that run() compares, so renaming one here means changing it there.
const std::vector<Scenario>& scenarios()
{
    static const std::vector<Scenario> all = {
        {"baton", "baton: a one-way signal",
         "Thread A prints and waits on a semaphore; thread B sleeps a second, prints and posts "
         "it. Watch A's after-line: it can only come once B's before-line is out."},
        {"tandem", "tandem: a rendezvous of two threads",
         "Each thread posts the other's semaphore, then waits on its own. B arrives at once, A "
         "after a second, but neither goes on until B has slept two: both after-lines come "
         "together, after both before-lines."},
        {"barrier", "server and client: a barrier over two message queues",
         "The server waits for four arrival messages; four clients start 0.6 s apart and each "
         "waits for a release. Watch the staggered arrivals, then the four releases and every "
         "client passing at the same moment."},
        {"conveyor", "conveyor: a bounded buffer kept as a monitor",
         "Four producers fill a five-slot buffer twice as fast as two consumers empty it, so the "
         "producers soon wait. Then the tour presses s (stop): producers go quiet and the "
         "consumers drain the buffer. Then b (start) and, a little later, q (quit)."},
    };
    return all;
}

Record run(const Scenario& scenario, const Programs& programs, Queues queues, std::FILE* out,
           bool colour)
{
    Record r;
    r.name = scenario.name;
    r.title = scenario.title;
    std::fprintf(out, "\n%s== %s ==%s\n", colour ? "\033[1;36m" : "", scenario.title,
                 colour ? "\033[0m" : "");
    // The sentences, folded at 78 columns.
    std::istringstream words(scenario.about);
    std::string word;
    std::string line = " ";
    while (words >> word) {
        // The 1 is for the space before the word. Since a line starts as one space and each word
        // adds another before it, the folded text is indented by two.
        if (line.size() + word.size() + 1 > 78) {
            std::fprintf(out, "%s\n", line.c_str());
            line = " ";
        }
        line += " " + word;
    }
    std::fprintf(out, "%s\n\n", line.c_str());
    std::fflush(out);

    {
        Stage stage(out, r);
        const std::string name = scenario.name;
        if (name == "baton") {
            run_semaphores(r, stage, programs.baton, false);
        } else if (name == "tandem") {
            run_semaphores(r, stage, programs.tandem, true);
        } else if (name == "barrier") {
            run_barrier(r, stage, programs, queues, out);
        } else if (name == "conveyor") {
            run_conveyor(r, stage, programs.conveyor);
        }
    }
    for (const std::string& p : r.problems) {
        std::fprintf(out, "%s  PROBLEM: %s%s\n", colour ? "\033[1;31m" : "", p.c_str(),
                     colour ? "\033[0m" : "");
    }
    std::fflush(out);
    return r;
}

}  // namespace tour
