# The classic mistakes, each a small change to one source of a right program.
# The build applies each to a copy of that source (apply.cmake) and builds
# the program again from it, under mistakes/NAME/ in the build tree; a FROM
# text that does not occur exactly once in the source fails the build, so a
# change to the right program that moves a mistake's text is noticed at once.
#
# mistake(NAME PROGRAM program SOURCE file MODEL model-test
#         [FROM text TO text]... TESTS gtest-filter BREAKS line)
#   PROGRAM  the program built with the change, a row of techniques.cmake
#   SOURCE   the source changed, from the project's top: one of the
#            program's SOURCES in techniques.cmake
#   FROM/TO  applied in order; each FROM must occur exactly once by then
#   MODEL    the model test (models/) of the same mistake
#   BREAKS   what goes wrong, in one line
#   TESTS    "cannot: why", where the C++ tests of the technique cannot go
#            red on it; "stress" where only the monitor's stress test does;
#            without it, the technique's tests must go red on it
#            (tests/CMakeLists.txt), under the spurious-wake preload where
#            that is how the tour provokes it
#   SHOWS    the kind of fault (narration::Broken, by its name in
#            narration/narration.cpp) that the tour's checks find in a run
#            of the mistake's program, or "cannot: why" where no run of it
#            shows the fault in bounded time
#   PROVOKE  how the tour provokes it, try after try: "repeat" (runs as they
#            come), "random-sleep" (every pause of the program lasts a random
#            part of its length), "post-pause" (every sem_post
#            followed by a pause of 2 ms, as if the poster were preempted
#            there, so that the thread it wakes runs first), "wake-pause" (every
#            return from pthread_cond_wait 100 ms late, the mutex free
#            meanwhile, so that another thread may take what the wake-up
#            announced), "spurious-wake" (every other pthread_cond_wait of
#            each thread, its first included, returns at once, unsignalled,
#            as POSIX allows) or "start-running" (conveyor: b once
#            more on a running buffer)
#   EXPLORE  where the controlled scheduler (sched/, tour --explore) finds
#            the fault SHOWS names: the smallest bounds that find it
#            (preemptions=, spurious=: with one fewer of either no schedule
#            breaks it) and the configuration (conveyor: capacity=,
#            producers=, items=, consumers=, keys=), in words NAME=VALUE;
#            without it, the scheduler cannot reach the mistake

