// Traced runs: the matching of waits to releases on small hand-made
// recordings, then the five programs recorded by uftrace, whose traces must
// hold every wait, each where and when the narration says, each ended by the
// call that really released it, on the clock the narration is stamped with.
#include "chrome_json.h"
#include "claims.h"
#include "narration.h"
#include "object_names.h"
#include "picture.h"
#include "private_ipc.h"
#include "private_ipc_test.h"
#include "process_runner.h"
#include "read.h"
#include "record.h"
#include "trace_buffers.h"
#include "values.h"
#include "waits.h"

#include <fcntl.h>
#include <link.h>
#include <mqueue.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runner::after;
using runner::exited;
using runner::Process;
using trace::Call;
using trace::Claim;
using trace::Clock;
using trace::Recording;
using trace::Thread;
using trace::Wait;

// ---- hand-made recordings --------------------------------------------------

Clock::time_point at(double s)
{
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)));
}

Call call(const std::string& name, double begin, double end, const std::string& caller,
          std::vector<std::string> args = {})
{
    Call c;
    c.name = name;
    c.begin = at(begin);
    c.end = at(end);
    c.depth = 1;
    c.caller = caller;
    c.args = std::move(args);
    return c;
}

Thread thread(int pid, int tid, const std::string& name, std::vector<Call> calls)
{
    Thread t;
    t.pid = pid;
    t.tid = tid;
    t.process = "p" + std::to_string(pid);
    t.name = name;
    t.calls = std::move(calls);
    return t;
}

// A recording of a program whose debug information names the monitor's
// objects at 0x100 and 0x128.
Recording recording(int pid, std::vector<Thread> threads)
{
    Recording r;
    r.process = "p" + std::to_string(pid);
    r.pid = pid;
    r.threads = std::move(threads);
    r.objects = {{0x100, "mutex"}, {0x128, "canInsert"}};
    return r;
}

const Wait* find(const std::vector<Wait>& waits, const std::string& label)
{
    const auto w =
        std::find_if(waits.begin(), waits.end(), [&](const Wait& x) { return x.label == label; });
    return w != waits.end() ? &*w : nullptr;
}

std::vector<std::string> names(const Recording& r)
{
    std::vector<std::string> n;
    for (const Thread& t : r.threads)
        n.push_back(t.name);
    return n;
}

const std::string sa = "40a0 (&_GLOBAL__N_1::sa)";
const std::string sb = "40c0 (&_GLOBAL__N_1::sb)";

TEST(Matching, APostDuringAWaitReleasesItAndAPostBeforeItLetsItPass)
{
    // tandem: A posts sb at 1 s and waits on sa; B posts sa at 2 s and
    // passes its wait on sb, in microseconds.
    const std::vector<Wait> w = trace::waits(
        {recording(1, {thread(1, 2, "A",
                              {call("sem_post", 1.0, 1.0001, "thread_a", {sb}),
                               call("sem_wait", 1.0002, 2.0003, "thread_a", {sa})}),
                       thread(1, 3, "B",
                              {call("sem_post", 2.0, 2.0001, "thread_b", {sa}),
                               call("sem_wait", 2.0002, 2.000202, "thread_b", {sb})})})});
    ASSERT_EQ(w.size(), 2U);
    const Wait* a = find(w, "A waits on sa");
    const Wait* b = find(w, "B waits on sb");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->release.has_value());
    EXPECT_EQ(a->claim, Claim::only);
    EXPECT_FALSE(a->passed);
    EXPECT_EQ(a->release->thread, "B");
    EXPECT_EQ(a->release->call, "sem_post");
    EXPECT_EQ(a->release->in, "thread_b");
    EXPECT_EQ(a->release->at, at(2.0));
    EXPECT_TRUE(b->passed);
    EXPECT_EQ(b->claim, Claim::passed);
    EXPECT_FALSE(b->release.has_value());
    ASSERT_TRUE(b->earlier.has_value());
    EXPECT_EQ(b->earlier->at, at(1.0));
}

TEST(Matching, TwoPostsDuringTwoWaitsAreCandidatesOfBothAndNameNeither)
{
    // Two waiters blocked on one semaphore; two posters post within
    // microseconds of each other: either post may have woken either
    // waiter. A later post during one wait only names its poster.
    const std::vector<Wait> w = trace::waits({recording(
        1, {thread(1, 2, "waiter 1",
                   {call("sem_wait", 1.0, 3.0002, "waiter", {sa}),
                    call("sem_wait", 3.001, 4.0001, "waiter", {sa})}),
            thread(1, 3, "waiter 2", {call("sem_wait", 1.5, 3.0003, "waiter", {sa})}),
            thread(1, 4, "releaser 1",
                   {call("sem_post", 3.0, 3.00001, "releaser", {sa}),
                    call("sem_post", 4.0, 4.00001, "releaser", {sa})}),
            thread(1, 5, "releaser 2", {call("sem_post", 3.00002, 3.00003, "releaser", {sa})})})});
    ASSERT_EQ(w.size(), 3U);
    for (std::size_t k = 0; k < 2; k++) {
        EXPECT_EQ(w[k].claim, Claim::one_of) << w[k].thread;
        EXPECT_FALSE(w[k].release.has_value()) << w[k].thread;
        ASSERT_EQ(w[k].candidates.size(), 2U) << w[k].thread;
        EXPECT_EQ(w[k].candidates[0].thread, "releaser 1");
        EXPECT_EQ(w[k].candidates[1].thread, "releaser 2");
    }
    EXPECT_EQ(w[2].claim, Claim::only);
    ASSERT_TRUE(w[2].release.has_value());
    EXPECT_EQ(w[2].release->at, at(4.0));
}

// Four clients, each its own process, block on /client.mq one after the
// other; the server's four sends go one to each, the first to the client
// that blocked first, whatever order their receives return in.
std::vector<Recording> barrier(const std::vector<double>& blocked, const std::vector<double>& ends)
{
    std::vector<Recording> r = {
        recording(10, {thread(10, 10, "server",
                              {call("mq_open", 0, 0.001, "body", {"/client.mq"}),
                               call("mq_send", 5.00, 5.01, "body", {"0x6", "0x0"}),
                               call("mq_send", 5.02, 5.03, "body", {"0x6", "0x0"}),
                               call("mq_send", 5.04, 5.05, "body", {"0x6", "0x0"}),
                               call("mq_send", 5.06, 5.07, "body", {"0x6", "0x0"})})})};
    r[0].threads[0].calls[0].retval = "0x0000000000000006";
    for (std::size_t i = 0; i < blocked.size(); i++) {
        const int pid = 20 + static_cast<int>(i);
        Recording c =
            recording(pid, {thread(pid, pid, "client " + std::to_string(i + 1),
                                   {call("mq_open", 1, 1.001, "init", {"/client.mq"}),
                                    call("mq_receive", blocked[i], ends[i], "synch", {"0x3"})})});
        c.threads[0].calls[0].retval = "3";
        r.push_back(c);
    }
    return r;
}

TEST(Matching, QueueSendsGoToTheReceiversInTheOrderTheyBlocked)
{
    // The receives return in the order 2, 4, 3, 1.
    const std::vector<Wait> w = trace::waits(barrier({2, 3, 4, 4.5}, {5.09, 5.035, 5.08, 5.065}));
    ASSERT_EQ(w.size(), 4U);  // no send blocked
    const std::vector<std::string> order = {"client 2", "client 4", "client 3", "client 1"};
    for (std::size_t k = 0; k < 4; k++) {
        const Wait& x = w[k];
        EXPECT_EQ(x.thread, order[k]);
        EXPECT_EQ(x.object, "/client.mq");
        EXPECT_EQ(x.label, order[k] + " waits on /client.mq");
        EXPECT_EQ(x.claim, Claim::queue_rule) << x.thread;
        ASSERT_TRUE(x.release.has_value()) << x.thread;
        EXPECT_EQ(x.release->process, "p10");
        // client n blocked n-th and takes send n.
        const int n = std::stoi(x.thread.substr(7));
        EXPECT_EQ(x.release->at, at(5.00 + 0.02 * (n - 1))) << x.thread;
    }
}

TEST(Matching, QueueReceiversThatEnteredWithinMillisecondsHaveBothSendsAsCandidates)
{
    // Clients 2 and 3 entered 5 ms apart: a preempted thread may sleep in
    // the kernel later than it entered, and they may have blocked in either
    // order. Both returned after sends 2 and 3 had begun.
    const std::vector<Wait> w =
        trace::waits(barrier({2, 3, 3.005, 4.5}, {5.011, 5.045, 5.048, 5.071}));
    ASSERT_EQ(w.size(), 4U);
    EXPECT_EQ(w[0].claim, Claim::queue_rule);
    EXPECT_EQ(w[3].claim, Claim::queue_rule);
    for (std::size_t k = 1; k < 3; k++) {
        EXPECT_EQ(w[k].claim, Claim::one_of) << w[k].thread;
        EXPECT_FALSE(w[k].release.has_value());
        ASSERT_EQ(w[k].candidates.size(), 2U);
        EXPECT_EQ(w[k].candidates[0].at, at(5.02));
        EXPECT_EQ(w[k].candidates[1].at, at(5.04));
    }
}

TEST(Matching, AQueueReceiveThatReturnedBeforeTheNextSendBeganTookTheOneBefore)
{
    // Client 1 entered 30 ms before client 2 but slept later (preempted):
    // client 2 returned before the second send began, so it took the first,
    // whatever order the receivers entered in; client 1 took the second.
    const std::vector<Wait> w = trace::waits(barrier({2, 2.03}, {5.031, 5.011}));
    ASSERT_EQ(w.size(), 2U);
    for (const Wait& x : w) {
        EXPECT_EQ(x.claim, Claim::queue_rule) << x.thread;
        ASSERT_TRUE(x.release.has_value()) << x.thread;
        EXPECT_EQ(x.release->at, at(x.thread == "client 2" ? 5.00 : 5.02)) << x.thread;
    }
}

