// Traced runs: records a program with uftrace (and, where perf may, the
// kernel's wake-ups beside it), reads the recording back as threads and
// their calls, and finds in them every wait a thread made (in which call, on
// which object) and what the recording decides about its end: the call that
// ended it, or every call that could have. Several recordings, one per
// process, merge on one clock into one trace-event JSON file that Perfetto
// and chrome://tracing open.
//
// The programs must be built with -finstrument-functions (the trace preset)
// so that uftrace sees their own functions; their library calls it sees
// through the PLT, with the arguments named in record_command.
#pragma once

#include "trace_buffers.h"

#include "process_runner.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trace {

// uftrace stamps its records with CLOCK_MONOTONIC, the clock of
// std::chrono::steady_clock: trace times and the runner's line stamps compare
// as they are.
using Clock = std::chrono::steady_clock;

// Where the uftrace program is, found on PATH, or nothing.
std::optional<std::string> uftrace_path();
// Nothing when uftrace is there; otherwise what is missing and how to
// install it, as one line for the user.
std::optional<std::string> missing();

// Where the kernel's record can be had: nothing when perf (Debian's
// linux-perf) can record the scheduler's wake-ups of a program here;
// otherwise why not, as one line. Asked once, then remembered.
std::optional<std::string> kernel_missing();

// The command that runs argv under uftrace and records it into the data
// directory dir (uftrace makes it, and renames an old one to dir.old);
// uftrace's own messages go to dir + ".log", never to the program's
// streams. Where the kernel's record can be had (kernel_missing), perf
// records the wake-ups of the same run beside it, on the same clock, into
// dir + ".perf". The recorders run below trace_guard, which kills what
// they leave running when its caller dies, even by SIGKILL, through
// uftrace's own forks; a caller that kills the run itself starts it with
// runner::Options::own_group set: killing uftrace alone leaves the program
// running.
std::vector<std::string> record_command(const std::string& dir,
                                        const std::vector<std::string>& argv,
                                        bool kernel = !kernel_missing());

// Holds the folder dir for recordings of this process until it ends (a
// lock that its death lets go of, however it dies): a second run that would
// record into the same folder, and mix its programs' data with this one's,
// is refused. Nothing once held; otherwise why not, as one line.
std::optional<std::string> hold_folder(const std::string& dir);

// How the recorded program ended, from `uftrace info`: uftrace itself ends
// with its own status (1 for a program's 255). Nothing if the recording
// says nothing of it (the recording was cut off).
std::optional<runner::Status> program_status(const std::string& dir);

// One call a thread made, as uftrace recorded it.
struct Call {
    std::string name;  // "sem_wait", "CircularArray::insert", "_GLOBAL__N_1::producer"
    Clock::time_point begin;
    Clock::time_point end;  // the recording's end if the call never returned
    // false: still running when the recording stopped. The call that was
    // last of its thread then is missing altogether (uftrace writes an entry
    // with the thread's next record): a thread blocked when the program ends
    // shows the function it blocked in, unfinished, but not the wait itself,
    // unless something made it record once more (the mistakes' programs of
    // the traced build, asked by the guard before the recorder is stopped).
    bool ended = true;
    int depth = 0;                  // 0 for the thread's outermost function
    std::vector<std::string> args;  // "0x00005601c8cfb188", "/server.mq", "5566dbbb20a0 (&sa)"
    std::string retval;             // as recorded, or empty
    std::string caller;             // the function it was called from, or empty
};

struct Thread {
    int pid = 0;
    int tid = 0;
    Clock::time_point created;  // when uftrace saw it start
    Clock::time_point last;     // its last record, or created if it has none
    std::string process;        // the process's name, as the caller gave it
    std::string name;           // "producer 2", "console", "A", "client 3"
    std::string routine;        // its outermost function: "producer", "thread_a", "main"
    std::vector<Call> calls;    // in the order they began
};

// A wake-up the kernel recorded: thread waker made thread woken runnable.
struct Wakeup {
    Clock::time_point at;
    int waker = 0;
    int woken = 0;
};

// One process's recording.
struct Recording {
    std::string process;  // "server", "client 3", "conveyor"
    std::string program;  // the executable's file name
    int pid = 0;
    std::vector<Thread> threads;  // the main thread first, the others as they were created
    // The last record of any of its threads: the recording's end, to which a
    // call still running then is drawn.
    Clock::time_point end;
    // The wake-ups its threads made, from the kernel's record beside it
    // (dir + ".perf"), or none.
    std::vector<Wakeup> wakeups;
    // The program's names of its objects, by run-time address, from its
    // debug information (object_names.h): those at fixed addresses, and
    // those a condition wait relates. A semaphore, condition variable or
    // mutex at one of them takes its name ("canInsert", "mutex", "lock"),
    // any other its address ("condition variable 0x00005601c8cfb188").
    std::map<std::uint64_t, std::string> objects;
};

