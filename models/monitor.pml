/*
 * monitor.pml: the CircularArray monitor of conveyor/circular_array.cpp, with
 * the threads of conveyor/conveyor.cpp around it: producers that each insert
 * a few numbered items, consumers that extract for ever, a console that types
 * "s" and "b", and perhaps a second thread that calls stop and start too.
 *
 * The configuration comes from the command line (spin -DCAPACITY=1 ...):
 *   CAPACITY   slots in the buffer (the program uses 5)
 *   PRODUCERS  producer threads, 1 to 4 (the program runs 4)
 *   CONSUMERS  consumer threads, 0 to 2 (the program runs 2)
 *   ITEMS      items each producer inserts, numbered from 0, then it ends;
 *              0: it inserts for ever (for the search for cycles). Finite
 *              producers are what makes a lost wake-up visible: a producer
 *              that goes on inserting heals it with its next signal.
 *   COMMANDS   keys the console may type, each "s" or "b" in any order, up
 *              to this many, before a last "b".
 *   CALLS      calls of stop or start, in any order and up to this many, by
 *              a second thread (0: there is none). The code lets any thread
 *              call any operation.
 *   SPURIOUS   spurious wake-ups allowed in one run. POSIX allows any number;
 *              a bound is what keeps a lost wake-up visible: with unbounded
 *              ones a waiter can always be woken by chance, and a missing
 *              signal is never noticed.
 *   TURN       1 adds the claim "turn" below, for the search for cycles.
 *   LIMIT      1 or 2 adds one of two checks that the code does not pass:
 *              1: a producer that start woke from a stop gets its turn
 *                 before the console's next stop;
 *              2: no producer waiting on canInsert is passed over by two
 *                 signals in a row.
 *
 * The mutex is real: lock() waits until it is free and takes it, unlock()
 * gives it up. What a thread does while it holds the mutex is one atomic
 * step of the model (a wait ends it): a thread that respects the mutex
 * cannot tell a finer cut apart. Every line of C++ inside that touches the
 * monitor's fields first asserts that its thread holds the mutex, so a field
 * touched after an unlock, or before a lock, is caught. The threads blocked in lock()
 * are a set: any of them may get the mutex next, as POSIX promises no order.
 * A wait gives the mutex up and joins the waiters in one step, as
 * pthread_cond_wait does; once woken, the thread takes the mutex again.
 *
 * The printf lines are the story of a counterexample (spin -t replays them);
 * the search ignores them.
 *
 * Checks:
 *   - At every change: 0 <= count <= size, and in == (out + count) % size.
 *   - No insert completes while the buffer is stopped.
 *   - Every item comes out once, and each producer's items in the order they
 *     went in: an extract must take the next number of its producer.
 *   - When a start gives the mutex up to return, the buffer runs.
 *   - When a start clears a stop, every item that was in the buffer at that
 *     stop has been extracted (`pending`, set at the stop and counted down by
 *     the extracts): the header's promise, no more.
 *   - Whenever a thread gives the mutex up, every waiter's reason holds, or
 *     enough threads are awake to take what it waits for (reasons_hold
 *     below). A lost wake-up fails this at the step that loses it, even
 *     where the threads awake go on and take everything in the end.
 *   - When no thread can move any more, every thread has ended or waits for
 *     a reason that still holds: a producer on a full or stopped buffer, a
 *     consumer on an empty one, a start on a stopped buffer holding items;
 *     and every item inserted has come out, where there is a consumer.
 *   - LIVE 1 adds the claim start_returns (the console's start returns),
 *     LIVE 2 the claim consumers_progress (an item in the buffer is taken in
 *     the end), for the search for cycles under weak fairness.
 *   - With TURN: a producer held by a stop gets to insert in the end. With
 *     two producers that inserts for ever that is not promised: the console
 *     may stop again before a woken producer has run (LIMIT 1), and every
 *     signal may pick the other producer (LIMIT 2).
 *
 * The broken variants below are applied to this text at test time by
 * models/model_check (FROM is replaced by TO, and must occur exactly once).
 *
 * VARIANT insert_if: an if for the while in insert.
 *   FROM: do :: count == CAPACITY || stopped != 0 -> insert_waits() :: else -> break od
 *   TO:   if :: count == CAPACITY || stopped != 0 -> insert_waits(); printf("@ "); say(me); printf(" takes the mutex back, and goes on without looking at the buffer again\n") :: else -> skip fi
 *   A producer woken from a wait does not look again: woken by start's
 *   broadcast beside a full buffer, it inserts all the same.
 *
 * VARIANT extract_if: an if for the while in extract.
 *   FROM: do :: count == 0 -> extract_waits() :: else -> break od
 *   TO:   if :: count == 0 -> extract_waits(); printf("@ "); say(me); printf(" takes the mutex back, and goes on without looking at the buffer again\n") :: else -> skip fi
 *   A consumer woken spuriously takes from an empty buffer.
 *
 * VARIANT start_if: an if for the while in start.
 *   FROM: do :: stopped == 1 && count > 0 -> start_waits() :: else -> break od
 *   TO:   if :: stopped == 1 && count > 0 -> start_waits(); printf("@ "); say(me); printf(" takes the mutex back, and goes on without looking at the buffer again\n") :: else -> skip fi
 *   Seen through a spurious wake-up: start clears the stop before the drain.
 *
 * VARIANT start_waits_nonempty: start waits while the buffer holds items,
 * stopped or not.
 *   FROM: do :: stopped == 1 && count > 0 -> start_waits()
 *   TO:   do :: count > 0 -> start_waits()
 *   A start on a running buffer that holds items waits on drained, which
 *   only the extract that empties a stopped buffer broadcasts.
 *
 * VARIANT start_signal: a signal for the broadcast in start.
 *   FROM: broadcast(CAN_INSERT)
 *   TO:   signal(CAN_INSERT); printf("@ a signal, where start broadcasts: any other producer waiting on canInsert stays waiting\n")
 *   The producer left waiting beside free slots is woken only by a later
 *   extract, if one comes; with no consumer it waits for ever.
 *
 * VARIANT no_drained: the extract that empties a stopped buffer does not
 * broadcast drained.
 *   FROM: broadcast(DRAINED)
 *   TO:   printf("@ "); say(me); printf(" has emptied the stopped buffer, yet broadcasts nothing on drained\n")
 *   A start waiting for the drain waits for ever.
 *
 * VARIANT drained_signal: a signal for the broadcast of drained, as the
 * code had it before. One start waiting is woken; a second one is not.
 *   FROM: broadcast(DRAINED)
 *   TO:   signal(DRAINED); printf("@ a signal, where extract broadcasts: any other start waiting on drained stays waiting\n")
 *
 * VARIANT drained_running: the extract that empties the buffer broadcasts
 * drained whether the buffer is stopped or not, and then signals no
 * producer.
 *   FROM: stopped == 1 && count == 0 -> broadcast
 *   TO:   count == 0 -> printf("@ "); say(me); printf(" has emptied a running buffer, and broadcasts drained instead of signalling canInsert\n"); broadcast
 *   The extract that empties a running buffer wakes no producer: a wake-up
 *   of canInsert is lost.
 *
 * VARIANT stop_ignored: insert does not look at the stop flag.
 *   FROM: count == CAPACITY || stopped != 0 -> insert_waits()
 *   TO:   count == CAPACITY -> insert_waits()
 *   A producer inserts after "s".
 *
 * VARIANT signal_before_wait: insert signals canExtract before its wait loop
 * rather than after the store.
 *   FROM: signal(CAN_EXTRACT); unlock()
 *   TO:   printf("@ "); say(me); printf(" has stored its item, and signals nothing after the store\n"); unlock()
 *   FROM: mine(); do :: count == CAPACITY
 *   TO:   mine(); printf("@ "); say(me); printf(" signals canExtract before its wait, with nothing stored yet\n"); signal(CAN_EXTRACT); do :: count == CAPACITY
 *   An item stored after a wait is announced to no one: a consumer woken by
 *   the early signal finds the buffer still empty and waits again.
 *
 * VARIANT signal_first_only: insert signals canExtract only for the item
 * that makes the buffer non-empty.
 *   FROM: signal(CAN_EXTRACT); unlock()
 *   TO:   if :: count == 1 -> signal(CAN_EXTRACT) :: else -> printf("@ "); say(me); printf(" signals nothing, as the buffer held items already\n") fi; unlock()
 *   With two consumers waiting, two inserts wake one: the other waits
 *   beside the second item, which the one awake takes only if it calls
 *   extract again. No check at the end sees it, as consumers that extract
 *   for ever take every item in the end.
 *
 * VARIANT in_before_store: insert advances `in` before it stores.
 *   FROM: put(in, v); in = (in + 1) % CAPACITY
 *   TO:   in = (in + 1) % CAPACITY; put(in, v)
 *
 * VARIANT out_before_read: extract advances `out` before it reads.
 *   FROM: take(out, v); out = (out + 1) % CAPACITY
 *   TO:   out = (out + 1) % CAPACITY; take(out, v)
 *
 * VARIANT start_keeps_stop: start does not clear the stop.
 *   FROM: mine(); stopped = 0;
 *   TO:   mine(); printf("@ "); say(me); printf(" leaves the stop in force\n");
 *   A b that never lets the producers go again.
 *
 * VARIANT count_unlocked: insert gives the mutex up before it counts the
 * item (the lock's scope too short).
 *   FROM: mine(); count++;
 *   TO:   printf("@ "); say(me); printf(" unlocks the mutex before it counts the item\n"); unlock() }; atomic { mine(); count++;
 *   FROM: signal(CAN_EXTRACT); unlock()
 *   TO:   signal(CAN_EXTRACT)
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
#ifndef ITEMS
#define ITEMS 2
#endif
#ifndef COMMANDS
#define COMMANDS 2
#endif
#ifndef CALLS
#define CALLS 0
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
#ifndef LIVE
#define LIVE 0
#endif

/* Threads are numbered: producers 0.., then consumers, then the console,
 * then the second thread. */