TEST(Matching, EverySignalOrBroadcastDuringACondWaitIsACandidate)
{
    const std::string can_insert = "0x0000000000000128";
    const std::vector<Wait> w = trace::waits({recording(
        1,
        {thread(1, 2, "producer 1",
                {call("pthread_cond_wait", 1.0, 3.0001, "CircularArray::insert",
                      {can_insert, "0x100"})}),
         thread(1, 3, "producer 2",
                {call("pthread_cond_wait", 2.0, 5.0001, "CircularArray::insert",
                      {can_insert, "0x100"})}),
         thread(1, 4, "producer 3",
                {call("pthread_cond_wait", 4.0, 5.0002, "CircularArray::insert",
                      {can_insert, "0x100"})}),
         // A signal before any wait wakes nobody; the one at 3 s may have
         // woken producer 1 or 2; the broadcast wakes every waiter.
         thread(1, 5, "consumer 1",
                {call("pthread_cond_signal", 0.5, 0.5001, "CircularArray::extract", {can_insert}),
                 call("pthread_cond_signal", 3.0, 3.00005, "CircularArray::extract",
                      {can_insert})}),
         thread(1, 1, "console",
                {call("pthread_cond_broadcast", 5.0, 5.00005, "CircularArray::start",
                      {can_insert})})})});
    // Producer 3's wait releases the mutex as it begins, at 4 s: producer
    // 2, woken no earlier than 3 s, may have waited for it to take the
    // mutex back.
    ASSERT_EQ(w.size(), 4U);
    const Wait* again = find(w, "insert re-acquires mutex after canInsert");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->thread, "producer 2");
    ASSERT_EQ(again->candidates.size(), 1U);
    EXPECT_EQ(again->candidates[0].thread, "producer 3");
    EXPECT_EQ(again->candidates[0].call, "pthread_cond_wait");
    EXPECT_EQ(again->candidates[0].at, at(4.0));
    std::vector<Wait> waits;
    std::copy_if(w.begin(), w.end(), std::back_inserter(waits),
                 [](const Wait& x) { return !x.reacquire; });
    ASSERT_EQ(waits.size(), 3U);
    for (const Wait& x : waits)
        EXPECT_EQ(x.label, "insert waits on canInsert");
    EXPECT_EQ(waits[0].thread, "producer 1");
    EXPECT_EQ(waits[0].claim, Claim::only);
    ASSERT_TRUE(waits[0].release.has_value());
    EXPECT_EQ(waits[0].release->at, at(3.0));
    EXPECT_EQ(waits[1].thread, "producer 2");
    EXPECT_EQ(waits[1].claim, Claim::one_of);
    EXPECT_FALSE(waits[1].release.has_value());
    EXPECT_EQ(waits[1].candidates.size(), 2U);
    EXPECT_EQ(waits[2].thread, "producer 3");
    ASSERT_TRUE(waits[2].release.has_value());
    EXPECT_EQ(waits[2].release->call, "pthread_cond_broadcast");
    EXPECT_EQ(waits[2].release->in, "start");
}

TEST(Matching, TheMutexTakenBackAfterAConditionWaitIsAWaitOfItsOwn)
{
    // The consumer signals at 3 s with the mutex held and unlocks it 0.5 ms
    // later: the woken producer waits that long for the mutex.
    const std::string cv = "0x0000000000000128";
    const std::vector<Wait> w = trace::waits({recording(
        1,
        {thread(1, 2, "producer 1",
                {call("pthread_cond_wait", 1.0, 3.0006, "CircularArray::insert", {cv, "0x100"})}),
         thread(1, 5, "consumer 1",
                {call("pthread_mutex_lock", 2.9999, 2.99991, "CircularArray::extract", {"0x100"}),
                 call("pthread_cond_signal", 3.0, 3.00001, "CircularArray::extract", {cv}),
                 call("pthread_mutex_unlock", 3.0005, 3.00051, "CircularArray::extract",
                      {"0x100"})})})});
    ASSERT_EQ(w.size(), 2U);
    const Wait* woken = find(w, "insert waits on canInsert");
    const Wait* again = find(w, "insert re-acquires mutex after canInsert");
    ASSERT_TRUE(woken && again);
    ASSERT_TRUE(woken->release.has_value());
    EXPECT_EQ(woken->release->call, "pthread_cond_signal");
    EXPECT_TRUE(again->reacquire);
    EXPECT_EQ(again->begin, at(3.0));
    EXPECT_EQ(again->end, at(3.0006));
    // Whether the producer was awake before the unlock, and slept on the
    // mutex until it, only the kernel's record tells: the unlock is a
    // candidate, not a release.
    EXPECT_FALSE(again->release.has_value());
    EXPECT_EQ(again->claim, Claim::one_of);
    ASSERT_EQ(again->candidates.size(), 1U);
    EXPECT_EQ(again->candidates[0].call, "pthread_mutex_unlock");
    EXPECT_EQ(again->candidates[0].at, at(3.0005));
}

TEST(Matching, ALockIsAWaitOnlyWhenItSleptWhileAnotherThreadUnlocked)
{
    const std::vector<Wait> w = trace::waits({recording(
        1,
        {thread(1, 2, "producer 1",
                {call("pthread_mutex_lock", 1.0, 1.00001, "CircularArray::insert", {"0x100"}),
                 call("pthread_mutex_unlock", 1.001, 1.00101, "CircularArray::insert", {"0x100"}),
                 call("pthread_mutex_lock", 2.0, 2.000001, "CircularArray::insert", {"0x100"}),
                 call("pthread_mutex_unlock", 2.000003, 2.000004, "CircularArray::insert",
                      {"0x100"})}),
         thread(1, 3, "consumer 1",
                {call("pthread_mutex_lock", 1.0005, 1.00102, "CircularArray::extract", {"0x100"}),
                 // Contended, but turned back in 4 us: it never slept.
                 call("pthread_mutex_lock", 2.000002, 2.000006, "CircularArray::extract",
                      {"0x100"})})})});
    ASSERT_EQ(w.size(), 1U);
    EXPECT_EQ(w[0].label, "extract waits on mutex");
    ASSERT_TRUE(w[0].release.has_value());
    EXPECT_EQ(w[0].release->call, "pthread_mutex_unlock");
    EXPECT_EQ(w[0].release->thread, "producer 1");
}

TEST(Matching, AJoinWaitsForTheEndOfAThread)
{
    Recording r = recording(
        1, {thread(1, 1, "baton", {call("pthread_join", 1.0, 2.0001, "main", {"0x7f00"})}),
            thread(1, 2, "A", {call("thread_a", 0.5, 2.0, "", {})})});
    r.threads[1].calls[0].depth = 0;
    r.threads[1].last = at(2.0);
    const std::vector<Wait> w = trace::waits({r});
    ASSERT_EQ(w.size(), 1U);
    EXPECT_EQ(w[0].call, "pthread_join");
    ASSERT_TRUE(w[0].release.has_value());
    EXPECT_EQ(w[0].release->thread, "A");
    EXPECT_EQ(w[0].release->at, at(2.0));
}

// Three waiters of a broadcast: waiter 1 locks the mutex while waiter 2
// still holds it after its wake-up, and waiter 3, back from its own round,
// releases it by beginning its next condition wait. Both releases are
// candidates, and none is named; with the kernel's record, the one whose
// thread woke the lock's sleep is, whatever call it was in.
TEST(Matching, ALocksCandidatesAreEveryReleaseOfItsMutexConditionWaitsToo)
{
    const std::string go = "0x0000000000000128";
    Recording r = recording(
        1,
        {thread(1, 2, "waiter 1", {call("pthread_mutex_lock", 1.0, 1.0100, "waiter", {"0x100"})}),
         thread(1, 3, "waiter 2",
                {call("pthread_mutex_unlock", 1.0090, 1.0091, "waiter", {"0x100"})}),
         thread(1, 4, "waiter 3",
                {call("pthread_cond_wait", 1.0020, 1.5, "waiter", {go, "0x100"})})});
    std::vector<Wait> w = trace::waits({r});
    const Wait* lock = find(w, "waiter waits on mutex");
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->claim, Claim::one_of);
    EXPECT_FALSE(lock->release.has_value());
    ASSERT_EQ(lock->candidates.size(), 2U);
    EXPECT_EQ(lock->candidates[0].call, "pthread_cond_wait");
    EXPECT_EQ(lock->candidates[0].thread, "waiter 3");
    EXPECT_EQ(lock->candidates[1].call, "pthread_mutex_unlock");
    // Waiter 3's futex wake of the mutex, as it went to sleep.
    r.wakeups = {{at(1.0021), 4, 2}};
    w = trace::waits({r});
    lock = find(w, "waiter waits on mutex");
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->claim, Claim::kernel);
    ASSERT_TRUE(lock->release.has_value());
    EXPECT_EQ(lock->release->thread, "waiter 3");
    EXPECT_EQ(lock->release->call, "pthread_cond_wait");
}

// A timed wait that returned its timeout timed out, whatever was called
// during it: a post or a signal then is no release of it, and a receive
// that timed out took no message, which goes to the next receive. One that
// returned early names what ended it, as its untimed form does.
TEST(Matching, ATimedWaitThatReturnedItsTimeoutTimedOutAndNamesNoRelease)
{
    const std::string cv = "0x0000000000000128";
    const auto returned = [](Call c, const std::string& value) {
        c.retval = value;
        return c;
    };
    const std::vector<Recording> r = {recording(
        1, {thread(1, 2, "A",
                   {returned(call("pthread_cond_timedwait", 1.0, 1.03, "take", {cv, "0x100"}),
                             "0x000000000000006e"),
                    returned(call("sem_timedwait", 2.0, 2.03, "take", {sa}), "0x00000000ffffffff"),
                    returned(call("sem_timedwait", 3.0, 3.02, "take", {sa}), "0x0000000000000000"),
                    call("mq_open", 0.1, 0.1001, "main", {"/timed.mq"}),
                    returned(call("mq_timedreceive", 4.0, 4.03, "take", {"0x3"}),
                             "0xffffffffffffffff"),
                    call("mq_receive", 4.5, 5.0001, "take", {"0x3"})}),
            thread(1, 3, "B",
                   {call("pthread_cond_signal", 1.029, 1.0291, "give", {cv}),
                    call("sem_post", 2.01, 2.0101, "give", {sa}),
                    call("sem_post", 3.0199, 3.01995, "give", {sa}),
                    call("mq_send", 5.0, 5.00005, "give", {"0x3", "0x0"})})})};
    const_cast<Recording&>(r[0]).threads[0].calls[3].retval = "0x0000000000000003";
    const std::vector<Wait> w = trace::waits(r);
    const Wait* cond = find(w, "take waits on canInsert (timed out)");
    ASSERT_NE(cond, nullptr);
    EXPECT_EQ(cond->claim, Claim::timed_out);
    EXPECT_TRUE(cond->timed_out);
    EXPECT_FALSE(cond->release.has_value());
    EXPECT_TRUE(cond->candidates.empty());
    const Wait* sem = find(w, "A waits on sa (timed out)");
    ASSERT_NE(sem, nullptr);
    EXPECT_EQ(sem->claim, Claim::timed_out);
    const Wait* early = find(w, "A waits on sa (timed)");
    ASSERT_NE(early, nullptr);
    ASSERT_TRUE(early->release.has_value());
    EXPECT_EQ(early->release->at, at(3.0199));
    const Wait* receive = find(w, "A waits on /timed.mq (timed out)");
    ASSERT_NE(receive, nullptr);
    EXPECT_EQ(receive->claim, Claim::timed_out);
    const Wait* next = find(w, "A waits on /timed.mq");
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(next->release.has_value());
    EXPECT_EQ(next->release->at, at(5.0));
    const std::vector<tour::Event> lines = trace::wait_lines(w, at(0));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const tour::Event& e) {
        return e.text == "timed out after 0.030 s in pthread_cond_timedwait on canInsert";
    }));
}

