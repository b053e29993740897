/*
 * monitor.pml: the CircularArray monitor of conveyor/circular_array.cpp, with
 * the threads of conveyor/conveyor.cpp around it: producers that insert for
 * ever, consumers that extract for ever, and a console that types "s" and "b".
 *
 * The configuration comes from the command line (spin -DCAPACITY=1 ...):
 *   CAPACITY   slots in the buffer (the program uses 5)
 *   PRODUCERS  producer threads, 1 to 3 (the program runs 4)
 *   CONSUMERS  consumer threads, 0 to 2 (the program runs 2)
 *   COMMANDS   keys the console types, each "s" or "b" in any order, before
 *              a last "b"; after it the console falls silent. 0: it types
 *              "s", then "b", for ever.
 *   SPURIOUS   spurious wake-ups allowed in one run. POSIX allows any number;
 *              a bound is what keeps a lost wake-up visible: with unbounded
 *              ones a waiter can always be woken by chance, and a missing
 *              signal is never noticed.
 *   TURN       1 adds the claim "turn" below, for the search for cycles.
 *   LIMIT      1 or 2 adds one of two checks that the code does not pass,
 *              each a finite piece of the cycle that breaks "turn":
 *              1: a producer that start woke from a stop gets its turn
 *                 before the console's next stop;
 *              2: no producer waiting on canInsert is passed over by two
 *                 signals in a row.
 *
 * Granularity. The fields are touched only under the mutex, so no thread can
 * see them between taking the mutex and giving it up. Each stretch of code
 * from a lock to the next unlock or wait is therefore one atomic step here;
 * splitting it would multiply states without adding a single interleaving
 * that another thread could tell apart. A wait gives the mutex up and joins
 * the waiters in one step, as pthread_cond_wait does; the thread's next step
 * is taken only once it has been woken, and it begins by taking the mutex
 * again.
 *
 * The printf lines are the story of a counterexample (spin -t replays them);
 * the search ignores them.
 *
 * Checks, and what is not promised:
 *   - 0 <= count <= size, and in == (out + count) % size: at every change.
 *   - No insert completes while the buffer is stopped.
 *   - When the console's start returns, every item that was in the buffer at
 *     its stop has been extracted (the console's own tally, `pending`), and no
 *     producer still waits on canInsert.
 *   - No state in which every thread is blocked (pan's invalid end states),
 *     in configurations with a consumer: the console's last key is always "b",
 *     so a stop never stays in force. With no consumer, producers that fill
 *     the buffer and wait for ever are correct, and that search runs with -E.
 *   - With TURN: a producer held by a stop gets to insert in the end. With
 *     two producers that is not promised: the console may stop again before
 *     a woken producer has run (LIMIT 1), and every signal may pick the other
 *     producer (LIMIT 2); both can go on for ever in a weakly fair run. With
 *     one producer and a console that falls silent it is promised, under
 *     weak fairness.
 *
 * The broken variants below are applied to this text at test time by
 * models/model_check (FROM is replaced by TO, and must occur exactly once).
 *
 * VARIANT insert_if: an if for the while in insert.
 *   FROM: do :: count == CAPACITY || stopped != 0 -> insert_waits() :: else -> break od
 *   TO:   if :: count == CAPACITY || stopped != 0 -> insert_waits() :: else -> skip fi
 *   Exposed by capacity 1, two producers, no consumer: a producer waiting on
 *   the full buffer is woken by start's broadcast, does not look again, and
 *   inserts (count <= size breaks). With a consumer, the shortest run is
 *   another: a producer woken by an extract's signal finds, when it runs,
 *   that the console has stopped the buffer meanwhile, and inserts all the
 *   same (no insert while stopped). A spurious wake-up does as well.
 *
 * VARIANT start_signal: a signal for the broadcast in start.
 *   FROM: broadcast(CAN_INSERT)
 *   TO:   signal(CAN_INSERT)
 *   With a consumer running, count <= size and the absence of deadlock
 *   both still hold: the producer left waiting is woken by a later extract.
 *   What exposes it is the check at start's return (no producer still waits
 *   on canInsert), in any configuration with two producers held by a stop
 *   (capacity 2, two producers, one consumer in the tests). With no
 *   consumer the producer left behind waits beside free slots for ever.
 *
 * VARIANT no_drained: the extract that empties a stopped buffer does not
 * broadcast drained.
 *   FROM: broadcast(DRAINED)
 *   TO:   skip
 *   Exposed by any configuration with a consumer: a stop with an item in the
 *   buffer, then "b": the console waits on drained for ever, the consumers
 *   empty the buffer and wait on canExtract, the producers wait on canInsert
 *   (every thread blocked).
 *
 * VARIANT stop_ignored: insert does not look at the stop flag.
 *   FROM: count == CAPACITY || stopped != 0 -> insert_waits()
 *   TO:   count == CAPACITY -> insert_waits()
 *   Exposed by any configuration: a producer inserts after "s" (no insert
 *   completes while stopped).
 */