#define CONSOLE (PRODUCERS + CONSUMERS)
#define CALLER (CONSOLE + 1)
#define THREADS (CALLER + 1)
#define FREE 255
#define PRODUCER_BITS ((1 << PRODUCERS) - 1)
#define CONSUMER_BITS (((1 << CONSOLE) - 1) & ~PRODUCER_BITS)
/* The threads awake for what the buffer offers: consumers not waiting on
 * canExtract, producers neither waiting on canInsert nor done; and how many
 * threads a set holds. */
#define AWAKE_CONSUMERS (CONSUMER_BITS & ~waiters[CAN_EXTRACT])
#define AWAKE_PRODUCERS (PRODUCER_BITS & ~waiters[CAN_INSERT] & ~finished)
#define BITS4(x) (((x) & 1) + (((x) >> 1) & 1) + (((x) >> 2) & 1) + (((x) >> 3) & 1))
#define BITS(x) (BITS4(x) + BITS4((x) >> 4))

#define CAN_INSERT 0
#define CAN_EXTRACT 1
#define DRAINED 2

/* An item is its producer's number times 16 plus its own number. Producers
 * that insert for ever number their items 0, 1, 0, 1, ... */
#if ITEMS > 0
#define NUMBERS ITEMS
#else
#define NUMBERS 2
#endif
#define EMPTY 255     /* a slot that no insert has written */
/* The tallies of items, which for producers that go on for ever wrap round. */
#if ITEMS > 0
#define advance(x) x++
#else
#define advance(x) x = (x + 1) % NUMBERS
#endif