// A process the program forked is a recording of its own, begun inside the
// calls its parent forked it from; the parent's waitpid waits for its end.
TEST(Parsing, AForkedProcessIsARecordingOfItsOwnAndAWaitpidWaitsForItsEnd)
{
    const std::string tasks = "SESS timestamp=1.0 pid=100 sid=x exename=\"/build/forked\"\n"
                              "TASK timestamp=1.0 tid=100 pid=100\n"
                              "FORK timestamp=1.100000000 pid=105 ppid=100\n";
    const std::string dump =
        "1.000000100    100: [entry] main(5601c8cf8440) depth: 0\n"
        "1.000000200    100: [entry] fork(5601c8cf8050) depth: 1\n"
        "1.100000300    100: [exit ] fork(5601c8cf8050) depth: 1\n"
        "1.100000400    100: [entry] waitpid(5601c8cf8060) depth: 1\n"
        "1.100000400    100: [args ] length = 8\n"
        "  args[0] d32: 105\n"
        "1.200000500    100: [exit ] waitpid(5601c8cf8060) depth: 1\n"
        "1.200000600    100: [exit ] main(5601c8cf8440) depth: 0\n"
        "1.100000200    105: [exit ] fork(5601c8cf8050) depth: 1\n"
        "1.100000300    105: [entry] _GLOBAL__N_1::child(5601c8cf8300) depth: 1\n"
        "1.100000400    105: [entry] nanosleep(5601c8cf8070) depth: 2\n"
        "1.199000000    105: [exit ] nanosleep(5601c8cf8070) depth: 2\n"
        "1.199000100    105: [exit ] _GLOBAL__N_1::child(5601c8cf8300) depth: 1\n";
    const std::vector<Recording> r = trace::parse(dump, tasks, "forked");
    ASSERT_EQ(r.size(), 2U);
    EXPECT_EQ(r[0].process, "forked");
    EXPECT_EQ(r[1].process, "forked child 1");
    EXPECT_EQ(r[1].pid, 105);
    EXPECT_EQ(r[1].parent, 100);
    EXPECT_EQ(r[1].session, 100);
    ASSERT_EQ(r[1].threads.size(), 1U);
    const Thread& child = r[1].threads[0];
    EXPECT_EQ(child.name, "forked child 1");
    // main and fork from the parent, then its own.
    ASSERT_EQ(child.calls.size(), 4U);
    EXPECT_EQ(child.calls[0].name, "main");
    EXPECT_EQ(child.calls[1].name, "fork");
    EXPECT_TRUE(child.calls[1].ended);
    EXPECT_EQ(child.calls[2].caller, "main");
    const std::vector<Wait> w = trace::waits(r);
    const Wait* waited = find(w, "main waits for forked child 1");
    ASSERT_NE(waited, nullptr);
    ASSERT_TRUE(waited->release.has_value());
    EXPECT_EQ(waited->release->call, "process end");
    EXPECT_EQ(waited->release->tid, 105);
    EXPECT_EQ(waited->release->at, at(1.1990001));
}

TEST(Parsing, AThreadIsNamedByTheFunctionTheProgramGaveIt)
{
    EXPECT_EQ(trace::routine_of("_GLOBAL__N_1::waiter"), "waiter");
    EXPECT_EQ(trace::routine_of("Worker::operator()"), "Worker");
    EXPECT_EQ(trace::routine_of("main::$_0::operator()"), "lambda in main");
    EXPECT_EQ(trace::routine_of("_GLOBAL__N_1::run::$_1::operator()"), "lambda in run");
}

// A call the guard's signal came inside of was still going as the run was
// ended, whatever it returned after: a sem_timedwait's EINTR is no timeout.
TEST(Parsing, ACallTheEndingSignalCameInsideOfWasStillGoing)
{
    const std::string tasks = "SESS timestamp=1.0 pid=100 sid=x exename=\"/build/p\"\n"
                              "TASK timestamp=1.0 tid=100 pid=100\n";
    const std::string dump =
        "1.000000100    100: [entry] main(5601c8cf8440) depth: 0\n"
        "1.000000200    100: [entry] sem_timedwait(5601c8cf8050) depth: 1\n"
        "3.000000000    100: [entry] _GLOBAL__N_1::trace_pending_call(7f01) depth: 2\n"
        "3.000000100    100: [exit ] _GLOBAL__N_1::trace_pending_call(7f01) depth: 2\n"
        "3.000000200    100: [exit ] sem_timedwait(5601c8cf8050) depth: 1\n"
        "3.000000200    100: [retval] length = 8\n"
        "  retval d64: 0x00000000ffffffff\n";
    const Recording r = trace::parse(dump, tasks, "p").front();
    const Call& wait = r.threads[0].calls[1];
    EXPECT_EQ(wait.name, "sem_timedwait");
    EXPECT_FALSE(wait.ended);
    EXPECT_FALSE(trace::waits({r}).front().timed_out);
}

// Without the kernel's record, a long call that holds no other, covered by
// no wait or sleep and no write of a line, is one in which the thread may
// have blocked; with the kernel's record, a time asleep that no wait
// covers is one in which it did.
TEST(Matching, WhatTheTraceCannotReadIsSaid)
{
    Recording r = recording(
        1, {thread(1, 2, "reader 1",
                   {call("poll", 1.0, 1.05, "reader", {}), call("puts", 1.05, 1.06, "reader", {}),
                    call("sem_wait", 1.1, 1.2, "reader", {sa})}),
            thread(1, 3, "writer 1", {call("sem_post", 1.19, 1.1901, "writer", {sa})})});
    std::vector<trace::Unread> u = trace::unread({r}, trace::waits({r}));
    ASSERT_EQ(u.size(), 1U);
    EXPECT_EQ(u[0].in, "poll");
    EXPECT_EQ(u[0].state, 0);
    r.kernel = true;
    r.asleep = {{2, at(1.001), at(1.049), 'S'},
                {2, at(1.101), at(1.19), 'S'},
                {2, at(1.051), at(1.059), 'D'}};
    u = trace::unread({r}, trace::waits({r}));
    ASSERT_EQ(u.size(), 1U);
    EXPECT_EQ(u[0].in, "poll");
    EXPECT_EQ(u[0].state, 'S');
    EXPECT_EQ(trace::unread_lines(u, at(0)).front().text,
              "blocked 0.048 s in poll: not a call this trace reads");
}

TEST(Matching, LinesAreTheirWritersInTheOrderThePrintingCallsReturn)
{
    // producer 2 began printing first but took the stream's lock second:
    // its call returned after producer 1's.
    const std::vector<Thread> t = {
        thread(1, 2, "producer 1", {call("puts", 1.0002, 1.0004, "producer", {"PROD"})}),
        thread(1, 3, "producer 2", {call("puts", 1.0001, 1.0009, "producer", {"PROD"})}),
        thread(1, 4, "consumer 1",
               {call("puts", 0.5, 0.5001, "consumer", {"CONS"}),
                call("puts", 1.0003, 1.0011, "consumer", {"CONS"})})};
    const Recording r = recording(1, t);
    const std::vector<trace::Written> w = trace::writers(r);
    std::vector<std::string> names;
    names.reserve(w.size());
    for (const trace::Written& x : w)
        names.push_back(x.thread->name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"consumer 1", "producer 1", "producer 2", "consumer 1"}));
}

// A puts that slept on the stream's lock: the kernel's record has its
// thread woken, inside it, by another thread inside a puts of its own. A
// wake-up from elsewhere, a puts too short to have slept, and a recording
// without the kernel's record make no such wait.
TEST(Matching, APutsWokenByAnotherThreadsPutsWaitedForTheStandardOutputLock)
{
    const auto lock_waits = [](const Recording& r) {
        std::vector<Wait> out;
        for (const Wait& w : trace::waits({r})) {
            if (w.object == "the standard output lock")
                out.push_back(w);
        }
        return out;
    };
    Recording r = recording(
        1, {thread(1, 2, "producer 1", {call("puts", 1.0, 1.0002, "producer", {"PROD"})}),
            thread(1, 3, "producer 2", {call("puts", 0.99995, 1.00012, "producer", {"PROD"})}),
            thread(1, 4, "consumer 1",
                   {call("puts", 1.5, 1.500003, "consumer", {"CONS"}),
                    call("sem_post", 1.4, 1.40001, "consumer", {"0x1"})}),
            thread(1, 5, "consumer 2", {call("puts", 1.3, 1.4002, "consumer", {"CONS"})})});
    r.wakeups = {{at(1.0001), 3, 2},     // producer 2's unlock wakes producer 1
                 {at(1.40001), 4, 5},    // consumer 1 wakes consumer 2, not from a puts
                 {at(1.500001), 3, 4}};  // inside a puts too short to have slept
    const std::vector<Wait> w = lock_waits(r);
    ASSERT_EQ(w.size(), 1U);
    EXPECT_EQ(w[0].thread, "producer 1");
    EXPECT_EQ(w[0].call, "puts");
    EXPECT_EQ(w[0].claim, Claim::kernel);
    ASSERT_TRUE(w[0].release.has_value());
    EXPECT_EQ(w[0].release->thread, "producer 2");
    EXPECT_EQ(w[0].begin, at(1.0));
    EXPECT_EQ(w[0].end, at(1.0001));
    r.wakeups.clear();
    EXPECT_TRUE(lock_waits(r).empty());
}

// consumer 1 wrote its line first but returned from puts after producer 4,
// held up between its write and its return: the texts put each line with
// its writer. Of the two lines of one text, the order of returns decides; a
// line no write printed (standard error's) has no writer.
TEST(Matching, LinesOfDifferentTextsGoToTheWritesThatPrintedThem)
{
    const std::vector<Thread> t = {
        thread(1, 2, "producer 4",
               {call("puts", 1.0002, 1.0004, "producer", {"PROD: inserting!"})}),
        thread(1, 3, "producer 1",
               {call("puts", 1.0003, 1.0005, "producer", {"PROD: inserting!"})}),
        thread(1, 4, "consumer 1",
               {call("puts", 1.0001, 1.0009, "consumer", {"CONS: extracting!"})})};
    const Recording r = recording(1, t);
    const std::vector<const Thread*> by = trace::line_writers(
        r, {"CONS: extracting!", "PROD: inserting!", "conveyor: oops", "PROD: inserting!"});
    std::vector<std::string> names;
    names.reserve(by.size());
    for (const Thread* x : by)
        names.push_back(x != nullptr ? x->name : "none");
    EXPECT_EQ(names, (std::vector<std::string>{"consumer 1", "producer 4", "none", "producer 1"}));
}

// A string argument as uftrace records it: whole up to 97 bytes, else its
// first 95 and "...".
std::string as_recorded(const std::string& text)
{
    return text.size() > 97 ? text.substr(0, 95) + "..." : text;
}