# watch(PROGRAM program SOURCE file [FROM text TO text]...)
# Changes applied to every mistake build of the program after the mistake's
# own: they add the watch (watch.h), which tells on standard error what the
# right program's narration cannot show.
watch(PROGRAM conveyor SOURCE conveyor/circular_array.cpp
  FROM [=[#include "circular_array.h"
]=]
  TO   [=[#include "circular_array.h"
#include "watch.h"
]=]
  FROM [=[    count++;
]=]
  TO   [=[    count++;
    watch::inserted(value, count, size, stopped);
    watch::changed(count, size, stopped);
]=]
  FROM [=[    count--;
]=]
  TO   [=[    count--;
    watch::extracted(value, count);
    watch::changed(count, size, stopped);
]=]
  FROM [=[        pthread_cond_wait(&canInsert, &mutex);
]=]
  TO   [=[        watch::wait(watch::producer, &canInsert, &mutex, count, size, stopped);
]=]
  FROM [=[        pthread_cond_wait(&canExtract, &mutex);
]=]
  TO   [=[        watch::wait(watch::consumer, &canExtract, &mutex, count, size, stopped);
]=]
  FROM [=[        pthread_cond_wait(&drained, &mutex);
]=]
  TO   [=[        watch::wait(watch::starter, &drained, &mutex, count, size, stopped);
]=]
  FROM [=[    stopped = 1;
]=]
  TO   [=[    stopped = 1;
    watch::changed(count, size, stopped);
]=]
  FROM [=[    stopped = 0;
    // Broadcast, not signal]=]
  TO   [=[    stopped = 0;
    watch::changed(count, size, stopped);
    // Broadcast, not signal]=])

mistake(insert_if PROGRAM conveyor SOURCE conveyor/circular_array.cpp
  FROM [=[while (count == size || stopped != 0)]=]
  TO   [=[if (count == size || stopped != 0)]=]
  MODEL monitor.insert_if
  EXPLORE "preemptions=0 spurious=1 capacity=1 producers=1 items=2 consumers=1 keys=b"
  SHOWS over_capacity
  PROVOKE wake-pause
  BREAKS "a producer woken while another has taken the free slot inserts into a full buffer")

mistake(extract_if PROGRAM conveyor SOURCE conveyor/circular_array.cpp
  FROM [=[while (count == 0)]=]
  TO   [=[if (count == 0)]=]
  MODEL monitor.extract_if
  EXPLORE "preemptions=0 spurious=1 capacity=2 producers=1 items=1 consumers=1 keys="
  SHOWS extract_from_empty
  PROVOKE spurious-wake
  BREAKS "a consumer woken after the other has taken the item extracts from an empty buffer")

mistake(start_if PROGRAM conveyor SOURCE conveyor/circular_array.cpp
  FROM [=[while (stopped == 1 && count > 0)]=]
  TO   [=[if (stopped == 1 && count > 0)]=]
  MODEL monitor.start_if
  EXPLORE "preemptions=1 spurious=1 capacity=2 producers=1 items=1 consumers=1 keys=sb"
  SHOWS start_before_drained
  PROVOKE spurious-wake
  BREAKS "a spurious wake-up lets start return before the stopped buffer has drained")

# The watch tells of a producer that start leaves waiting 0.5 s of the
# program's time after start returned, where it would wait until an extract
# woke it, a pause later.
mistake(start_signal PROGRAM conveyor SOURCE conveyor/circular_array.cpp
  FROM [=[pthread_cond_broadcast(&canInsert);]=]
  TO   [=[pthread_cond_signal(&canInsert);]=]
  MODEL monitor.start_signal
  EXPLORE "preemptions=1 spurious=0 capacity=2 producers=2 items=1 consumers=0 keys=sb"
  SHOWS producer_not_woken
  PROVOKE repeat
  BREAKS "start wakes one held producer; the others wait until extracts happen to wake them")

# The watch tells of the start 0.5 s of the program's time after the
# stopped buffer has drained.
mistake(no_drained PROGRAM conveyor SOURCE conveyor/circular_array.cpp
  FROM [=[pthread_cond_broadcast(&drained);]=]
  TO   [=[/* the drain is announced to no one */]=]
  MODEL monitor.no_drained
  EXPLORE "preemptions=1 spurious=0 capacity=2 producers=1 items=1 consumers=1 keys=sb"
  SHOWS start_not_woken
  PROVOKE repeat
  BREAKS "the extract that empties a stopped buffer wakes no start: start waits for ever")

# Provoked by random pauses: with the workers' equal pauses, the producers
# that come after the stop can find the buffer full and wait, and show
# nothing.
mistake(stop_ignored PROGRAM conveyor SOURCE conveyor/circular_array.cpp
  FROM [=[while (count == size || stopped != 0)]=]
  TO   [=[while (count == size)]=]
  MODEL monitor.stop_ignored
  EXPLORE "preemptions=0 spurious=0 capacity=2 producers=1 items=1 consumers=0 keys=s"
  SHOWS stop_ignored
  PROVOKE random-sleep
  BREAKS "producers go on inserting after s, and start may never see the buffer drained")

# The watch tells of a consumer that waits on the drained buffer and misses
# the inserts of the producers that start lets go, 0.5 s of the program's
# time later. The late wake-ups hold start and the producers it wakes 100
# ms, long enough for the consumer that comes for the last item just after
# the other has taken it to wait; without them that consumer can come just
# after start has let the producers go, and find their items.
mistake(signal_before_wait PROGRAM conveyor SOURCE conveyor/circular_array.cpp
  FROM [=[    while (count == size || stopped != 0)]=]
  TO   [=[    pthread_cond_signal(&canExtract);
    while (count == size || stopped != 0)]=]
  FROM [=[    count++;
    pthread_cond_signal(&canExtract);
]=]
  TO   [=[    count++;
]=]
  MODEL monitor.signal_before_wait
  EXPLORE "preemptions=1 spurious=0 capacity=2 producers=1 items=1 consumers=1 keys=sb"
  SHOWS consumer_not_woken
  PROVOKE wake-pause
  BREAKS "an item stored after the producer waited is announced to no consumer")

# The watch tells of the second start 0.5 s of the program's time after it
# began to wait on a running buffer.
mistake(start_waits_nonempty PROGRAM conveyor SOURCE conveyor/circular_array.cpp
  FROM [=[while (stopped == 1 && count > 0)]=]
  TO   [=[while (count > 0)]=]
  MODEL monitor.start_waits_nonempty
  EXPLORE "preemptions=1 spurious=0 capacity=2 producers=1 items=1 consumers=1 keys=b"
  SHOWS start_on_running
  PROVOKE start-running
  BREAKS "b on a running buffer that holds items waits for a drain that nobody announces")

mistake(in_before_store PROGRAM conveyor SOURCE conveyor/circular_array.cpp
  FROM [=[    buffer[in] = value;
    in = (in + 1) % size;]=]
  TO   [=[    in = (in + 1) % size;
    buffer[in] = value;]=]
  MODEL monitor.in_before_store
  EXPLORE "preemptions=0 spurious=0 capacity=2 producers=1 items=1 consumers=0 keys="
  SHOWS out_of_order
  PROVOKE repeat
  BREAKS "each item lands one slot ahead: the consumers read a slot never written")

mistake(out_before_read PROGRAM conveyor SOURCE conveyor/circular_array.cpp
  FROM [=[    value = buffer[out];
    out = (out + 1) % size;]=]
  TO   [=[    out = (out + 1) % size;
    value = buffer[out];]=]
  MODEL monitor.out_before_read
  EXPLORE "preemptions=0 spurious=0 capacity=2 producers=1 items=1 consumers=1 keys="
  SHOWS out_of_order
  PROVOKE repeat
  BREAKS "each extract reads the slot after the oldest item: items out of order, one never written")

mistake(a_no_wait PROGRAM baton SOURCE semaphores/baton.cpp
  FROM [=[    sem_wait(&sa);  // held here until B has printed its before-line
]=]
  TO   [=[    // A goes on at once, whether B has arrived or not
]=]
  MODEL baton.a_no_wait
  EXPLORE "preemptions=0 spurious=0"
  SHOWS semaphore_order
  PROVOKE repeat
  BREAKS "A's after-line comes before B's before-line")

mistake(baton_post_before_line PROGRAM baton SOURCE semaphores/baton.cpp
  FROM [=[    say("Thread B: before synchronization");
    sem_post(&sa);  // wakes A
]=]
  TO   [=[    sem_post(&sa);  // wakes A
    say("Thread B: before synchronization");
]=]
  TESTS "cannot: the randomised runs of the semaphore tests went red on it in 2 of 8 runs, too seldom for a test that must not flake"
  MODEL baton.post_before_line
  EXPLORE "preemptions=1 spurious=0"
  SHOWS semaphore_order
  PROVOKE post-pause
  BREAKS "A may pass, and print its after-line, before B's before-line is out")

mistake(wait_first PROGRAM tandem SOURCE semaphores/tandem.cpp
  FROM [=[    sem_post(&sb);  // A has arrived; remembered until B waits
    sem_wait(&sa);  // held here until B has arrived
]=]
  TO   [=[    sem_wait(&sa);  // held here until B has arrived
    sem_post(&sb);  // A has arrived; remembered until B waits
]=]
  FROM [=[    sem_post(&sa);  // B has arrived
    sem_wait(&sb);  // held here until A has arrived
]=]
  TO   [=[    sem_wait(&sb);  // held here until A has arrived
    sem_post(&sa);  // B has arrived
]=]
  MODEL tandem.wait_first
  EXPLORE "preemptions=0 spurious=0"
  SHOWS still_running
  PROVOKE repeat
  BREAKS "each thread waits for the other's post before its own: both wait for ever")

mistake(tandem_post_before_line PROGRAM tandem SOURCE semaphores/tandem.cpp
  FROM [=[    say("Thread B: before synchronization");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sem_post(&sa);  // B has arrived
]=]
  TO   [=[    std::this_thread::sleep_for(std::chrono::seconds(2));
    sem_post(&sa);  // B has arrived
    say("Thread B: before synchronization");
]=]
  TESTS "cannot: the randomised runs of the semaphore tests went red on it in 2 of 8 runs, too seldom for a test that must not flake"
  MODEL tandem.post_before_line
  EXPLORE "preemptions=1 spurious=0"
  SHOWS semaphore_order
  PROVOKE post-pause
  BREAKS "B posts before its before-line: A may print its after-line first")

mistake(server_three PROGRAM server SOURCE barrier/server.cpp
  FROM [=[    for (int i = 0; i < nthreads; i++) {]=]
  TO   [=[    for (int i = 0; i < nthreads - 1; i++) {]=]
  MODEL barrier.server_three
  EXPLORE "preemptions=0 spurious=0"
  SHOWS server_lines
  PROVOKE repeat
  BREAKS "the server releases after three arrivals: three clients pass before the fourth arrives")

mistake(client_no_wait PROGRAM client SOURCE barrier/client.cpp
  FROM [=[    unsigned int priority = 0;
    // Waits here until the server has gathered every party and sent the
    // releases, or at once if a release is left over from an earlier run.
    if (mq_receive(client_q, token, token_size, &priority) == -1)
        fail("Error in receive");
]=]
  TO   [=[    // passes without waiting for the release
]=]
  MODEL barrier.client_no_wait
  EXPLORE "preemptions=0 spurious=0"
  SHOWS barrier_passed_early
  PROVOKE repeat
  BREAKS "a client passes the barrier as soon as it has arrived, before the others")