/* The fields of CircularArray. */
byte owner = FREE;    /* mutex: the thread that holds it */
byte waiters[3];      /* for each condition variable, bit t: thread t waits on it */
byte buffer[CAPACITY] = EMPTY;
short count = 0;  /* signed, as in the code, so that an extract too many shows */
bit stopped = 0;
byte in = 0;
byte out = 0;

/* What the checks need, and the code does not have. */
byte made[PRODUCERS];   /* items producer p has inserted */
byte taken[PRODUCERS];  /* items of producer p extracted */
byte pending = 0;     /* items in the buffer at the last stop, not yet extracted */
byte starting = 0;    /* bit 0: the console is in start; bit 1: the second thread */
bool held[PRODUCERS];   /* producer p waited on canInsert while stopped, and
                           has not inserted since */
bool woken[PRODUCERS];  /* producer p was woken by start while held, and has
                           not run since (LIMIT 1) */
byte passed[PRODUCERS]; /* signals on canInsert that woke another producer
                           while producer p waited there (LIMIT 2) */
byte spurious = SPURIOUS;  /* spurious wake-ups left in this run */
byte pick = 0;        /* scratch for the steps that go through the threads, */
bit listed = 0;       /* 0 between steps */
byte finished = 0;      /* bit p: producer p has inserted all its items */