// Lines longer than uftrace records go by the start it recorded: A wrote
// its long line first and returned last, B's two differ only after the
// recorded start, and a line as long as the start of A's, which uftrace
// would have recorded whole, is none of them.
TEST(Matching, LinesLongerThanTheRecordedTextGoToTheWritesThatPrintedTheirStart)
{
    const std::string a(120, 'a');
    const std::string b1 = std::string(100, 'b') + "1";
    const std::string b2 = std::string(100, 'b') + "2";
    const std::string whole(97, 'w');
    const std::vector<Thread> t = {
        thread(1, 2, "A", {call("puts", 1.0001, 1.0009, "thread_a", {as_recorded(a)})}),
        thread(1, 3, "B",
               {call("puts", 1.0002, 1.0004, "thread_b", {as_recorded(b1)}),
                call("puts", 1.0005, 1.0006, "thread_b", {as_recorded(b2)}),
                call("puts", 1.0007, 1.0008, "thread_b", {as_recorded(whole)})})};
    const Recording r = recording(1, t);
    const std::vector<const Thread*> by =
        trace::line_writers(r, {a.substr(0, 95), a, b1, b2, whole});
    std::vector<std::string> names;
    names.reserve(by.size());
    for (const Thread* x : by)
        names.push_back(x != nullptr ? x->name : "none");
    EXPECT_EQ(names, (std::vector<std::string>{"none", "A", "B", "B", "B"}));
}

TEST(Matching, AnObjectTheProgramDoesNotNameIsNamedByItsAddress)
{
    Recording r = recording(1, {thread(1, 2, "producer 1",
                                       {call("pthread_cond_wait", 1.0, 2.0, "CircularArray::insert",
                                             {"0x0000000000000200", "0x0000000000000300"})}),
                                thread(1, 3, "consumer 1",
                                       {call("pthread_cond_signal", 1.5, 1.5001,
                                             "CircularArray::extract", {"0x0000000000000200"})})});
    const std::vector<Wait> w = trace::waits({r});
    ASSERT_EQ(w.size(), 1U);
    EXPECT_EQ(w[0].label, "insert waits on condition variable 0x0000000000000200");
}

// Objects of this test's own, which its debug information names.
struct Inner {
    pthread_mutex_t guard;
    pthread_cond_t ready;
};
struct Outer {
    int count;
    Inner inner;
    std::mutex m;
};
Outer outer;
sem_t lone;
pthread_mutex_t forks[3];
Inner pairs[2];
char text[8];

// Where this program was loaded: the displacement of its addresses.
int loaded(dl_phdr_info* info, std::size_t /*size*/, void* at)
{
    *static_cast<std::uint64_t*>(at) = info->dlpi_addr;
    return 1;  // the first is the program itself
}

TEST(Naming, AProgramsObjectsAreNamedFromItsDebugInformation)
{
    std::uint64_t at = 0;
    dl_iterate_phdr(loaded, &at);
    const trace::ProgramObjects p = trace::program_objects("/proc/self/exe", at, "");
    const auto name = [&](const void* object) {
        const auto n = p.fixed.find(reinterpret_cast<std::uintptr_t>(object));
        return n != p.fixed.end() ? n->second : "none";
    };
    EXPECT_EQ(name(&lone), "lone");
    EXPECT_EQ(name(&outer.count), "count");  // the innermost at outer's address
    EXPECT_EQ(name(&outer.inner.guard), "guard");
    EXPECT_EQ(name(&outer.inner.ready), "ready");
    EXPECT_EQ(name(&outer.m), "m");  // not the _M_mutex inside it
    EXPECT_EQ(name(&forks[0]), "forks[0]");
    EXPECT_EQ(name(&forks[2]), "forks[2]");
    EXPECT_EQ(name(&pairs[1].guard), "pairs[1].guard");
    EXPECT_EQ(name(&pairs[1].ready), "pairs[1].ready");
    EXPECT_EQ(name(&text[1]), "none");  // no element of a scalar's array
    const auto offset = [](const void* member) {
        return static_cast<std::uint64_t>(static_cast<const char*>(member) -
                                          reinterpret_cast<const char*>(&outer));
    };
    using Layout = trace::ProgramObjects::Layout;
    EXPECT_EQ(p.layouts.count(Layout{{{0, "guard"}}, {{offsetof(Inner, ready), "ready"}}}), 1U);
    EXPECT_EQ(
        p.layouts.count(Layout{{{offset(&outer.inner.guard), "guard"}, {offset(&outer.m), "m"}},
                               {{offset(&outer.inner.ready), "ready"}}}),
        1U);
    // A file that is not the one recorded names nothing.
    EXPECT_TRUE(trace::program_objects("/proc/self/exe", at, "00").fixed.empty());
    EXPECT_TRUE(trace::program_objects("/nonexistent", at, "").fixed.empty());
}

// A condition wait's two objects, on the heap, are named by the one reading
// the program's classes give of their distance, or not at all.
TEST(Naming, AConditionWaitNamesItsObjectsByTheOneClassThatFitsTheirDistance)
{
    using Layout = trace::ProgramObjects::Layout;
    const Layout slot{{{0, "lock"}}, {{0x28, "notEmpty"}, {0x58, "notFull"}}};
    const Layout gate{{{0, "guard"}}, {{0x28, "open"}}};
    const Layout inside{{{0x8, "lock"}}, {{0x30, "notEmpty"}}};  // a slot inside another class
    using Names = std::map<std::uint64_t, std::string>;
    struct Case {
        const char* name;
        std::set<Layout> layouts;
        Names known;
        Names expected;
    };
    // The waits: on 0x1028 with 0x1000, and on 0x2058 with 0x2000.
    const Names both = {
        {0x1000, "lock"}, {0x1028, "notEmpty"}, {0x2000, "lock"}, {0x2058, "notFull"}};
    const Case cases[] = {
        {"one class", {slot}, {}, both},
        {"two alike", {slot, inside}, {}, both},
        {"two readings", {slot, gate}, {}, {{0x2000, "lock"}, {0x2058, "notFull"}}},
        {"no class", {}, {}, {}},
        {"known already",
         {slot},
         {{0x1000, "m"}, {0x1028, "c"}},
         {{0x1000, "m"}, {0x1028, "c"}, {0x2000, "lock"}, {0x2058, "notFull"}}},
    };
    for (const Case& k : cases) {
        trace::ProgramObjects program;
        program.layouts = k.layouts;
        Names names = k.known;
        trace::name_by_waits(program, {{0x1028, 0x1000}, {0x2058, 0x2000}, {0x1028, 0x1000}},
                             names);
        EXPECT_EQ(names, k.expected) << k.name;
    }
}

TEST(Parsing, NamesThreadsByRoutineInCreationOrderAndKeepsArgumentsAndOpenCalls)
{
    const std::string tasks =
        "SESS timestamp=1.0 pid=100 sid=x exename=\"/build/conveyor/conveyor\"\n"
        "TASK timestamp=1.0 tid=100 pid=100\n"
        "TASK timestamp=1.1 tid=102 pid=100\n"
        "TASK timestamp=1.2 tid=101 pid=100\n";
    const std::string dump =
        "uftrace file header: magic         = 4674726163652100\n"
        "\n"
        "reading 100.dat\n"
        "1.000000100    100: [entry] main(5601c8cf8440) depth: 0\n"
        "1.000000200    100: [entry] mq_open(5601c8cf8050) depth: 1\n"
        "1.000000200    100: [args ] length = 12\n"
        "  args[0] str: /server.mq\n"
        "1.000000300    100: [exit ] mq_open(5601c8cf8050) depth: 1\n"
        "1.000000300    100: [retval] length = 8\n"
        "  retval d64: 0x0000000000000005\n"
        "1.000000400    100: [entry] getchar(5601c8cf8060) depth: 1\n"
        "reading 101.dat\n"
        "1.500000000    101: [entry] _GLOBAL__N_1::producer(5601c8cf8308) depth: 0\n"
        "reading 102.dat\n"
        "1.600000000    102: [entry] _GLOBAL__N_1::producer(5601c8cf8308) depth: 0\n"
        "1.600000100    102: [entry] CircularArray::insert(5601c8cf8be8) depth: 1\n"
        "1.600000200    102: [entry] pthread_cond_wait(5601c8cf8150) depth: 2\n"
        "1.600000200    102: [args ] length = 16\n"
        "  args[0] x64: 0x00005601c8cfb128\n"
        "  args[1] x64: 0x00005601c8cfb100\n"
        "3.600000200    102: [exit ] pthread_cond_wait(5601c8cf8150) depth: 2\n";
    const Recording r = trace::parse(dump, tasks, "conveyor", {{"main", "console"}}).front();
    EXPECT_EQ(r.pid, 100);
    EXPECT_EQ(r.program, "conveyor");
    ASSERT_EQ(r.threads.size(), 3U);
    EXPECT_EQ(r.threads[0].name, "console");
    EXPECT_EQ(r.threads[1].name, "producer 1");
    EXPECT_EQ(r.threads[1].tid, 101);
    EXPECT_EQ(r.threads[2].name, "producer 2");
    // Without the caller's names: the process's, and the routine's.
    EXPECT_EQ(names(trace::parse(dump, tasks, "conveyor").front()),
              (std::vector<std::string>{"conveyor", "producer 1", "producer 2"}));
    EXPECT_EQ(names(trace::parse(dump, tasks, "conveyor", {{"producer", "maker"}}).front()),
              (std::vector<std::string>{"conveyor", "maker 1", "maker 2"}));
    const std::vector<Call>& main_calls = r.threads[0].calls;
    ASSERT_EQ(main_calls.size(), 3U);
    EXPECT_EQ(main_calls[1].args, std::vector<std::string>{"/server.mq"});
    EXPECT_EQ(main_calls[1].retval, "0x0000000000000005");
    EXPECT_EQ(main_calls[1].caller, "main");
    EXPECT_FALSE(main_calls[2].ended);  // the key never came
    const Call& wait = r.threads[2].calls[2];
    EXPECT_EQ(wait.caller, "CircularArray::insert");
    EXPECT_EQ(wait.args.size(), 2U);
    EXPECT_TRUE(wait.ended);
    EXPECT_EQ(wait.end - wait.begin, 2s);
    EXPECT_EQ(r.end, wait.end);
}

