/*
 * Judges a run by the lines it printed, and maps each kind of fault to its name and meaning and
 * back. The conveyor checks count whole-line matches, with counts and held_at_least as the shared
 * arithmetic under full_enough_to_stop and drained_before_start. The semaphore and barrier checks
 * first make sure that the expected lines are there, then compare their order or their times. Each
 * check stops at the first fault it meets. Nothing is kept between calls, but the conveyor counts
 * pass over a line they do not recognise, so they are only as good as the lines whole_lines
 * accepts.
 */
#include "narration.h"

#include <algorithm>
#include <array>

namespace narration {

namespace {

struct Named {
    Broken kind;
    std::string_view name;
    std::string_view meaning;
};

// One row for each enumerator of Broken, with the size written out. A kind added to the enum needs
// a row and a larger size: a size larger than the rows given still compiles, and fills the rest
// with rows of kind run and an empty name.
constexpr std::array<Named, 19> names = {{
    {Broken::run, "run", "the run could not be played as the scenario plays it"},
    {Broken::status, "status", "a program ended with another status than its own"},
    {Broken::still_running, "still_running", "a program still ran at its deadline"},
    {Broken::said, "said", "a program said on standard error what went wrong"},
    {Broken::torn_line, "torn_line", "a line was torn, unknown or out of place"},
    {Broken::over_capacity, "over_capacity", "more items went in than the buffer holds"},
    {Broken::extract_from_empty, "extract_from_empty",
     "an extract took an item that was not there"},
    {Broken::out_of_order, "out_of_order", "an extract took another item than the oldest"},
    {Broken::stop_ignored, "stop_ignored", "a producer inserted into the stopped buffer"},
    {Broken::start_before_drained, "start_before_drained",
     "a start returned with items of the stop still held"},
    {Broken::start_not_woken, "start_not_woken",
     "a start still waited after the stopped buffer had drained"},
    {Broken::start_on_running, "start_on_running", "a start on a running buffer waited"},
    {Broken::producer_not_woken, "producer_not_woken",
     "a producer still waited with room in a running buffer"},
    {Broken::consumer_not_woken, "consumer_not_woken",
     "a consumer still waited with an item in the buffer"},
    {Broken::semaphore_lines, "semaphore_lines", "a line was missing, repeated or foreign"},
    {Broken::semaphore_order, "semaphore_order", "an after-line came before its signal"},
    {Broken::server_lines, "server_lines",
     "the server's lines were not four arrivals, then four releases"},
    {Broken::client_lines, "client_lines", "a client was missing, or without its two lines"},
    {Broken::barrier_passed_early, "barrier_passed_early",
     "a client passed before the last one arrived"},
}};

}  // namespace

// Scans the table for the first row of this kind. The view returned points at a string literal, so
// it stays valid for the whole program; a kind without a row gives an empty view.
std::string_view name(Broken kind)
{
    for (const Named& n : names) {
        if (n.kind == kind)
            return n.name;
    }
    return "";
}

std::string_view meaning(Broken kind)
{
    for (const Named& n : names) {
        if (n.kind == kind)
            return n.meaning;
    }
    return "";
}

// The match is exact, case included, so "Over_capacity" gives nothing. Names must stay unique in
// the table, since the first match wins.
std::optional<Broken> broken_named(std::string_view name)
{
    for (const Named& n : names) {
        if (n.name == name)
            return n.kind;
    }
    return std::nullopt;
}

std::string received(int i)
{
    return "message received from thread " + std::to_string(i);
}

std::string sent(int j)
{
    return "message sent to the " + std::to_string(j) + "-th thread";
}

// Numbers run from 0 in each half, so the defaults give threads 0 to 3 received, then 0 to 3 sent.
// barrier_order compares whole lines with this result, so a change of wording in received or sent
// changes what it accepts. Neither count may be negative, because both are cast to an unsigned
// size.
std::vector<std::string> server_lines(int received_count, int sent_count)
{
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(received_count) + static_cast<std::size_t>(sent_count));
    for (int i = 0; i < received_count; i++)
        lines.push_back(received(i));
    for (int j = 0; j < sent_count; j++)
        lines.push_back(sent(j));
    return lines;
}