/* The story's names for threads and condition variables. */
inline say(t) {
  if
  :: t < PRODUCERS -> printf("producer %d", t + 1)
  :: t >= PRODUCERS && t < CONSOLE -> printf("consumer %d", t - PRODUCERS + 1)
  :: t == CONSOLE -> printf("the console")
  :: else -> printf("the second thread")
  fi
}
inline say_cv(cv) {
  if
  :: cv == CAN_INSERT -> printf("canInsert")
  :: cv == CAN_EXTRACT -> printf("canExtract")
  :: else -> printf("drained")
  fi
}
inline say_item(v) {
  printf("item %d of producer %d", v % 16, v / 16 + 1)
}

/* Every step that touches the fields: its thread must hold the mutex. */
inline mine() {
  if
  :: owner != me ->
     printf("@ "); say(me); printf(" touches the buffer's fields without holding the mutex\n")
  :: else -> skip
  fi;
  assert(owner == me)
}

/* buffer[j] = value, and buffer[j] read into v; `at` keeps the slot for the
 * story and the checks. */
inline put(j, x) {
  buffer[j] = x; at = j
}
inline take(j, x) {
  x = buffer[j]; at = j
}

/* The threads of a set of waiters, named one after another. */
inline say_all(set) {
  do
  :: pick == THREADS -> break
  :: pick < THREADS && (((set) >> pick) & 1) ->
     if :: listed -> printf(" and ") :: else -> listed = 1 fi;
     say(pick);
     pick++
  :: pick < THREADS && !(((set) >> pick) & 1) -> pick++
  od;
  pick = 0;
  listed = 0
}
inline say_waits(set) {
  if
  :: ((set) & ((set) - 1)) == 0 -> printf(" is left waiting on ")
  :: else -> printf(" are left waiting on ")
  fi
}
/* ", with only producer 1 awake to fill them", and the like: the threads
 * awake for `many` items or free slots. */
inline say_awake(set, producers, many) {
  if
  :: set == 0 && producers -> printf(", with no producer")
  :: set == 0 && !producers -> printf(", with no consumer")
  :: else -> printf(", with only "); say_all(set)
  fi;
  if :: producers -> printf(" awake to fill") :: else -> printf(" awake to take") fi;
  if :: many == 1 -> printf(" it\n") :: else -> printf(" them\n") fi
}

/* Whenever a thread gives the mutex up (an unlock, or a wait): is each
 * waiter's reason still there, or are threads awake that will take what it
 * waits for? A consumer not waiting on canExtract takes one item a call of
 * extract, and nothing obliges it to call again; a producer not waiting on
 * canInsert, with items left, fills one slot a call of insert. So while a
 * consumer waits on canExtract, the buffer holds no more items than there
 * are consumers awake; while the buffer runs and a producer waits on
 * canInsert, it has no more free slots than there are producers awake; and
 * a start waits on drained only while the buffer is stopped and holds
 * items. The fields change only under the mutex, and a spurious wake-up
 * only takes a thread out of the waiters, so what holds at every release of
 * the mutex holds in every state. The code keeps it with a signal for each
 * item, a signal for each slot freed in a running buffer, and its two
 * broadcasts. */