TEST(Parsing, AWaitStillBlockedAtTheEndRunsToTheEndOfTheRecording)
{
    // The console's read of a key was written (its thread recorded again
    // as it exited); producer 1 blocked in a call uftrace had not written
    // when the program ended: all it shows is the routine it is in.
    const std::string tasks =
        "SESS timestamp=1.0 pid=100 sid=x exename=\"/build/conveyor/conveyor\"\n"
        "TASK timestamp=1.0 tid=100 pid=100\n"
        "TASK timestamp=1.2 tid=101 pid=100\n"
        "TASK timestamp=1.3 tid=102 pid=100\n";
    const std::string dump =
        "reading 100.dat\n"
        "1.000000100    100: [entry] main(5601c8cf8440) depth: 0\n"
        "1.000000400    100: [entry] getchar(5601c8cf8060) depth: 1\n"
        "reading 101.dat\n"
        "1.500000000    101: [entry] _GLOBAL__N_1::producer(5601c8cf8308) depth: 0\n"
        "1.500000100    101: [entry] CircularArray::insert(5601c8cf8be8) depth: 1\n"
        "1.500000200    101: [entry] pthread_mutex_lock(5601c8cf8150) depth: 2\n"
        "1.500000300    101: [exit ] pthread_mutex_lock(5601c8cf8150) depth: 2\n"
        "reading 102.dat\n"
        "3.000000000    102: [entry] _GLOBAL__N_1::consumer(5601c8cf8308) depth: 0\n"
        "3.000000100    102: [exit ] _GLOBAL__N_1::consumer(5601c8cf8308) depth: 0\n";
    const Recording r = trace::parse(dump, tasks, "conveyor", {{"main", "console"}}).front();
    EXPECT_EQ(r.end, at(3.0000001));
    const std::vector<Wait> w = trace::waits({r});
    ASSERT_EQ(w.size(), 2U);
    const Wait* key = find(w, "console waits for a key");
    ASSERT_NE(key, nullptr);
    EXPECT_FALSE(key->ended);
    EXPECT_EQ(key->end, r.end);
    const Wait* held = find(w, "producer 1 still in insert");
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(held->ended);
    EXPECT_TRUE(held->call.empty());
    EXPECT_EQ(held->begin, at(1.5000003));
    EXPECT_EQ(held->end, r.end);
    EXPECT_EQ(held->claim, Claim::none);
}

// ---- the claims' words ------------------------------------------------------

// Every claim has its row: a name of its own in the trace-event file, a
// printed ending, and arrows in the picture exactly where the JSON has flows
// from the same calls, but for a token taken earlier, which only the
// picture draws. A claim without a row throws.
TEST(Claims, EachHasItsNameItsEndingAndTheSameArrowsInTheJsonAndThePicture)
{
    std::set<std::string_view> names;
    for (const Claim c : {Claim::none, Claim::only, Claim::queue_rule, Claim::one_of, Claim::passed,
                          Claim::kernel}) {
        const trace::ClaimWords& says = trace::claim_words(c);
        EXPECT_TRUE(names.insert(says.name).second) << says.name;
        EXPECT_FALSE(says.name.empty());
        EXPECT_NE(says.ending, nullptr) << says.name;
        EXPECT_EQ(says.arrow == nullptr, says.arrows == trace::Arrows::none) << says.name;
        const bool flows =
            says.arrows == trace::Arrows::release || says.arrows == trace::Arrows::candidates;
        EXPECT_EQ(says.flow.empty(), !flows) << says.name;
        EXPECT_EQ(says.flow_name.empty(), !flows) << says.name;
    }
}

// ---- the merged trace-event file -------------------------------------------

// The JSON loads, every event belongs to a named process and a named
// thread, and there is one arrow, start and end, for each release.
void expect_valid_json(const std::string& text, const std::vector<Recording>& recordings,
                       const std::vector<Wait>& waits)
{
    const nlohmann::json doc = nlohmann::json::parse(text);
    ASSERT_TRUE(doc.contains("traceEvents"));
    std::map<int, std::string> processes;
    std::set<std::pair<int, int>> threads;
    for (const auto& e : doc["traceEvents"]) {
        if (e["ph"] == "M" && e["name"] == "process_name")
            processes[e["pid"].get<int>()] = e["args"]["name"].get<std::string>();
        if (e["ph"] == "M" && e["name"] == "thread_name")
            threads.insert({e["pid"].get<int>(), e["tid"].get<int>()});
    }
    for (const Recording& r : recordings)
        EXPECT_EQ(processes[r.pid], r.process);
    std::map<int, int> flow_ends;
    std::size_t events = 0;
    for (const auto& e : doc["traceEvents"]) {
        if (e["ph"] == "M" && !e.contains("tid"))
            continue;  // a process's own metadata
        const int pid = e["pid"].get<int>();
        const int tid = e["tid"].get<int>();
        EXPECT_EQ(processes.count(pid), 1U) << e.dump();
        EXPECT_EQ(threads.count({pid, tid}), 1U) << e.dump();
        if (e["ph"] == "s")
            flow_ends[e["id"].get<int>()] += 1;
        if (e["ph"] == "f")
            flow_ends[e["id"].get<int>()] += 10;
        events += e["ph"] == "X" ? 1 : 0;
    }
    EXPECT_GT(events, 0U);
    // An arrow from the release, or one from each candidate.
    std::size_t arrows = 0;
    for (const Wait& w : waits)
        arrows += w.release ? 1 : (w.claim == Claim::one_of ? w.candidates.size() : 0);
    EXPECT_EQ(flow_ends.size(), arrows);
    for (const auto& [id, ends] : flow_ends)
        EXPECT_EQ(ends, 11) << "arrow " << id << " lacks its start or its end";
}

TEST(Json, OneProcessAndThreadNameForEveryEventAndOneArrowPerRelease)
{
    const std::vector<Recording> r = {
        recording(1, {thread(1, 2, "A", {call("sem_wait", 1.0, 2.0003, "thread_a", {sa})}),
                      thread(1, 3, "B", {call("sem_post", 2.0, 2.0001, "thread_b", {sa})})})};
    const std::vector<Wait> w = trace::waits(r);
    const std::string text = trace::chrome_json(r, w);
    expect_valid_json(text, r, w);
    const nlohmann::json doc = nlohmann::json::parse(text);
    const auto named = std::count_if(doc["traceEvents"].begin(), doc["traceEvents"].end(),
                                     [](const auto& e) { return e["name"] == "A waits on sa"; });
    EXPECT_EQ(named, 1);
}

// Bytes that are not UTF-8, in a thread's name (given by the caller) or in
// what a program printed, are each replaced by U+FFFD, as in the picture:
// the document stays valid JSON, with every event kept, and UTF-8 stays as
// it is.
TEST(Json, BytesThatAreNotUtf8AreReplacedAndTheTraceKept)
{
    std::vector<Recording> r = {recording(
        1,
        {thread(1, 2, "caf\xe9", {call("puts", 1.0, 1.0001, "main", {"\xff\xfe caf\xc3\xa9"})})})};
    r[0].process = "p\xff";
    const std::vector<Wait> w = trace::waits(r);
    std::string text;
    ASSERT_NO_THROW(text = trace::chrome_json(r, w));
    nlohmann::json doc;
    ASSERT_NO_THROW(doc = nlohmann::json::parse(text)) << text;
    std::set<std::string> names;
    std::string printed;
    for (const auto& e : doc["traceEvents"]) {
        if (e["ph"] == "M" && (e["name"] == "thread_name" || e["name"] == "process_name"))
            names.insert(e["args"]["name"].get<std::string>());
        if (e["ph"] == "X" && e["name"] == "puts")
            printed = e["args"]["arguments"][0].get<std::string>();
    }
    const std::string replaced = "\xEF\xBF\xBD";
    EXPECT_EQ(names, (std::set<std::string>{"caf" + replaced, "p" + replaced}));
    EXPECT_EQ(printed, replaced + replaced + " caf\xc3\xa9");
}

// ---- the programs, recorded ------------------------------------------------

// Runs programs under uftrace, each recording into a directory of its own
// under a temporary one, which goes when the test ends.
class Recordings {
public:
    Recordings()
    {
        std::string pattern = std::filesystem::temp_directory_path() / "trace_test.XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            dir_ = pattern;
    }
    ~Recordings()
    {
        if (dir_.empty())
            return;
        std::error_code ignored;
        for (const auto& e : std::filesystem::directory_iterator(dir_, ignored))
            trace::remove_buffers(e.path().string());
        std::filesystem::remove_all(dir_);
    }
    Recordings(const Recordings&) = delete;
    Recordings& operator=(const Recordings&) = delete;
    Recordings(Recordings&&) = delete;
    Recordings& operator=(Recordings&&) = delete;

    // Why no program can be recorded here, or nothing. The trace build is
    // for tracing: its tests fail without uftrace, they do not skip.
    std::optional<std::string> unusable() const
    {
        if (auto why = trace::missing())
            return why;
        if (dir_.empty())
            return "no temporary directory";
        return std::nullopt;
    }

    // Starts the program under uftrace, recording into a directory called
    // name.
    std::unique_ptr<Process> start(const std::string& name, const std::string& path,
                                   runner::Input input = runner::Input::null,
                                   const std::vector<std::string>& args = {}) const
    {
        runner::Options options;
        options.input = input;
        options.own_group = true;
        options.stop_grace = 5s;  // as the tour's recorders are stopped
        std::vector<std::string> argv = {path};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Process>(trace::record_command(data(name), argv), options);
    }

    // Waits for a recorded program's end, checks that its status was
    // status, and reads its recording, its threads named by threads where
    // it names their routine.
    Recording finish(Process& p, const std::string& name, const std::string& process, int status,
                     const trace::ThreadNames& threads = {}) const
    {
        EXPECT_EQ(p.wait(after(30s)).kind, runner::Status::exited) << process;
        EXPECT_TRUE(p.out().wait_closed(after(5s)));
        EXPECT_EQ(trace::program_status(data(name)), exited(status)) << process;
        return trace::load(data(name), process, threads).front();
    }