// The line at index `end` itself is not counted, and an `end` past the last line counts them all.
Counts counts(const std::vector<std::string>& lines, std::size_t end)
{
    Counts c;
    for (std::size_t i = 0; i < end && i < lines.size(); i++) {
        c.prod += lines[i] == prod ? 1 : 0;
        c.cons += lines[i] == cons ? 1 : 0;
    }
    return c;
}

// Each producer may have printed one PROD line whose insert has not returned yet, hence the
// producers taken off. With 9 PROD and 2 CONS lines the bound is 9 - 4 - 2 = 3. Early in a run it
// is negative, -4 for no lines, which simply says nothing about the buffer.
int held_at_least(const std::vector<std::string>& lines, std::size_t end)
{
    const Counts c = counts(lines, end);
    return c.prod - producers - c.cons;
}

bool full_enough_to_stop(const std::vector<std::string>& lines)
{
    return held_at_least(lines, lines.size()) >= 3;
}

int prod_after(const std::vector<std::string>& lines, std::size_t from)
{
    // The clamp keeps the iterator within the vector, so a `from` past the end counts 0.
    const auto begin = lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size()));
    return static_cast<int>(std::count(begin, lines.end(), prod));
}

// Keeps running counts, so the bound is tested after every line and not just at the end, where
// later CONS lines could hide a breach. Without a CONS line, nine PROD lines are allowed (4 + 5)
// and the tenth is the fault.
Problem capacity_bound(const std::vector<std::string>& lines)
{
    Counts c;
    for (std::size_t i = 0; i < lines.size(); i++) {
        c.prod += lines[i] == prod ? 1 : 0;
        c.cons += lines[i] == cons ? 1 : 0;
        if (c.prod > producers + capacity + c.cons) {
            return Fault{Broken::over_capacity, "line " + std::to_string(i + 1) +
                                                    ": more items went in than the buffer holds (" +
                                                    std::to_string(c.prod) + " PROD lines, " +
                                                    std::to_string(c.cons) + " CONS lines)"};
        }
    }
    return std::nullopt;
}

// Compares the bound on items held at the stop with the CONS lines between the stop and the
// completed start. With 8 PROD and 1 CONS lines before the stop, 3 items are held: two CONS lines
// before the completion are a fault with 1 item left, three pass. A bound of zero or less cannot
// fail, and a completion with no stop in force is passed over.
Problem drained_before_start(const std::vector<std::string>& lines)
{
    std::optional<std::size_t> stopped;  // the line of the stop in force
    for (std::size_t i = 0; i < lines.size(); i++) {
        // A second stop before the start completes does not move the mark, so the items are still
        // counted from the first one.
        if (lines[i] == fermo && !stopped) {
            stopped = i;
        } else if (lines[i] == start_done && stopped) {
            const int held = held_at_least(lines, *stopped);
            const int taken_since = counts(lines, i).cons - counts(lines, *stopped).cons;
            if (taken_since < held) {
                return Fault{Broken::start_before_drained, "line " + std::to_string(i + 1) +
                                                               ": start completed with " +
                                                               std::to_string(held - taken_since) +
                                                               " item(s) of the stop still held"};
            }
            // The completed start ends this stop, so that the next fermo line sets a mark of its
            // own.
            stopped.reset();
        }
    }
    return std::nullopt;
}

Problem whole_lines(const std::vector<std::string>& lines)
{
    static constexpr std::array known = {prompt, prod, cons, fermo, start_cmd, start_done};
    // Must come before the call of front(), which is undefined on an empty vector.
    if (lines.empty())
        return Fault{Broken::torn_line, "no output at all"};
    if (lines.front() != prompt) {
        return Fault{Broken::torn_line,
                     "the first line is not the prompt: '" + lines.front() + "'"};
    }
    // The comparison is of whole strings, so the space at the end of the fermo and start texts
    // counts: a line that lost it is reported as unknown.
    for (std::size_t i = 0; i < lines.size(); i++) {
        if (std::find(known.begin(), known.end(), lines[i]) == known.end()) {
            return Fault{Broken::torn_line, "line " + std::to_string(i + 1) +
                                                " is torn or unknown: '" + lines[i] + "'"};
        }
        if (i > 0 && lines[i] == prompt) {
            return Fault{Broken::torn_line,
                         "line " + std::to_string(i + 1) + " repeats the prompt"};
        }
    }
    return std::nullopt;
}

