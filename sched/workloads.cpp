/*
 * Chooses, by a subject's technique name, which builder makes its workload, and holds the texts
 * that describe configurations and guarantees. The setting passes through unread, so checking its
 * names and ranges is left to the builders. The texts are fixed strings that nothing here ties to
 * the checks, so they must be changed by hand along with them.
 */
#include "workloads.h"

namespace sched {

Made make_monitor(const Subject& s, const Setting& setting);
Made make_semaphores(const Subject& s, const Setting& setting);
Made make_barrier(const Subject& s, const Setting& setting);

Made make_workload(const Subject& s, const Setting& setting)
{
    if (s.technique == "conveyor")
        return make_monitor(s, setting);
    if (s.technique == "barrier")
        return make_barrier(s, setting);
    // Reached by baton, tandem and any other name, so a new technique needs its own test above.
    return make_semaphores(s, setting);
}

std::string configuration_help()
{
    // Each line ends in a newline here, unlike the sentences guarantees returns.
    return "  conveyor: capacity=2 (1-5) producers=2 (0-4) items=2 (items each, 0-4)\n"
           "            consumers=2 (0-2) keys=sb (what main types: s stops, b starts; up to 4)\n"
           "  barrier:  stale-arrivals=0 stale-releases=0 (0-4: messages an earlier run left\n"
           "            in /server.mq and /client.mq)\n"
           "  baton, tandem: none\n";
}

std::string guarantees(std::string_view technique)
{
    // The ring equation wraps: with size 3, out 2 and count 2, in must be (2 + 2) % 3 = 1.
    if (technique == "conveyor") {
        return "0 <= count <= size after every step (over_capacity, extract_from_empty) and "
               "in == (out + count) % size whenever the mutex is free; at insert's return the "
               "item in the newest slot and at extract's return the oldest item taken, so every "
               "item comes out once and in order (out_of_order); no insert into a stopped "
               "buffer (stop_ignored); start returns with every item of the stop out "
               "(start_before_drained) and no producer left waiting on canInsert "
               "(producer_not_woken); and when no thread can move, each waits for a reason "
               "that still holds (producer_not_woken, consumer_not_woken, start_not_woken, "
               "start_on_running) and every item has come out";
    }
    if (technique == "baton") {
        return "'Thread A: after synchronization' never before 'Thread B: before "
               "synchronization' (semaphore_order), each line once (semaphore_lines); every "
               "thread ends (still_running)";
    }
    if (technique == "tandem") {
        return "neither after-line before both before-lines (semaphore_order), each line once "
               "(semaphore_lines); every thread ends (still_running)";
    }
    // The fallback here is the barrier's text, whereas make_workload falls back to semaphores; a
    // technique added to neither would get a mismatched pair.
    return "the server's lines are four arrivals, then four releases (server_lines), each "
           "client prints its two lines (client_lines) and no client's after-line comes "
           "before the last before-line (barrier_passed_early); every program ends "
           "(still_running), with status 0 (status)";
}

}  // namespace sched