    // The data directory of the recording called name.
    std::string data(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

class Recorded : public testing::Test {
protected:
    void SetUp() override
    {
        // Outside CI, without uftrace, skipped with the reason; in CI, which
        // installs it, a failure.
        if (const auto why = recordings_.unusable()) {
            if (std::getenv("CI") != nullptr)
                FAIL() << *why;
            GTEST_SKIP() << *why;
        }
    }
    std::unique_ptr<Process> start(const std::string& name, const std::string& path,
                                   runner::Input input = runner::Input::null,
                                   const std::vector<std::string>& args = {}) const
    {
        return recordings_.start(name, path, input, args);
    }
    Recording finish(Process& p, const std::string& name, const std::string& process, int status,
                     const trace::ThreadNames& threads = {}) const
    {
        return recordings_.finish(p, name, process, status, threads);
    }

    Recordings recordings_;
};

std::vector<const Call*> calls(const Recording& r, const std::string& name)
{
    std::vector<const Call*> found;
    for (const Thread& t : r.threads) {
        for (const Call& c : t.calls) {
            if (c.name == name)
                found.push_back(&c);
        }
    }
    return found;
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

std::vector<Wait> of_call(const std::vector<Wait>& waits, const std::string& call)
{
    std::vector<Wait> found;
    std::copy_if(waits.begin(), waits.end(), std::back_inserter(found),
                 [&](const Wait& w) { return w.call == call; });
    return found;
}

// The main thread's joins of A and B: the first, at least, blocks while
// they run (a second and more), and every candidate is the end of one of
// them by the join's end: within the join, or before it when more of them
// had made their last record by then than earlier joins took (a thread's
// exit follows its last record).
void expect_joins(const Recording& r, const std::vector<Wait>& all)
{
    const std::vector<Wait> joins = of_call(all, "pthread_join");
    ASSERT_FALSE(joins.empty());
    EXPECT_GT(seconds(joins[0].end - joins[0].begin), 0.5);
    for (const Wait& j : joins) {
        EXPECT_EQ(j.thread, r.threads[0].name);
        ASSERT_FALSE(j.candidates.empty());
        const auto before = [&](Clock::time_point at) { return at < j.begin; };
        const std::vector<const Call*> all_joins = calls(r, "pthread_join");
        const auto joined = std::count_if(all_joins.begin(), all_joins.end(),
                                          [&](const Call* c) { return before(c->end); });
        const auto gone = std::count_if(r.threads.begin() + 1, r.threads.end(),
                                        [&](const Thread& t) { return before(t.last); });
        for (const trace::Release& c : j.candidates) {
            EXPECT_TRUE(c.thread == "A" || c.thread == "B") << c.thread;
            if (before(c.at)) {
                EXPECT_GT(gone, joined) << c.thread << " ended before the join";
            }
            EXPECT_LE(c.at, j.end);
        }
    }
}

// How soon a released thread runs again: well under a millisecond on an
// idle machine, and the programs' own pauses are a second and more.
constexpr auto moments = 20ms;

TEST_F(Recorded, BatonOneWaitEndedMomentsAfterBsPost)
{
    auto p = start("baton", BATON_PATH);
    const Recording r = finish(*p, "baton", "baton", 0);
    EXPECT_EQ(names(r), (std::vector<std::string>{"baton", "A", "B"}));
    ASSERT_EQ(calls(r, "sem_wait").size(), 1U);
    ASSERT_EQ(calls(r, "sem_post").size(), 1U);
    const std::vector<Wait> all = trace::waits({r});
    const std::vector<Wait> w = of_call(all, "sem_wait");
    ASSERT_EQ(w.size(), 1U);
    EXPECT_EQ(w[0].label, "A waits on sa");
    ASSERT_TRUE(w[0].release.has_value());
    EXPECT_EQ(w[0].release->thread, "B");
    EXPECT_EQ(w[0].release->call, "sem_post");
    EXPECT_LT(w[0].begin, w[0].release->at);
    EXPECT_GE(w[0].end, w[0].release->at);
    EXPECT_LT(w[0].end - w[0].release->at, moments);
    EXPECT_GT(seconds(w[0].end - w[0].begin), 0.8);  // B sleeps a second first
    expect_joins(r, all);
}

TEST_F(Recorded, TandemAWaitsASecondForBAndBPassesOnAsEarlierPost)
{
    auto p = start("tandem", TANDEM_PATH);
    const Recording r = finish(*p, "tandem", "tandem", 0);
    EXPECT_EQ(names(r), (std::vector<std::string>{"tandem", "A", "B"}));
    ASSERT_EQ(calls(r, "sem_wait").size(), 2U);
    ASSERT_EQ(calls(r, "sem_post").size(), 2U);
    const std::vector<Wait> all = trace::waits({r});
    const std::vector<Wait> w = of_call(all, "sem_wait");
    ASSERT_EQ(w.size(), 2U);
    const Wait* a = find(w, "A waits on sa");
    const Wait* b = find(w, "B waits on sb");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->release.has_value());
    EXPECT_EQ(a->release->thread, "B");
    EXPECT_GE(a->end, a->release->at);
    EXPECT_LT(a->end - a->release->at, moments);
    EXPECT_NEAR(seconds(a->end - a->begin), 1.0, 0.3);
    EXPECT_TRUE(b->passed);
    EXPECT_FALSE(b->release.has_value());
    EXPECT_LT(b->end - b->begin, moments);
    ASSERT_TRUE(b->earlier.has_value());
    EXPECT_EQ(b->earlier->thread, "A");
    EXPECT_NEAR(seconds(b->begin - b->earlier->at), 1.0, 0.3);
    expect_joins(r, all);
}

using narration::cons;
using narration::prod;

TEST_F(Recorded, ConveyorProducersWaitInInsertAndStartWaitsForTheDrain)
{
    auto p = start("conveyor", CONVEYOR_PATH, runner::Input::pipe);
    ASSERT_TRUE(p->out().wait_until(
        [](const auto& l) { return narration::full_enough_to_stop(runner::texts(l)); },
        after(30s)));
    // Stopped with items in the buffer: start waits until the consumers
    // have taken the last of them.
    ASSERT_TRUE(p->write("sb"));
    ASSERT_TRUE(p->out().wait_line(narration::start_done, after(30s)));
    const std::size_t n = p->out().lines().size();
    ASSERT_TRUE(p->out().wait_until(
        [&](const auto& l) { return narration::prod_after(runner::texts(l), n) > 0; }, after(10s)));
    ASSERT_TRUE(p->write("q"));
    // The tour's name for the main thread, which reads the keys.
    const Recording r = finish(*p, "conveyor", "conveyor", 255, {{"main", "console"}});
    EXPECT_EQ(names(r),
              (std::vector<std::string>{"console", "producer 1", "producer 2", "producer 3",
                                        "producer 4", "consumer 1", "consumer 2"}));
    const std::vector<Wait> w = trace::waits({r});
    int producer_waits = 0;
    int by_broadcast = 0;
    for (const Wait& x : w) {
        if (x.thread.rfind("producer", 0) != 0 || x.call != "pthread_cond_wait")
            continue;
        if (x.reacquire) {
            EXPECT_EQ(x.label, "insert re-acquires mutex after canInsert");
            continue;
        }
        producer_waits++;
        EXPECT_EQ(x.label, "insert waits on canInsert");
        if (!x.ended)
            continue;
        // Named or not, each candidate is a signal in extract or the
        // start's broadcast.
        ASSERT_FALSE(x.candidates.empty()) << x.thread;
        // A name among several only from the kernel's record.
        EXPECT_EQ(x.release.has_value(), x.candidates.size() == 1 || x.claim == Claim::kernel)
            << x.thread;
        bool broadcast = false;
        for (const trace::Release& c : x.candidates) {
            const bool signal = c.call == "pthread_cond_signal" && c.in == "extract";
            const bool start = c.call == "pthread_cond_broadcast" && c.in == "start";
            EXPECT_TRUE(signal || start) << c.call << " in " << c.in;
            broadcast = broadcast || start;
        }
        by_broadcast += broadcast ? 1 : 0;
    }
    EXPECT_GT(producer_waits, 0);
    EXPECT_GT(by_broadcast, 0);  // the stop held producers until the start
    const auto drained =
        std::count_if(w.begin(), w.end(), [](const Wait& x) { return x.object == "drained"; });
    ASSERT_EQ(drained, 1);
    const Wait* start_wait = find(w, "start waits on drained");
    ASSERT_NE(start_wait, nullptr);
    EXPECT_EQ(start_wait->thread, "console");
    // The console is the only thread that waits on drained, and the
    // broadcast of the extract that empties the buffer wakes it.
    ASSERT_TRUE(start_wait->release.has_value());
    EXPECT_EQ(start_wait->release->call, "pthread_cond_broadcast");
    EXPECT_EQ(start_wait->release->in, "extract");
    EXPECT_EQ(start_wait->release->thread.rfind("consumer", 0), 0U);
    EXPECT_GE(start_wait->end, start_wait->release->at);
    EXPECT_LT(start_wait->end - start_wait->release->at, moments);
    EXPECT_GT(seconds(start_wait->end - start_wait->begin), 0.5);  // the drain takes seconds
    EXPECT_NE(find(w, "console waits for a key"), nullptr);
    // Every worker sleeps its two seconds between operations, in nanosleep,
    // and no sleep is a wait.
    std::map<std::string, int> asleep;
    for (const trace::Sleep& z : trace::sleeps({r})) {
        EXPECT_TRUE(trace::is_sleep(z.call)) << z.call;
        if (z.ended) {
            EXPECT_NEAR(seconds(z.end - z.begin), 2.0, 0.1) << z.thread;
            asleep[z.thread]++;
        }
    }
    for (const std::string& t : names(r)) {
        if (t != "console") {
            EXPECT_GE(asleep[t], 1) << t;
        }
    }
    EXPECT_EQ(asleep.count("console"), 0U);
    EXPECT_TRUE(
        std::none_of(w.begin(), w.end(), [](const Wait& x) { return trace::is_sleep(x.call); }));
    expect_valid_json(trace::chrome_json({r}, w), {r}, w);
}

// The conveyor of a mistake build waits through its watch, which the traced
// build leaves out of the records: each wait and each release is insert's,
// extract's or start's, as in the right program. This mistake changes only
// where an item is stored, so the waits are the right program's.
TEST_F(Recorded, AMistakesWatchedWaitsAreTheMonitorsOwn)
{
    auto p = start("watched", MISTAKE_CONVEYOR_PATH, runner::Input::pipe);
    ASSERT_TRUE(p->out().wait_until(
        [](const auto& l) { return narration::full_enough_to_stop(runner::texts(l)); },
        after(30s)));
    ASSERT_TRUE(p->write("sb"));
    ASSERT_TRUE(p->out().wait_line(narration::start_done, after(30s)));
    ASSERT_TRUE(p->write("q"));
    const Recording r = finish(*p, "watched", "conveyor", 255, {{"main", "console"}});
    const std::vector<Wait> w = trace::waits({r});
    const auto monitors = [](const std::string& in) {
        return in == "insert" || in == "extract" || in == "start";
    };
    int condition_waits = 0;
    for (const Wait& x : w) {
        if (x.call != "pthread_cond_wait")
            continue;
        condition_waits++;
        EXPECT_TRUE(monitors(x.label.substr(0, x.label.find(' ')))) << x.label;
        for (const trace::Release& c : x.candidates)
            EXPECT_TRUE(monitors(c.in)) << c.call << " in " << c.in;
    }
    EXPECT_GT(condition_waits, 0);
    EXPECT_NE(find(w, "start waits on drained"), nullptr);
}

TEST_F(Recorded, ADeadlineEndsUftraceAndTheProgramItRecords)
{
    auto p = start("conveyor", CONVEYOR_PATH, runner::Input::pipe);  // runs until a key
    ASSERT_TRUE(p->out().wait_line(prod, after(30s)));
    const pid_t group = p->pid();
    EXPECT_EQ(p->wait(after(1s)).kind, runner::Status::timed_out);
    // Every process of the group ends; a killed one stays a zombie only
    // until its parent or init reaps it.
    const auto alive = [group] {
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(e.path() / "stat");
            std::string line;
            if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
                continue;
            std::istringstream rest(line.substr(line.rfind(')') + 2));
            char state = 0;
            int ppid = 0;
            int pgrp = 0;
            rest >> state >> ppid >> pgrp;
            if (pgrp == group && state != 'Z')
                return true;
        }
        return false;
    };
    EXPECT_TRUE(runner::poll_until([&] { return !alive(); }, after(5s)))
        << "a process of uftrace's group outlived the kill";
    // Killed, the recorded threads leave their buffers in /dev/shm; the
    // recording's sessions say which are theirs.
    const auto buffers = [&](const std::string& name) {
        const std::string data = recordings_.data(name);
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(data)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("sid-", 0) != 0)
                continue;
            const std::string prefix = "uftrace-" + name.substr(4, name.size() - 8) + "-";
            for (const auto& b : std::filesystem::directory_iterator("/dev/shm")) {
                if (b.path().filename().string().rfind(prefix, 0) == 0)
                    found.push_back(b.path().string());
            }
        }
        return found;
    };
    // Asked to stop before the kill, uftrace wrote out what it had and
    // removed its buffers itself: the recording reads back.
    EXPECT_EQ(buffers("conveyor"), std::vector<std::string>{});
    EXPECT_NO_THROW(trace::load(recordings_.data("conveyor"), "conveyor"));

    // Killed at once, with no time to stop, they are left behind.
    auto killed = start("killed", CONVEYOR_PATH, runner::Input::pipe);
    ASSERT_TRUE(killed->out().wait_line(prod, after(30s)));
    const pid_t killed_group = killed->pid();
    ::kill(-killed_group, SIGKILL);
    EXPECT_EQ(killed->wait(after(5s)).kind, runner::Status::signalled);
    EXPECT_FALSE(buffers("killed").empty()) << "the kill left no buffer: nothing to remove";
    trace::remove_buffers(recordings_.data("killed"));
    EXPECT_EQ(buffers("killed"), std::vector<std::string>{});
}

