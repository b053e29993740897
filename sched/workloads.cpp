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
    return make_semaphores(s, setting);
}

std::string configuration_help()
{
    return "  conveyor: capacity=2 (1-5) producers=2 (0-4) items=2 (items each, 0-4)\n"
           "            consumers=2 (0-2) keys=sb (what main types: s stops, b starts; up to 4)\n"
           "  barrier:  stale-arrivals=0 stale-releases=0 (0-4: messages an earlier run left\n"
           "            in /server.mq and /client.mq)\n"
           "  baton, tandem: none\n";
}

std::string guarantees(std::string_view technique)
{
    if (technique == "conveyor") {
        return "0 <= count <= size after every step, and in == (out + count) % size whenever "
               "the mutex is free (capacity); no extract from an empty buffer (empty); every "
               "item out once and in order, from the slot it went into (order); no insert "
               "into a stopped buffer (stop); start returns with the buffer running, every "
               "item of the stop out and no producer left waiting on canInsert (start); and "
               "when no thread can move, each waits for a reason that still holds and every "
               "item has come out (deadlock)";
    }
    if (technique == "baton") {
        return "'Thread A: after synchronization' never before 'Thread B: before "
               "synchronization', each line once (order); every thread ends (deadlock)";
    }
    if (technique == "tandem") {
        return "neither after-line before both before-lines, each line once (order); every "
               "thread ends (deadlock)";
    }
    return "the server's lines are four arrivals, then four releases, each client prints "
           "its two lines and no client's after-line comes before the last before-line "
           "(order); every program ends (deadlock), with status 0 (status)";
}

}  // namespace sched
