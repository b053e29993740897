// The programs' narration as the tests and the tour read it: the texts the
// programs print, and the guarantee each technique gives, checked on the
// lines a run printed. Each check returns what broke, or nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace narration {

// conveyor
inline constexpr std::string_view prompt = "Press 's' for fermo, 'b' for start, 'q' to exit";
inline constexpr std::string_view prod = "PROD: inserting!";
inline constexpr std::string_view cons = "CONS: extracting!";
inline constexpr std::string_view fermo = "fermo command! ";
inline constexpr std::string_view start_cmd = "Start command! ";
inline constexpr std::string_view start_done = "Start command completed! ";
inline constexpr int producers = 4;
inline constexpr int consumers = 2;
inline constexpr int capacity = 5;

// baton and tandem
inline constexpr std::string_view a_before = "Thread A: before synchronization";
inline constexpr std::string_view a_after = "Thread A: after synchronization";
inline constexpr std::string_view b_before = "Thread B: before synchronization";
inline constexpr std::string_view b_after = "Thread B: after synchronization";

// server and client
inline constexpr std::string_view client_before = "Before synchronizazion";
inline constexpr std::string_view client_after = "After synchronizazion";
inline constexpr int parties = 4;
std::string received(int i);  // "message received from thread 0"
std::string sent(int j);      // "message sent to the 0-th thread"
// The server's lines of a whole barrier: four arrivals, then four releases.
std::vector<std::string> server_lines(int received = parties, int sent = parties);

// What a check can find broken: a guarantee of a technique, or the run that
// was to show it. Each kind has a name of its own, by which a mistake of
// mistakes/mistakes.cmake says what its runs show (SHOWS), and its meaning
// in words; both are in narration.cpp's table, beside each other.
enum class Broken {
    run,
    status,
    still_running,
    said,
    torn_line,
    over_capacity,
    extract_from_empty,
    out_of_order,
    stop_ignored,
    start_before_drained,
    start_not_woken,
    start_on_running,
    producer_not_woken,
    consumer_not_woken,
    semaphore_lines,
    semaphore_order,
    server_lines,
    client_lines,
    barrier_passed_early,
};

// The name of a kind, as mistakes.cmake writes it: "over_capacity".
std::string_view name(Broken kind);
// What it means, in words: "more items went in than the buffer holds".
std::string_view meaning(Broken kind);
// The kind of that name, or nothing.
std::optional<Broken> broken_named(std::string_view name);

// What a check found: its kind, and in words, as the tour shows it.
struct Fault {
    Broken kind;
    std::string text;
};
using Problem = std::optional<Fault>;

// --- conveyor ---------------------------------------------------------------
// A producer's k-th "PROD" line comes after its (k-1)-th insert returned, and
// a consumer's extract after its "CONS" line, so counting lines bounds the
// items that have gone in and out at each point of the stream.

struct Counts {
    int prod = 0;
    int cons = 0;
};
// The producer and consumer lines among the first `end` lines.
Counts counts(const std::vector<std::string>& lines, std::size_t end);
// A lower bound on the items held after the first `end` lines: at least
// prod - 4 inserts have returned, at most cons extracts have begun.
int held_at_least(const std::vector<std::string>& lines, std::size_t end);
// Whether the lines so far show the buffer full, or nearly so, for a stop
// that is to leave items for the start to wait for: at least three held.
// Producers sleeping after an insert make the bound fall short of the items
// held by up to two, so three is as much as the lines can show of a full
// buffer.
bool full_enough_to_stop(const std::vector<std::string>& lines);
// The producer lines after the first `from`: woken by start's broadcast,
// each producer inserts, sleeps two seconds and prints again, so a start
// has resumed them all once there are `producers` of them.
int prod_after(const std::vector<std::string>& lines, std::size_t from);
// The monitor's bound, at every point: an insert returns only into a free
// slot, so prod - 4 <= inserts <= 5 + extracts <= 5 + cons.
Problem capacity_bound(const std::vector<std::string>& lines);
// A start on a stopped buffer returns only once the consumers have taken out
// every item that went in before the stop.
Problem drained_before_start(const std::vector<std::string>& lines);
// Every line whole and one of the program's own, the prompt first and once.
Problem whole_lines(const std::vector<std::string>& lines);

// --- baton and tandem ---------------------------------------------------------

enum class Signal {
    one_way,     // baton: A's after-line only once B's before-line is out
    rendezvous,  // tandem: neither after-line before both before-lines
};
// The four lines once each, in an order the technique allows. The lines of
// one process reach its stream in the order they were written.
Problem semaphore_order(Signal signal, const std::vector<std::string>& lines);

// --- server and client ----------------------------------------------------------

struct Stamped {
    std::chrono::steady_clock::time_point at;
    std::string text;
};
// The server's lines are four arrivals then four releases; each client
// printed its two lines; and no client's after-line was written before the
// last before-line. Each client's lines come from a stream of its own, so
// they are compared by the moment they were written.
Problem barrier_order(const std::vector<std::string>& server,
                      const std::vector<std::vector<Stamped>>& clients);

}  // namespace narration