class RecordedBarrier : public PrivateIpcTest {
protected:
    void SetUp() override
    {
        PrivateIpcTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Outside CI, without uftrace, skipped with the reason; in CI, which
        // installs it, a failure.
        if (const auto why = recordings_.unusable()) {
            if (std::getenv("CI") != nullptr)
                FAIL() << *why;
            GTEST_SKIP() << *why;
        }
    }

    Recordings recordings_;
};

using runner::queue_exists;

// Every line a process printed was written inside the call that printed it:
// the kernel's stamp on the line falls within the call, and lines of
// different processes order as their calls do.
void expect_lines_within_their_calls(const std::vector<Recording>& recordings,
                                     const std::vector<std::vector<runner::Line>>& lines)
{
    std::vector<std::pair<const Call*, Clock::time_point>> all;
    for (std::size_t i = 0; i < recordings.size(); i++) {
        std::vector<const Call*> printed = calls(recordings[i], "puts");
        for (const Call* c : calls(recordings[i], "printf"))
            printed.push_back(c);
        std::sort(printed.begin(), printed.end(),
                  [](const Call* a, const Call* b) { return a->begin < b->begin; });
        ASSERT_EQ(printed.size(), lines[i].size()) << recordings[i].process;
        for (std::size_t k = 0; k < printed.size(); k++) {
            const Clock::time_point stamp = lines[i][k].at;
            EXPECT_GE(stamp, printed[k]->begin - 1ms)
                << recordings[i].process << ": '" << lines[i][k].text << "' "
                << seconds(printed[k]->begin - stamp) << " s before its call";
            EXPECT_LE(stamp, printed[k]->end + 1ms)
                << recordings[i].process << ": '" << lines[i][k].text << "' "
                << seconds(stamp - printed[k]->end) << " s after its call";
            all.emplace_back(printed[k], stamp);
        }
    }
    for (const auto& [a, stamp_a] : all) {
        for (const auto& [b, stamp_b] : all) {
            if (a->end < b->begin) {
                EXPECT_LE(stamp_a, stamp_b);
            }
        }
    }
}

TEST_F(RecordedBarrier, ClientsWaitUntilTheFourthArrivalAndTakeTheSendsInTheOrderTheyBlocked)
{
    auto server = recordings_.start("server", SERVER_PATH);
    ASSERT_TRUE(runner::poll_until(
        [] { return queue_exists("/server.mq") && queue_exists("/client.mq"); }, after(30s)));
    std::vector<std::unique_ptr<Process>> clients;
    for (int i = 1; i <= 4; i++) {
        clients.push_back(recordings_.start("client" + std::to_string(i), CLIENT_PATH));
        // Each client waits before the next arrives.
        ASSERT_TRUE(clients.back()->out().wait_line(narration::client_before, after(30s)));
        std::this_thread::sleep_for(100ms);
    }
    std::vector<Recording> r;
    std::vector<std::vector<runner::Line>> lines;
    r.push_back(recordings_.finish(*server, "server", "server", 0));
    lines.push_back(server->out().lines());
    for (int i = 1; i <= 4; i++) {
        Process& c = *clients[static_cast<std::size_t>(i - 1)];
        r.push_back(
            recordings_.finish(c, "client" + std::to_string(i), "client " + std::to_string(i), 0));
        lines.push_back(c.out().lines());
    }
    const std::vector<Wait> w = trace::waits(r);

    std::vector<const Call*> receives = calls(r[0], "mq_receive");
    std::vector<const Call*> sends = calls(r[0], "mq_send");
    ASSERT_EQ(receives.size(), 4U);
    ASSERT_EQ(sends.size(), 4U);
    std::vector<const Wait*> released;
    for (const Wait& x : w) {
        if (x.object == "/client.mq")
            released.push_back(&x);
    }
    ASSERT_EQ(released.size(), 4U);
    for (std::size_t k = 0; k < 4; k++) {
        const Wait& x = *released[k];
        EXPECT_EQ(x.label, x.process + " waits on /client.mq");
        EXPECT_GT(x.end, receives[3]->end) << x.process << " left before the fourth arrival";
        // The last to arrive may find its release already sent, and pass.
        const std::optional<trace::Release>& by = x.passed ? x.earlier : x.release;
        EXPECT_TRUE(!x.passed || x.process == "client 4") << x.process << " passed";
        ASSERT_TRUE(by.has_value()) << x.process;
        EXPECT_TRUE(x.passed || x.claim == Claim::queue_rule || x.claim == Claim::kernel)
            << x.process;
        EXPECT_EQ(by->process, "server");
        EXPECT_EQ(by->call, "mq_send");
        // The clients blocked in the order they started, 100 ms apart: the
        // queue gives the n-th send to client n.
        const auto n = static_cast<std::size_t>(std::stoi(x.process.substr(7)));
        EXPECT_EQ(by->at, sends[n - 1]->begin) << x.process;
    }
    // The server's receives wait for the clients' sends.
    for (const Wait& x : w) {
        if (x.object == "/server.mq" && x.release) {
            EXPECT_EQ(x.release->process.rfind("client ", 0), 0U);
        }
    }
    expect_lines_within_their_calls(r, lines);
    expect_valid_json(trace::chrome_json(r, w), r, w);
}

}  // namespace

// ---- two waiters, two releasers --------------------------------------------

// The recording without the kernel's record beside it: what the calls alone
// decide.
Recording calls_only(Recording r)
{
    r.wakeups.clear();
    return r;
}

// The calls on the object by threads other than the waiter's that overlap
// the wait, counted from the recording itself.
std::size_t overlapping(const Recording& r, const Wait& w, const std::set<std::string>& releases)
{
    std::size_t n = 0;
    for (const Thread& t : r.threads) {
        for (const Call& c : t.calls) {
            if (t.tid != w.tid && releases.count(c.name) != 0 && c.begin <= w.end &&
                c.end >= w.begin)
                n++;
        }
    }
    return n;
}

// Every wait that several releases overlapped is reported as one of them,
// with them all as candidates, and names nobody; one that a single release
// overlapped names it. Returns how many had several.
std::size_t expect_no_single_name_among_several(const Recording& r, const std::vector<Wait>& w,
                                                const std::string& call,
                                                const std::set<std::string>& releases)
{
    std::size_t several = 0;
    for (const Wait& x : w) {
        if (x.call != call || x.reacquire || x.passed || !x.ended)
            continue;
        const std::size_t n = overlapping(r, x, releases);
        if (n > 1) {
            several++;
            EXPECT_EQ(x.claim, Claim::one_of) << x.label << " at " << seconds(x.end - r.end);
            EXPECT_FALSE(x.release.has_value()) << x.label;
            EXPECT_EQ(x.candidates.size(), n) << x.label;
        } else {
            EXPECT_EQ(n, 1U) << x.label << ": ended by no release";
            EXPECT_EQ(x.claim, Claim::only) << x.label;
            EXPECT_TRUE(x.release.has_value()) << x.label;
        }
    }
    return several;
}

TEST_F(Recorded, TwoWaitersOnASemaphoreNameNoPosterTheRecordingCannotTell)
{
    auto p = start("semaphore", TWO_BY_TWO_PATH, runner::Input::null, {"semaphore"});
    const Recording r = calls_only(finish(*p, "semaphore", "two_by_two", 0));
    const std::vector<Wait> w = trace::waits({r});
    const auto waits =
        std::count_if(w.begin(), w.end(), [](const Wait& x) { return x.call == "sem_wait"; });
    EXPECT_EQ(waits, 40);  // each waiter's twenty
    // Both posters post at about the same moments: most waits overlap both.
    EXPECT_GT(expect_no_single_name_among_several(r, w, "sem_wait", {"sem_post"}), 0U);
}

TEST_F(Recorded, TwoWaitersOnAConditionVariableNameNoSignallerTheRecordingCannotTell)
{
    auto p = start("condition", TWO_BY_TWO_PATH, runner::Input::null, {"condition"});
    const Recording r = calls_only(finish(*p, "condition", "two_by_two", 0));
    const std::vector<Wait> w = trace::waits({r});
    EXPECT_GT(expect_no_single_name_among_several(
                  r, w, "pthread_cond_wait", {"pthread_cond_signal", "pthread_cond_broadcast"}),
              0U);
    // Each re-acquisition's candidates are releases of the mutex by other
    // threads: unlocks, and the other waiter's condition waits, which
    // unlock it as they begin.
    for (const Wait& x : w) {
        if (!x.reacquire)
            continue;
        EXPECT_EQ(x.call, "pthread_cond_wait");
        ASSERT_FALSE(x.candidates.empty());
        for (const trace::Release& c : x.candidates) {
            EXPECT_TRUE(c.call == "pthread_mutex_unlock" || c.call == "pthread_cond_wait")
                << c.call;
            EXPECT_NE(c.tid, x.tid);
        }
    }
}