inline reasons_hold() {
  if
  :: (waiters[CAN_EXTRACT] & CONSUMER_BITS) != 0 && count > BITS(AWAKE_CONSUMERS) ->
     printf("@ "); say_all(waiters[CAN_EXTRACT] & CONSUMER_BITS);
     say_waits(waiters[CAN_EXTRACT] & CONSUMER_BITS);
     printf("canExtract beside %d item", count);
     if :: count != 1 -> printf("s") :: else -> skip fi;
     say_awake(AWAKE_CONSUMERS, 0, count);
     assert(false)
  :: else -> skip
  fi;
  if
  :: stopped == 0 && (waiters[CAN_INSERT] & PRODUCER_BITS) != 0 &&
     CAPACITY - count > BITS(AWAKE_PRODUCERS) ->
     printf("@ "); say_all(waiters[CAN_INSERT] & PRODUCER_BITS);
     say_waits(waiters[CAN_INSERT] & PRODUCER_BITS);
     printf("canInsert beside %d free slot", CAPACITY - count);
     if :: CAPACITY - count != 1 -> printf("s") :: else -> skip fi;
     printf(" of the running buffer");
     say_awake(AWAKE_PRODUCERS, 1, CAPACITY - count);
     assert(false)
  :: else -> skip
  fi;
  if
  :: waiters[DRAINED] != 0 && !(stopped && count > 0) ->
     printf("@ "); say_all(waiters[DRAINED]); say_waits(waiters[DRAINED]);
     printf("drained, on a buffer that is ");
     if :: stopped -> printf("stopped and empty\n") :: else -> printf("running\n") fi;
     assert(false)
  :: else -> skip
  fi
}

/* pthread_mutex_lock(&mutex): waits until the mutex is free, and takes it. */
inline lock() {
  atomic { owner == FREE -> owner = me }
}
/* pthread_mutex_unlock(&mutex) */
inline unlock() {
  mine(); owner = FREE; reasons_hold()
}

/* pthread_cond_wait(&cv, &mutex): join the waiters and give the mutex up in
 * one step; then, once a signal, a broadcast or a spurious wake-up has taken
 * this thread out of the waiters, take the mutex again. */