// Names of threads by their start routine ("main" for the main thread), for
// the threads whose routine does not say what they are to a reader:
// {{"main", "console"}}. A routine's name takes the routine's place in the
// numbered names ({{"producer", "maker"}}: "maker 1", "maker 2"); the main
// thread's is its name.
using ThreadNames = std::map<std::string, std::string>;

// Reads the recording in dir (through `uftrace dump`) as the process called
// process. Threads are named from their start routine in the order they
// were created ("producer 1" ... "producer 4", "consumer 1", "A", "B"), or
// by the name threads gives the routine; a main thread takes the process's
// name unless threads names "main". The objects are named from the
// recorded executable, if it is still the one recorded. Throws
// std::runtime_error if the recording cannot be read or holds no function
// of the program's own (a program built without the instrumentation).
Recording load(const std::string& dir, const std::string& process, const ThreadNames& threads = {});

// The same from the text of `uftrace dump` and of the recording's task.txt,
// with no object named.
Recording parse(std::string_view dump, std::string_view tasks, const std::string& process,
                const ThreadNames& threads = {});

// A call by another thread (on a queue, maybe of another process) that could
// have ended a wait: a post, signal, broadcast or send on the wait's object, a
// receive that made room for a blocked send, an unlock of a contended
// mutex, the end of a joined thread.
struct Release {
    int pid = 0;
    int tid = 0;
    std::string process;
    std::string thread;
    std::string call;         // "sem_post", "pthread_cond_signal", "mq_send", ..., "thread end"
    std::string in;           // the function it was made in: "extract", "thread_b", "body"
    Clock::time_point at;     // when the call began (a thread's end: its last record)
    Clock::time_point until;  // when it ended
};

// What the recording decides about the end of a wait.
enum class Claim {
    none,        // nothing in the recording ended it: a key, a wait still going at the end
    only,        // one call during the wait could have ended it: that is the release
    queue_rule,  // a queue hands each message to the receiver that blocked first
                 // (of equal priority): the release is the send the rule gives it
    one_of,      // several calls could have: the candidates, and no release
    passed,      // it did not block
    kernel,      // the kernel's record: the last wake-up of the sleep came from inside
                 // this call
};

// A thread blocked in one call. Sleeps are not waits.
struct Wait {
    int pid = 0;
    int tid = 0;
    std::string process;
    std::string thread;
    std::string call;    // "sem_wait", "pthread_cond_wait", "mq_receive", "mq_send", "puts",
                         // "pthread_mutex_lock", "pthread_join", "getchar" (a read of a
                         // key), or empty for a call uftrace had not written at the end
    std::string in;      // the function it waited in: "insert", "start", "thread_a", "synch"
    std::string object;  // "canInsert", "drained", "sa", "/client.mq", "mutex", "standard input",
                         // "the standard output lock", "mutex 0x00005601c8cfb100"
    std::string label;   // "insert waits on canInsert", "A waits on sa",
                         // "client 2 waits on /client.mq", "console waits for a key",
                         // "insert re-acquires mutex after canInsert"
    Clock::time_point begin;
    Clock::time_point end;  // the recording's end for a wait still going then
    bool ended = true;      // false: still waiting when the recording stopped
    Claim claim = Claim::none;
    // Every call that could have ended it, in the order they began; more
    // than one when the recording does not decide between them.
    std::vector<Release> candidates;
    // What ended it, only when the recording decides it (Claim::only,
    // Claim::queue_rule).
    std::optional<Release> release;
    // The wait did not block: the token it took (a post, a message) was
    // there before it began. earlier is the call that left it, when the
    // recording decides which one did.
    bool passed = false;
    std::optional<Release> earlier;
    // The re-acquisition of the mutex after a condition wait, a wait of
    // its own inside the same call: begins at the first call that could
    // have woken the thread.
    bool reacquire = false;
};

// What a claim says, as the trace-event file puts it.
std::string claim_name(Claim c);