TEST_F(Recorded, AThreadBlockedWhenTheProgramEndsIsStillWaitingAtTheEnd)
{
    auto p = start("held", TWO_BY_TWO_PATH, runner::Input::null, {"held"});
    const Recording r = finish(*p, "held", "two_by_two", 0);
    const std::vector<Wait> w = trace::waits({r});
    const Wait* held = find(w, "held 1 still in held");
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(held->ended);
    EXPECT_EQ(held->end, r.end);
    EXPECT_GT(seconds(held->end - held->begin), 0.2);  // the program waits 0.3 s
}

// The objects of a program's own monitor, waited on by their names, read
// from the program's debug information: a global's members by their member
// names, and so the members of one on the heap, which the condition waits
// relate to the one class that holds a mutex and condition variables as
// far apart.
TEST_F(Recorded, ObjectsAreNamedByTheProgramsOwnNames)
{
    for (const std::string mode : {"global", "heap"}) {
        SCOPED_TRACE(mode);
        auto p = start(mode, SLOT_PATH, runner::Input::null, {mode});
        const Recording r = finish(*p, mode, "slot", 0);
        EXPECT_EQ(names(r), (std::vector<std::string>{"slot", "consumer 1", "producer 1"}));
        std::map<std::string, std::set<std::string>> objects;  // by the call and function
        for (const Wait& x : trace::waits({r})) {
            if (x.reacquire) {
                objects["re-acquired in " + x.in].insert(x.label);
            } else {
                objects[x.call + " in " + x.in].insert(x.object);
            }
        }
        // The main thread held the lock while the consumer came to it; the
        // consumer waited for the producer's first item, the producer for
        // the consumer to take one.
        using Names = std::set<std::string>;
        EXPECT_EQ(objects["pthread_mutex_lock in take"], Names{"lock"});
        EXPECT_EQ(objects["pthread_cond_wait in take"], Names{"notEmpty"});
        EXPECT_EQ(objects["pthread_cond_wait in put"], Names{"notFull"});
        for (const auto& [in, label] : {std::pair{"take", "take re-acquires lock after notEmpty"},
                                        {"put", "put re-acquires lock after notFull"}}) {
            const Names& labels = objects[std::string("re-acquired in ") + in];
            EXPECT_TRUE(labels.empty() || labels == Names{label}) << *labels.begin();
        }
    }
}

class RecordedQueue : public RecordedBarrier {};

// The stretches of the queue's life between moments when as many sends had
// begun as receives had returned: the receives of a stretch took the
// messages of its sends, in whatever order the kernel gave them. Returns
// each call's stretch, by its begin.
std::map<Clock::time_point, std::size_t> stretches(const Recording& r)
{
    std::vector<std::pair<Clock::time_point, const Call*>> events;  // send begins, receive ends
    for (const Call* c : calls(r, "mq_send"))
        events.emplace_back(c->begin, c);
    for (const Call* c : calls(r, "mq_receive"))
        events.emplace_back(c->end, c);
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
        return a.first < b.first ||
               (a.first == b.first && a.second->name == "mq_send" && b.second->name != "mq_send");
    });
    std::map<Clock::time_point, std::size_t> by_begin;
    std::size_t n = 0;
    int held = 0;
    for (const auto& [at, c] : events) {
        by_begin[c->begin] = n;
        held += c->name == "mq_send" ? 1 : -1;
        if (held == 0)
            n++;
    }
    return by_begin;
}

TEST_F(RecordedQueue, TwoReceiversTakeTheSendsInTheOrderTheyBlocked)
{
    auto p = recordings_.start("queue", TWO_BY_TWO_PATH, runner::Input::null, {"queue"});
    const Recording r = calls_only(recordings_.finish(*p, "queue", "two_by_two", 0));
    const std::vector<Wait> w = trace::waits({r});
    const std::map<Clock::time_point, std::size_t> stretch = stretches(r);
    std::map<std::size_t, std::size_t> receives_in;
    std::map<std::size_t, std::vector<Clock::time_point>> sends_in;
    for (const Call* c : calls(r, "mq_receive"))
        receives_in[stretch.at(c->begin)]++;
    for (const Call* c : calls(r, "mq_send"))
        sends_in[stretch.at(c->begin)].push_back(c->begin);
    std::set<Clock::time_point> given;
    std::size_t receives = 0;
    for (const Wait& x : w) {
        if (x.call != "mq_receive")
            continue;
        receives++;
        EXPECT_EQ(x.object, "/two_by_two.mq");
        ASSERT_TRUE(x.ended) << x.label;
        const std::size_t k = stretch.at(x.begin);
        const std::vector<Clock::time_point>& mine = sends_in[k];
        // A receive alone in its stretch took its one send: the trace
        // names it.
        if (receives_in[k] == 1) {
            ASSERT_EQ(mine.size(), 1U) << x.label;
            const std::optional<trace::Release>& by = x.passed ? x.earlier : x.release;
            ASSERT_TRUE(by.has_value()) << x.label << " at " << seconds(x.end - r.end)
                                        << " names no send, though one alone was its";
            EXPECT_EQ(by->at, mine.front()) << x.label << " at " << seconds(x.end - r.end);
        }
        if (x.claim == Claim::one_of) {
            EXPECT_FALSE(x.release.has_value());
            // Every candidate is a send of its stretch that began before
            // the receive returned.
            for (const trace::Release& c : x.candidates) {
                EXPECT_NE(std::find(mine.begin(), mine.end(), c.at), mine.end()) << x.label;
                EXPECT_LE(c.at, x.end) << x.label;
            }
            continue;
        }
        ASSERT_TRUE(x.passed ? x.earlier.has_value() : x.release.has_value())
            << x.label << ": no send";
        const trace::Release& by = x.passed ? *x.earlier : *x.release;
        EXPECT_TRUE(given.insert(by.at).second) << "a send given twice";
        EXPECT_NE(std::find(mine.begin(), mine.end(), by.at), mine.end())
            << x.label << " took the send at " << seconds(by.at - r.end)
            << ", which is not one of its stretch";
        EXPECT_LE(by.at, x.end) << x.label;
        // In a stretch of two receives and two sends that both began
        // before either receive returned, receivers that entered within
        // 20 ms of each other may have blocked in either order (a
        // preempted thread sleeps in the kernel later than it entered): the
        // data do not decide which send was whose.
        if (receives_in[k] == 2 && mine.size() == 2) {
            for (const Wait& y : w) {
                if (y.call == "mq_receive" && y.tid != x.tid && stretch.at(y.begin) == k &&
                    y.begin > x.begin - 20ms && y.begin < x.begin + 20ms &&
                    std::max(mine[0], mine[1]) <= std::min(x.end, y.end)) {
                    ADD_FAILURE() << x.label << " at " << seconds(x.end - r.end)
                                  << " names the send at " << seconds(by.at - r.end) << ", though "
                                  << y.label << " entered beside it and both sends had begun";
                }
            }
        }
    }
    EXPECT_EQ(receives, 40U);
}

// ---- against the kernel's record --------------------------------------------

// Why the kernel's record cannot be had here, as a failure in CI, which
// installs perf and runs as root, and as a skip elsewhere.
#define SKIP_WITHOUT_KERNEL_RECORD()                                                               \
    do {                                                                                           \
        if (const auto why = trace::kernel_missing()) {                                            \
            if (std::getenv("CI") != nullptr)                                                      \
                FAIL() << *why;                                                                    \
            GTEST_SKIP() << *why;                                                                  \
        }                                                                                          \
    } while (false)

// Every releaser the recording of calls names on its own (the only call
// during the wait, or the queue's rule) is the one whose call made the
// sleep's last wake-up in the kernel's record of the same run; where it
// names none, the kernel's waker is one of its candidates. Returns how many
// waits the kernel's record decided.
std::size_t expect_kernel_agrees(const Recording& recorded)
{
    EXPECT_FALSE(recorded.wakeups.empty()) << "the kernel's record holds no wake-up";
    Recording calls_only = recorded;
    calls_only.wakeups.clear();
    const std::vector<Wait> by_kernel = trace::waits({recorded});
    const std::vector<Wait> by_calls = trace::waits({calls_only});
    // The kernel's record changes what the waits claim, not which calls
    // are waits; only a re-acquisition may go, when the wake-up came after
    // every unlock that could have ended it, and a lock that the kernel
    // never woke during it, which never slept. A sleep inside a signal or a
    // broadcast only the kernel's record shows.
    const auto kernel_only = [](const Wait& x) {
        return x.call == "pthread_cond_signal" || x.call == "pthread_cond_broadcast";
    };
    const auto waits = [&](const std::vector<Wait>& w, bool locks) {
        return std::count_if(w.begin(), w.end(), [&](const Wait& x) {
            return !x.reacquire && !kernel_only(x) && (x.call == "pthread_mutex_lock") == locks;
        });
    };
    EXPECT_EQ(waits(by_kernel, false), waits(by_calls, false));
    EXPECT_LE(waits(by_kernel, true), waits(by_calls, true));
    std::size_t decided = 0;
    for (const Wait& k : by_kernel) {
        if (k.claim != Claim::kernel || kernel_only(k))
            continue;
        decided++;
        const auto same = std::find_if(by_calls.begin(), by_calls.end(), [&](const Wait& c) {
            // A re-acquisition begins at the wake-up the kernel's record
            // gives; it ends where the calls alone end it.
            return c.tid == k.tid && c.reacquire == k.reacquire && c.call == k.call &&
                   (k.reacquire ? c.end == k.end : c.begin == k.begin);
        });
        if (same == by_calls.end()) {
            ADD_FAILURE() << k.label << " not found without the kernel's record";
            continue;
        }
        if (same->release) {
            EXPECT_EQ(same->release->tid, k.release->tid)
                << k.label << ": named " << same->release->thread << ", the kernel says "
                << k.release->thread;
            EXPECT_EQ(same->release->at, k.release->at) << k.label;
        } else {
            EXPECT_EQ(same->claim, Claim::one_of) << k.label;
        }
    }
    return decided;
}

TEST_F(Recorded, EveryNamedPosterAndSignallerIsTheKernelsWaker)
{
    SKIP_WITHOUT_KERNEL_RECORD();
    for (const std::string mode : {"semaphore", "condition"}) {
        auto p = start(mode, TWO_BY_TWO_PATH, runner::Input::null, {mode});
        const Recording r = finish(*p, mode, "two_by_two", 0);
        EXPECT_GT(expect_kernel_agrees(r), 20U) << mode;
    }
}

TEST_F(RecordedQueue, EveryNamedSendIsTheKernelsWaker)
{
    SKIP_WITHOUT_KERNEL_RECORD();
    auto p = recordings_.start("queue", TWO_BY_TWO_PATH, runner::Input::null, {"queue"});
    const Recording r = recordings_.finish(*p, "queue", "two_by_two", 0);
    EXPECT_GT(expect_kernel_agrees(r), 20U);
}