#ifndef CAPACITY
#define CAPACITY 2
#endif
#ifndef PRODUCERS
#define PRODUCERS 2
#endif
#ifndef CONSUMERS
#define CONSUMERS 1
#endif
#ifndef COMMANDS
#define COMMANDS 2
#endif
#ifndef SPURIOUS
#define SPURIOUS 1
#endif
#ifndef TURN
#define TURN 0
#endif
#ifndef LIMIT
#define LIMIT 0
#endif

/* Threads are numbered: producers 0.., then consumers, then the console. */
#define CONSOLE (PRODUCERS + CONSUMERS)
#define FREE 255

#define CAN_INSERT 0
#define CAN_EXTRACT 1
#define DRAINED 2

/* The fields of CircularArray. buffer[] is left out: no check reads the
 * values, and in and out say where they would be. */
byte owner = FREE;   /* mutex: the thread that holds it */
byte waiters[3];     /* for each condition variable, bit t: thread t waits on it */
byte count = 0;
bit stopped = 0;
byte in = 0;
byte out = 0;

/* What the checks need, and the code does not have. */
byte pending = 0;    /* items in the buffer at the last stop, not yet extracted */
bool held[PRODUCERS];  /* producer p waited on canInsert while stopped, and
                          has not inserted since */
bool woken[PRODUCERS]; /* producer p was woken by start while held, and has
                          not run since (LIMIT 1) */
byte passed[PRODUCERS];  /* signals on canInsert that woke another producer
                            while producer p waited there (LIMIT 2) */
byte spurious = SPURIOUS;  /* spurious wake-ups left in this run */
byte pick = 0;       /* scratch for the steps that go through the threads, */
bit listed = 0;      /* 0 between steps */

/* The story's names for threads and condition variables. */
inline say(t) {
  if
  :: t < PRODUCERS -> printf("producer %d", t + 1)
  :: t >= PRODUCERS && t < CONSOLE -> printf("consumer %d", t - PRODUCERS + 1)
  :: else -> printf("the console")
  fi
}
inline say_cv(cv) {
  if
  :: cv == CAN_INSERT -> printf("canInsert")
  :: cv == CAN_EXTRACT -> printf("canExtract")
  :: else -> printf("drained")
  fi
}

/* pthread_mutex_lock(&mutex): taken by the thread whose step it is. */
inline lock() {
  owner == FREE -> owner = me
}
/* pthread_mutex_unlock(&mutex) */
inline unlock() {
  assert(owner == me);
  owner = FREE
}

/* pthread_cond_wait(&cv, &mutex): join the waiters and give the mutex up in
 * one step, block until a signal, a broadcast or a spurious wake-up takes
 * this thread out of the waiters, then take the mutex again. */
inline wait(cv) {
  assert(owner == me);
  waiters[cv] = waiters[cv] | (1 << me);
  owner = FREE;
  (waiters[cv] & (1 << me)) == 0;
  lock()
}

/* pthread_cond_signal(&cv): wakes exactly one waiter, any one of them, or
 * nobody if none waits. POSIX lets a signal wake more than one; those extra
 * wake-ups look like spurious ones, which the model has (bounded). */
inline signal(cv) {
  if
  :: waiters[cv] == 0 -> skip
  :: else ->
     do
     :: (waiters[cv] >> pick) & 1 -> break
     :: (waiters[cv] >> (pick + 1)) != 0 -> pick++
     od;
     waiters[cv] = waiters[cv] & ~(1 << pick);
     printf("@ "); say(me); printf(" signals "); say_cv(cv);
     printf(": "); say(pick); printf(" wakes\n");
#if LIMIT == 2
     if
     :: cv == CAN_INSERT ->
        pick = 0;
        do
        :: pick == PRODUCERS -> break
        :: pick < PRODUCERS && ((waiters[CAN_INSERT] >> pick) & 1) ->
           passed[pick]++;
           if
           :: passed[pick] >= 2 ->
              printf("@ that is the second signal in a row that passes "); say(pick);
              printf(" over\n")
           :: else -> skip
           fi;
           assert(passed[pick] < 2);
           pick++
        :: pick < PRODUCERS && !((waiters[CAN_INSERT] >> pick) & 1) -> pick++
        od
     :: else -> skip
     fi;
#endif
     pick = 0
  fi
}