namespace {

// Gives the index of the first match, or lines.size() when there is none. semaphore_order calls it
// only after finding each text exactly once, so there the index is real and unique.
std::size_t position(const std::vector<std::string>& lines, std::string_view text)
{
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), text) - lines.begin());
}

// Built by appending: `"'" + std::string(text)` inserts at the front of a
// temporary, where GCC 12 at -O3 sees an overlap of source and destination
// that cannot happen and warns (-Wrestrict).
std::string quoted(std::string_view text)
{
    std::string q;
    q.reserve(text.size() + 2);
    q += '\'';
    q += text;
    q += '\'';
    return q;
}

}  // namespace

// The counts come first because the order means something only when each line is there once. Once
// all four texts are found, a size other than four can only mean a foreign line.
Problem semaphore_order(Signal signal, const std::vector<std::string>& lines)
{
    for (const std::string_view l : {a_before, a_after, b_before, b_after}) {
        if (std::count(lines.begin(), lines.end(), l) != 1)
            return Fault{Broken::semaphore_lines, quoted(l) + " is not there exactly once"};
    }
    if (lines.size() != 4)
        return Fault{Broken::semaphore_lines, std::to_string(lines.size()) + " lines, not four"};
    // Each pair reads "first must come before then". The one-way signal has one pair, so A's
    // before-line and B's after-line may fall anywhere. The rendezvous pairs both before-lines
    // with both after-lines: B before, A before, A after, B after passes, while A before, A after,
    // B before, B after breaks the second pair.
    std::vector<std::pair<std::string_view, std::string_view>> order = {{b_before, a_after}};
    if (signal == Signal::rendezvous) {
        order = {
            {a_before, a_after}, {b_before, a_after}, {a_before, b_after}, {b_before, b_after}};
    }
    for (const auto& [first, then] : order) {
        if (position(lines, then) < position(lines, first))
            return Fault{Broken::semaphore_order, quoted(then) + " came before " + quoted(first)};
    }
    return std::nullopt;
}

// Checks the shape of the output first, so that the time comparison can index two lines for each
// client. The order of the clients in the vector does not matter, except for the number in the
// message.
Problem barrier_order(const std::vector<std::string>& server,
                      const std::vector<std::vector<Stamped>>& clients)
{
    if (server != server_lines()) {
        return Fault{Broken::server_lines,
                     "the server's lines are not four arrivals, then four releases"};
    }
    if (clients.size() != parties)
        return Fault{Broken::client_lines, std::to_string(clients.size()) + " clients, not four"};
    std::chrono::steady_clock::time_point last_before{};
    // Starts at the largest time point so that the first client's stamp replaces it.
    auto first_after = std::chrono::steady_clock::time_point::max();
    for (std::size_t i = 0; i < clients.size(); i++) {
        const std::vector<Stamped>& c = clients[i];
        if (c.size() != 2 || c[0].text != client_before || c[1].text != client_after) {
            return Fault{Broken::client_lines,
                         "client " + std::to_string(i + 1) + " did not print its two lines"};
        }
        last_before = std::max(last_before, c[0].at);
        first_after = std::min(first_after, c[1].at);
    }
    // Comparing the two extremes covers every pair of clients. If the last before-line is at 40
    // ms, an after-line at 35 ms is a fault and one at 41 ms is not; equal stamps pass, as they
    // show no order.
    if (first_after < last_before) {
        return Fault{Broken::barrier_passed_early,
                     "a client was past the barrier before the last one reached it"};
    }
    return std::nullopt;
}

}  // namespace narration