inline wait(cv) {
  mine(); waiters[cv] = waiters[cv] | (1 << me); owner = FREE; reasons_hold();
  (waiters[cv] & (1 << me)) == 0 && owner == FREE -> owner = me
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
     :: pick == THREADS -> break
     :: pick < THREADS && ((waiters[cv] >> pick) & 1) ->
        if :: listed -> printf(" and ") :: else -> listed = 1 fi;
        say(pick);
        if
        :: pick < PRODUCERS && held[pick] -> woken[pick] = true
        :: else -> skip
        fi;
        pick++
     :: pick < THREADS && !((waiters[cv] >> pick) & 1) -> pick++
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

/* CircularArray::insert(v) */
inline insert(v) {
  /* pthread_mutex_lock(&mutex) */
  lock();
  atomic {
    /* while (count == size || stopped != 0) pthread_cond_wait(&canInsert, &mutex) */
    mine(); do :: count == CAPACITY || stopped != 0 -> insert_waits() :: else -> break od;
    /* buffer[in] = value; in = (in + 1) % size */
    mine(); put(in, v); in = (in + 1) % CAPACITY;
    /* count++ */
    mine(); count++;
    advance(made[me]);
#if ITEMS > 0
    if :: made[me] == ITEMS -> finished = finished | (1 << me) :: else -> skip fi;
#endif
    held[me] = false;
    woken[me] = false;
    printf("@ "); say(me); printf(" inserts "); say_item(v);
    if
    :: count > CAPACITY -> printf(" into a full buffer")
    :: count <= CAPACITY && stopped != 0 -> printf(" into a stopped buffer")
    :: count <= CAPACITY && stopped == 0 && at != (out + count - 1) % CAPACITY ->
       printf(" into slot %d, though the newest item belongs in slot %d", at,
              (out + count - 1) % CAPACITY)
    :: else -> skip
    fi;
    printf(": count becomes %d of %d\n", count, CAPACITY);
    assert(count <= CAPACITY && in == (out + count) % CAPACITY);
    assert(stopped == 0);
    at = 0;
    /* pthread_cond_signal(&canExtract); pthread_mutex_unlock(&mutex) */
    mine(); signal(CAN_EXTRACT); unlock()
  }
}

/* extract, the body of the while loop */
inline extract_waits() {
  printf("@ "); say(me); printf(" finds the buffer empty and waits on canExtract\n");
  wait(CAN_EXTRACT)
}

/* CircularArray::extract(v) */
inline extract(v) {
  /* pthread_mutex_lock(&mutex) */
  lock();
  atomic {
    /* while (count == 0) pthread_cond_wait(&canExtract, &mutex) */
    mine(); do :: count == 0 -> extract_waits() :: else -> break od;
    /* value = buffer[out]; out = (out + 1) % size */
    mine(); take(out, v); out = (out + 1) % CAPACITY;
    /* count-- */
    mine(); count--;
    printf("@ "); say(me);
    if
    :: count < 0 -> printf(" extracts from an empty buffer")
    :: count >= 0 && v == EMPTY -> printf(" extracts from slot %d, which no insert has written", at)
    :: count >= 0 && v != EMPTY && v % 16 != taken[v / 16] % NUMBERS ->
       printf(" extracts "); say_item(v); printf(" from slot %d, where item %d was due", at,
                                                  taken[v / 16] % NUMBERS)
    :: else -> printf(" extracts "); say_item(v)
    fi;
    printf(": count becomes %d of %d\n", count, CAPACITY);
    assert(count >= 0 && v != EMPTY && v % 16 == taken[v / 16] % NUMBERS);
    advance(taken[v / 16]);
    if
    :: pending > 0 -> pending--
    :: else -> skip
    fi;
    assert(count <= CAPACITY && in == (out + count) % CAPACITY);
    at = 0;
    /* if (stopped == 1 && count == 0) pthread_cond_broadcast(&drained);
     * else if (stopped == 0) pthread_cond_signal(&canInsert); */
    mine();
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
  /* pthread_mutex_lock(&mutex) */
  atomic {
    printf("@ "); say(me);
    if :: me == CONSOLE -> printf(" types s\n") :: else -> printf(" calls stop\n") fi;
    lock()
  };
  atomic {
    mine();
#if LIMIT == 1
    do
    :: pick == PRODUCERS -> break
    :: pick < PRODUCERS && woken[pick] ->
       printf("@ the console stops the buffer again before "); say(pick);
       printf(", woken by the last b, has had its turn\n");
       assert(!woken[pick]);
       pick++
    :: pick < PRODUCERS && !woken[pick] -> pick++
    od;
    pick = 0;
#endif
    /* stopped = 1 */
    stopped = 1;
    pending = count;
    printf("@ the buffer stops, holding %d item", count);
    if :: count == 1 -> printf("\n") :: else -> printf("s\n") fi;
    /* pthread_mutex_unlock(&mutex) */
    unlock()
  }
}

/* start, the body of the while loop */
inline start_waits() {
  printf("@ "); say(me); printf(" finds %d item", count);
  if :: count == 1 -> skip :: else -> printf("s") fi;
  if :: stopped -> printf(" in the stopped buffer") :: else -> printf(" in the running buffer") fi;
  printf(" and waits on drained\n");
  wait(DRAINED)
}

/* CircularArray::start, with the caller's bit in `starting` from the call to
 * the return. */
inline start(bit_) {
  /* pthread_mutex_lock(&mutex) */
  atomic {
    starting = starting | bit_;
    printf("@ "); say(me);
    if :: me == CONSOLE -> printf(" types b\n") :: else -> printf(" calls start\n") fi;
    lock()
  };
  atomic {
    /* while (stopped == 1 && count > 0) pthread_cond_wait(&drained, &mutex) */
    mine(); do :: stopped == 1 && count > 0 -> start_waits() :: else -> break od;
    /* stopped = 0: the stop, if there was one, may end only once drained */
    mine();
    if
    :: stopped == 1 && pending > 0 ->
       printf("@ "); say(me); printf(" clears the stop, yet %d item", pending);
       if :: pending == 1 -> printf(" from before it is") :: else -> printf("s from before it are") fi;
       printf(" still in the buffer\n")
    :: else -> skip
    fi;
    assert(stopped == 0 || pending == 0);
    mine(); stopped = 0;
    /* pthread_cond_broadcast(&canInsert) */
    mine(); broadcast(CAN_INSERT);
    /* pthread_mutex_unlock(&mutex): start returns */
    unlock();
    starting = starting & ~bit_;
    printf("@ start returns to "); say(me);
    if :: stopped -> printf(", with the buffer still stopped\n") :: else -> printf("\n") fi;
    assert(stopped == 0)
  }
}

/* conveyor.cpp, producer(): insert its items, numbered from 0. The
 * two-second pause only spaces the calls out in time, which the model leaves
 * free. */
proctype producer(byte me) {
  byte i = 0;
  byte value;
  byte at;
#if ITEMS > 0
  do
  :: i < ITEMS -> value = me * 16 + i; insert(value); i++
  :: else -> break
  od
#else
  do :: value = me * 16 + i; insert(value); i = (i + 1) % NUMBERS od
#endif
}

/* conveyor.cpp, consumer(): extract for ever. */
proctype consumer(byte me) {
  byte v;
  byte at;
  do :: extract(v) od
}

/* conveyor.cpp, main's console loop: "s" calls stop(), "b" calls start().
 * "q" ends the process and is left out: it ends every check with it. */
proctype console() {
  byte me = CONSOLE;
  byte typed = 0;
  do
  :: typed < COMMANDS -> stop(); typed++
  :: typed < COMMANDS -> start(1); typed++
  :: break
  od;
  /* the last key is "b": the console leaves no stop in force */
  start(1)
}

/* Any other thread: stop and start, in any order. */
proctype caller() {
  byte me = CALLER;
  byte called = 0;
  do
  :: called < CALLS -> stop(); called++
  :: called < CALLS -> start(2); called++
  :: break
  od
}

/* The spurious wake-ups: at most SPURIOUS times, any waiting thread leaves
 * its condition variable without being signalled. */
proctype spurious_wakeups() {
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
  :: break
  od
}

/* When no thread can move any more: has each ended, or does it wait for a
 * reason that still holds? */
proctype quiescence() {
  byte t = 0;
  bool wrong = false;
  timeout ->
  atomic {
    do
    :: t == THREADS -> break
    :: t < PRODUCERS ->
       if
       :: made[t] == ITEMS -> skip
       :: ((waiters[CAN_INSERT] >> t) & 1) && (count == CAPACITY || stopped) -> skip
       :: else ->
          wrong = true;
          printf("@ no thread can move, yet "); say(t);
          printf(" waits on canInsert beside a free slot of the running buffer\n")
       fi;
       if
       :: CONSUMERS > 0 && count == 0 && taken[t] != made[t] ->
          wrong = true;
          printf("@ no thread can move, yet %d of the items that ", made[t] - taken[t]);
          say(t); printf(" inserted never came out\n")
       :: else -> skip
       fi;
       t++
    :: t >= PRODUCERS && t < CONSOLE ->
       if
       :: count > 0 ->
          wrong = true;
          printf("@ no thread can move, yet "); say(t);
          printf(" waits on canExtract beside %d item", count);
          if :: count == 1 -> printf("\n") :: else -> printf("s\n") fi
       :: else -> skip
       fi;
       t++
    :: t >= CONSOLE && t < THREADS ->
       if
       :: (starting >> (t - CONSOLE)) & 1 && !(stopped && count > 0) ->
          wrong = true;
          printf("@ no thread can move, yet "); say(t);
          printf(" waits in start, on a buffer that is ");
          if :: stopped -> printf("stopped and empty\n") :: else -> printf("running\n") fi
       :: else -> skip
       fi;
       t++
    od;
    assert(!wrong)
  }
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
    :: CALLS > 0 -> run caller()
    :: else -> skip
    fi;
    if
    :: SPURIOUS > 0 -> run spurious_wakeups()
    :: else -> skip
    fi;
    run quiescence()
  }
}

#if TURN
/* A producer held by a stop gets to insert in the end. Stated for producer
 * 1; the others are its mirror images. */
ltl turn { [] (held[0] -> <> !held[0]) }
#endif
#if LIVE == 1
/* The console's start returns. */
ltl start_returns { [] ((starting & 1) -> <> !(starting & 1)) }
#elif LIVE == 2
/* An item in the buffer is taken in the end. */
ltl consumers_progress { [] (count > 0 -> <> (count == 0)) }
#endif