/* pthread_cond_broadcast(&cv): wakes every waiter. */
inline broadcast(cv) {
  printf("@ "); say(me); printf(" broadcasts "); say_cv(cv);
  if
  :: waiters[cv] == 0 -> printf(": nobody waits there\n")
  :: else ->
     printf(", waking ");
     do
     :: pick == CONSOLE -> break
     :: pick < CONSOLE && ((waiters[cv] >> pick) & 1) ->
        if :: listed -> printf(" and ") :: else -> listed = 1 fi;
        say(pick);
        if
        :: pick < PRODUCERS && held[pick] -> woken[pick] = true
        :: else -> skip
        fi;
        pick++
     :: pick < CONSOLE && !((waiters[cv] >> pick) & 1) -> pick++
     od;
     printf("\n");
     waiters[cv] = 0;
     pick = 0;
     listed = 0
  fi
}

/* insert, the body of the while loop: why the producer waits, then
 * pthread_cond_wait(&canInsert, &mutex). */
inline insert_waits() {
  printf("@ "); say(me);
  if
  :: stopped != 0 -> printf(" finds the buffer stopped"); held[me] = true
  :: else -> printf(" finds the buffer full")
  fi;
  printf(" and waits on canInsert\n");
  wait(CAN_INSERT);
  woken[me] = false;
  passed[me] = 0
}

/* CircularArray::insert */
inline insert() {
  atomic {
    /* pthread_mutex_lock(&mutex) */
    lock();
    /* while (count == size || stopped != 0) pthread_cond_wait(&canInsert, &mutex) */
    do :: count == CAPACITY || stopped != 0 -> insert_waits() :: else -> break od;
    /* buffer[in] = value; in = (in + 1) % size; count++ */
    in = (in + 1) % CAPACITY;
    count++;
    held[me] = false;
    woken[me] = false;
    printf("@ "); say(me); printf(" inserts");
    if
    :: count > CAPACITY -> printf(" into a full buffer")
    :: count <= CAPACITY && stopped != 0 -> printf(" into a stopped buffer")
    :: else -> skip
    fi;
    printf(": count becomes %d of %d\n", count, CAPACITY);
    assert(count <= CAPACITY && in == (out + count) % CAPACITY);
    assert(stopped == 0);
    /* pthread_cond_signal(&canExtract) */
    signal(CAN_EXTRACT);
    /* pthread_mutex_unlock(&mutex) */
    unlock()
  }
}

/* CircularArray::extract */
inline extract() {
  atomic {
    /* pthread_mutex_lock(&mutex) */
    lock();
    /* while (count == 0) pthread_cond_wait(&canExtract, &mutex) */
    do
    :: count == 0 ->
       printf("@ "); say(me); printf(" finds the buffer empty and waits on canExtract\n");
       wait(CAN_EXTRACT)
    :: else -> break
    od;
    /* value = buffer[out]; out = (out + 1) % size; count-- */
    out = (out + 1) % CAPACITY;
    count--;
    if
    :: pending > 0 -> pending--
    :: else -> skip
    fi;
    printf("@ "); say(me); printf(" extracts: count becomes %d of %d\n", count, CAPACITY);
    assert(count <= CAPACITY && in == (out + count) % CAPACITY);
    /* if (stopped == 1 && count == 0) pthread_cond_broadcast(&drained);
     * else if (stopped == 0) pthread_cond_signal(&canInsert); */
    if
    :: stopped == 1 && count == 0 -> broadcast(DRAINED)
    :: else ->
       if
       :: stopped == 0 -> signal(CAN_INSERT)
       :: else -> skip
       fi
    fi;
    /* pthread_mutex_unlock(&mutex) */
    unlock()
  }
}

/* CircularArray::stop */
inline stop() {
  atomic {
    /* pthread_mutex_lock(&mutex); stopped = 1; pthread_mutex_unlock(&mutex) */
    lock();
#if LIMIT == 1
    do
    :: pick == PRODUCERS -> break
    :: pick < PRODUCERS && woken[pick] ->
       printf("@ the console types s again before "); say(pick);
       printf(", woken by the last b, has had its turn\n");
       assert(!woken[pick]);
       pick++
    :: pick < PRODUCERS && !woken[pick] -> pick++
    od;
    pick = 0;
#endif
    stopped = 1;
    pending = count;
    printf("@ the console types s: the buffer stops, holding %d item", count);
    if :: count == 1 -> printf("\n") :: else -> printf("s\n") fi;
    unlock()
  }
}