// A call shorter than this did not sleep: a lock, a wait or a join that
// blocks goes to sleep in the kernel and is woken by another thread, which
// takes longer than a call that finds its way free, or that the kernel
// turns back at once because the lock changed while it went in. Measured
// against the kernel's scheduler events under uftrace: locks that did not
// sleep took up to 7.2 us, the shortest that slept 12.6 us.
constexpr std::chrono::microseconds sleep_floor{10};
// The same for a send, which takes longer without sleeping: it wakes the
// receiver it hands its message to (up to 46 us measured).
constexpr std::chrono::microseconds send_floor{100};

// Every wait in the recordings of one scenario, in the order they ended,
// each with what the recording decides about its end. Where the recordings
// hold the kernel's wake-ups, a wait whose last wake-up came from inside one
// of its candidates' calls names that one, as Claim::kernel, whatever the
// rules below say. A call is a wait by
// a table from its name to its kind, and each kind has its own rule:
// - a semaphore: every post by another thread during the wait could have
//   ended it; a wait shorter than sleep_floor did not block, it took a
//   token already there.
// - a queue: its messages go, highest priority first, to the receivers in
//   the order they blocked; a receive that began after its message was
//   sent passed at once. A receive takes a message of its own stretch of
//   the queue (between moments when as many sends had begun as receives
//   had returned). Receivers that entered within 20 ms of each other (a
//   preempted thread sleeps in the kernel later than it entered), or whose
//   sends overlapped, may have changed places: each has the sends of the
//   others in its stretch that began before it returned as candidates. A
//   send is a wait only when it found messages waiting (the queue may have
//   been full) and slept (send_floor) while another thread received from
//   the queue.
// - a condition variable: every signal or broadcast by another thread
//   during the wait could have woken it; an unlock of its mutex by another
//   thread after the first of them is a re-acquisition, a wait of its own,
//   if there was time for a sleep in between (sleep_floor).
// - a mutex: a lock is a wait only if it slept (sleep_floor) and another
//   thread unlocked the mutex during it; each such unlock is a candidate.
// - pthread_join: every thread of the process that ended during it; a join
//   during which none ended is no wait (the thread had returned before).
// - the standard output lock: a puts whose thread the kernel's record has
//   woken, inside it, by another thread inside a puts of its own waited
//   for the stream's lock, up to that wake-up; without the kernel's record
//   none is claimed.
// - a thread that had not returned from a call when the recording ended is
//   still waiting in it; if the call is one uftrace had not yet written (it
//   writes an entry with the thread's next record), the wait is of the
//   innermost function that was written, with an empty call.
std::vector<Wait> waits(const std::vector<Recording>& recordings);

// Whether a call is a sleep: nanosleep, clock_nanosleep (under
// std::this_thread::sleep_for and sleep), sleep, usleep. A sleep is no
// wait: no other thread ends it.
bool is_sleep(std::string_view call);

// A thread asleep in one such call, which the picture draws as a bar of its
// own kind, so that a lane is not empty while its thread lives.
struct Sleep {
    std::string process;
    std::string thread;
    std::string call;  // "nanosleep"
    Clock::time_point begin;
    Clock::time_point end;  // the recording's end for a sleep still going then
    bool ended = true;
};

// Every sleep in the recordings, thread by thread, in the order they began.
// A thread asleep when the recording ended shows only if uftrace had
// written the call's entry.
std::vector<Sleep> sleeps(const std::vector<Recording>& recordings);

// The thread that wrote each line a process printed to its standard output,
// in the order the lines were written: the lines leave one write each from
// the calls that print them (puts, printf), and two threads' calls that
// overlap write in the order they take the stream's lock, which is the
// order they return in unless a thread is held up between its write and
// its return. The k-th line is the k-th such call's.
struct Written {
    const Thread* thread;
    const Call* call;
};
std::vector<Written> writers(const Recording& r);

// The writer of each of lines, the process's standard output in the order
// it arrived: the writes in the order above, each line taken by the first
// write not yet taken that printed its text (uftrace records what puts
// printed) or whose text is not recorded. Two lines of different texts
// written at once then never change places, whatever order the calls
// returned in; of lines of one text, the order of returns decides. Nothing
// for a line that no write is left for.
std::vector<const Thread*> line_writers(const Recording& r, const std::vector<std::string>& lines);

// One trace-event JSON document with every recording on the common clock:
// process_name and thread_name metadata for every process and thread, each
// call as a complete event, a wait's named by its label with its object
// and release in its arguments, and a flow (an arrow) from each release to
// the wait it ended.
std::string chrome_json(const std::vector<Recording>& recordings, const std::vector<Wait>& waits);

// Trace-event time stamps: microseconds of CLOCK_MONOTONIC.
double micros(Clock::time_point t);

}  // namespace trace