/* CircularArray::start, and the console's checks when it returns. */
inline start() {
  atomic {
    printf("@ the console types b\n");
    /* pthread_mutex_lock(&mutex) */
    lock();
    /* while (stopped == 1 && count > 0) pthread_cond_wait(&drained, &mutex) */
    do
    :: stopped == 1 && count > 0 ->
       printf("@ the console finds %d item", count);
       if :: count == 1 -> skip :: else -> printf("s") fi;
       printf(" in the stopped buffer and waits on drained\n");
       wait(DRAINED)
    :: else -> break
    od;
    /* stopped = 0 */
    stopped = 0;
    /* pthread_cond_broadcast(&canInsert) */
    broadcast(CAN_INSERT);
    /* pthread_mutex_unlock(&mutex): start returns */
    unlock();
    if
    :: pending > 0 ->
       printf("@ start returns, yet %d item", pending);
       if :: pending == 1 -> printf(" from before the stop is") :: else -> printf("s from before the stop are") fi;
       printf(" still in the buffer\n")
    :: waiters[CAN_INSERT] != 0 ->
       printf("@ start returns, yet ");
       do
       :: pick == CONSOLE -> break
       :: pick < CONSOLE && ((waiters[CAN_INSERT] >> pick) & 1) ->
          if :: listed -> printf(" and ") :: else -> listed = 1 fi;
          say(pick); pick++
       :: pick < CONSOLE && !((waiters[CAN_INSERT] >> pick) & 1) -> pick++
       od;
       pick = 0;
       listed = 0;
       printf(" still waits on canInsert\n")
    :: else -> skip
    fi;
    assert(pending == 0);
    assert(waiters[CAN_INSERT] == 0)
  }
}

/* conveyor.cpp, producer(): insert for ever. The two-second pause only
 * spaces the calls out in time, which the model leaves free. */
proctype producer(byte me) {
  do :: insert() od
}

/* conveyor.cpp, consumer(): extract for ever. */
proctype consumer(byte me) {
  do :: extract() od
}

/* conveyor.cpp, main's console loop: "s" calls stop(), "b" calls start().
 * "q" ends the process and is left out: it ends every check with it. */
proctype console() {
  byte me = CONSOLE;
#if COMMANDS == 0
  do :: stop(); start() od
#else
  byte typed = 0;
  do
  :: typed < COMMANDS -> stop(); typed++
  :: typed < COMMANDS -> start(); typed++
  :: typed == COMMANDS -> break
  od;
  /* the last key is "b": no stop stays in force */
  start()
#endif
}

/* The spurious wake-ups: at most SPURIOUS times, any waiting thread leaves
 * its condition variable without being signalled. */
proctype spurious_wakeups() {
end:
  do
  :: spurious > 0 ->
     atomic {
       (waiters[CAN_INSERT] | waiters[CAN_EXTRACT] | waiters[DRAINED]) != 0;
       /* any one of the waiting threads, as in signal() */
       do
       :: ((waiters[CAN_INSERT] | waiters[CAN_EXTRACT] | waiters[DRAINED]) >> pick) & 1 -> break
       :: ((waiters[CAN_INSERT] | waiters[CAN_EXTRACT] | waiters[DRAINED]) >> (pick + 1)) != 0 ->
          pick++
       od;
       waiters[CAN_INSERT] = waiters[CAN_INSERT] & ~(1 << pick);
       waiters[CAN_EXTRACT] = waiters[CAN_EXTRACT] & ~(1 << pick);
       waiters[DRAINED] = waiters[DRAINED] & ~(1 << pick);
       spurious--;
       printf("@ "); say(pick); printf(" wakes spuriously: nobody signalled\n");
       pick = 0
     }
  od
}

init {
  byte p = 0;
  atomic {
    do
    :: p < PRODUCERS -> run producer(p); p++
    :: else -> break
    od;
    p = 0;
    do
    :: p < CONSUMERS -> run consumer(PRODUCERS + p); p++
    :: else -> break
    od;
    run console();
    if
    :: SPURIOUS > 0 -> run spurious_wakeups()
    :: else -> skip
    fi
  }
}

#if TURN
/* A producer held by a stop gets to insert in the end. Stated for producer
 * 1; the others are its mirror images. */
ltl turn { [] (held[0] -> <> !held[0]) }
#endif
