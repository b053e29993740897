/*
 * barrier.pml: the barrier of barrier/server.cpp and barrier/client.cpp, one
 * server and four clients over the two message queues of barrier/barrier.h,
 * run ROUNDS times (2 by default) one after another, as a class that starts
 * the programs again would: the programs of a round start once every program
 * of the round before has ended, and find the queues as it left them.
 *
 * The queues are channels of five messages, as queue_max_messages makes
 * them: a send to a full queue waits, a receive from an empty one waits, as
 * mq_send and mq_receive do in blocking mode. A message carries its
 * priority, and a queue hands out the highest first, the oldest first among
 * equals, as a message queue does (a sorted send on 10 - priority, then on
 * the order of sending: spin's sorted send orders by every field). Each
 * arrival has arrival_priority; each release the priority of the last
 * arrival the server received.
 *
 * Only the server creates the queues, once, and they outlive it. A client
 * opens them and fails, ending at once, if they do not exist yet. With
 * EARLY 0 (the default) the first round's server has made them before a
 * client starts; in later rounds, and in the first with EARLY 1, the five
 * programs start in any order. Closing the queues is left out.
 *
 * The queues outlive a run. The same model started with messages that an
 * earlier run left behind (spin -DSTALE_ARRIVALS=1 or -DSTALE_RELEASES=1)
 * shows the weakness that follows: a client let through before all four
 * have arrived. A token's value says only, for the story, whether this run
 * sent it; no program reads it.
 *
 * Checks:
 *   - No client passes before all four of its round have arrived.
 *   - When no program can move any more, every program of every round has
 *     ended, and every client with it has passed the barrier: a client that
 *     failed to open the queues leaves the server waiting. The story names
 *     each program still waiting, and what for.
 *
 * VARIANT server_three: the server releases after three arrivals.
 *   FROM: :: gathered < PARTIES ->
 *   TO:   :: gathered < PARTIES - 1 ->
 *   Exposed from empty queues: the fourth client has not arrived when the
 *   first is let through.
 *
 * VARIANT client_no_wait: a client that does not wait for its release.
 *   FROM: receive_release();
 *   TO:   skip;
 *   Exposed from empty queues: the first client to arrive passes at once.
 *
 * VARIANT three_releases: the server sends one release too few.
 *   FROM: :: released < PARTIES ->
 *   TO:   :: released < PARTIES - 1 ->
 *   Every arrival is gathered, and one client waits for ever for its
 *   release.
 */

#ifndef STALE_ARRIVALS
#define STALE_ARRIVALS 0
#endif
#ifndef STALE_RELEASES
#define STALE_RELEASES 0
#endif
#ifndef ROUNDS
#define ROUNDS 2
#endif
#ifndef EARLY
#define EARLY 0
#endif

#ifndef PARTIES
#define PARTIES 4       /* barrier_parties */
#endif
#define QUEUE_SIZE 5    /* queue_max_messages */
#define ARRIVAL_PRIORITY 5  /* arrival_priority */

#define FRESH 1         /* a token sent in this run */
#define STALE 2         /* a token left in a queue by an earlier run */

/* Each message: 10 - its priority, its place in the order of sending (the
 * two keys the sorted send orders by), and its token. */
chan server_q = [QUEUE_SIZE] of { byte, byte, byte };  /* /server.mq: arrivals */
chan client_q = [QUEUE_SIZE] of { byte, byte, byte };  /* /client.mq: releases */
byte sent = 0;     /* messages sent so far, into either queue */

bit created = 0;   /* the queues exist */
byte round = 0;    /* the round now running, from 0 */
byte arrived = 0;  /* clients that have sent their arrival in this round */
byte ended = 0;    /* programs of this round that have ended */
byte failed = 0;   /* clients of this round that could not open the queues */
byte gathered = 0; /* arrivals the server of this round has received */
byte released = 0; /* releases the server of this round has sent */

/* Where each program of this round is, for the story of one left waiting. */
#define AWAY 0          /* not started, or ended */
#define GATHERING 1     /* the server, receiving arrivals */
#define RELEASING 2     /* the server, sending releases */
#define ARRIVING 3      /* a client, sending its arrival */
#define AWAITING 4      /* a client, receiving its release */
byte serving = AWAY;
byte client_at[PARTIES + 1] = AWAY;  /* by the client's number, from 1 */

/* server.cpp, ServerData::body */
proctype server() {
  byte key;
  byte token;
  byte prio;  /* the priority of the last arrival */
  /* ServerData: mq_open(..., O_CREAT, ...) of both queues */
  atomic {
    if
    :: !created -> printf("@ the server of round %d creates the queues\n", round + 1); created = 1
    :: else -> skip
    fi;
    serving = GATHERING
  };
  /* for (i = 0; i < nthreads; i++) mq_receive(server_q, token, ..., &priority) */
  do
  :: gathered < PARTIES ->
     atomic {
       server_q ? key, _, token;
       prio = 10 - key;
       printf("@ the server receives ");
       if
       :: token == STALE -> printf("an arrival left by an earlier run")
       :: else -> printf("an arrival")
       fi;
       printf(": message received from thread %d\n", gathered);
       gathered++
     }
  :: else -> serving = RELEASING; break
  od;
  /* for (j = 0; j < nthreads; j++) mq_send(client_q, token, ..., priority) */
  do
  :: released < PARTIES ->
     atomic {
       client_q !! 10 - prio, sent, FRESH; sent++;
       printf("@ the server sends a release: message sent to the %d-th thread\n", released);
       released++
     }
  :: else -> break
  od;
  atomic { serving = AWAY; ended++ }
}

/* client.cpp, synch(): mq_receive(client_q, token, token_size, &priority),
 * the client's wait. */
inline receive_release() {
  atomic {
    client_q ? key, _, token;
    printf("@ client %d receives ", me);
    if
    :: token == STALE -> printf("a release left by an earlier run\n")
    :: else -> printf("a release\n")
    fi
  }
}

/* client.cpp, main: init(); "Before synchronizazion"; synch();
 * "After synchronizazion"; close() */
proctype client(byte me) {
  byte key;
  byte token;
  /* init(): mq_open of both queues, which only the server creates */
  if
  :: atomic { created -> client_at[me] = ARRIVING }
  :: atomic {
       !created ->
       printf("@ client %d starts before the server has made the queues, and fails: Could not open server queue\n", me);
       failed++;
       ended++
     };
     goto gone
  fi;
  /* synch(): mq_send(server_q, token, token_size, arrival_priority) */
  atomic {
    server_q !! 10 - ARRIVAL_PRIORITY, sent, FRESH; sent++;
    arrived++;
    client_at[me] = AWAITING;
    printf("@ client %d sends its arrival (%d of %d arrived)\n", me, arrived, PARTIES)
  }
  receive_release();
  /* std::puts("After synchronizazion") */
  atomic {
    printf("@ client %d passes the barrier", me);
    if
    :: arrived < PARTIES -> printf(" with only %d of %d arrived\n", arrived, PARTIES)
    :: else -> printf("\n")
    fi;
    assert(arrived == PARTIES);
    client_at[me] = AWAY;
    ended++
  };
gone:
  skip
}

/* When no program can move any more: has every round ended? If not, who
 * waits, and for what. */
proctype quiescence() {
  byte c = 1;
  bit more = 0;
  timeout ->
  atomic {
    if
    :: round < ROUNDS ->
       printf("@ no program can move, yet in round %d", round + 1);
       if
       :: serving == GATHERING ->
          printf(" the server waits on /server.mq for arrival %d of %d", gathered + 1, PARTIES);
          more = 1
       :: serving == RELEASING ->
          printf(" the server waits to send release %d of %d into a full /client.mq",
                 released + 1, PARTIES);
          more = 1
       :: else -> skip
       fi;
       do
       :: c > PARTIES -> break
       :: c <= PARTIES && client_at[c] != AWAY ->
          if :: more -> printf(" and") :: else -> more = 1 fi;
          if
          :: client_at[c] == ARRIVING ->
             printf(" client %d waits to send its arrival into a full /server.mq", c)
          :: else -> printf(" client %d waits on /client.mq for its release", c)
          fi;
          c++
       :: c <= PARTIES && client_at[c] == AWAY -> c++
       od;
       if
       :: failed > 0 -> printf(", and %d client(s) of the round have failed\n", failed)
       :: else -> printf("\n")
       fi
    :: else -> skip
    fi;
    assert(round == ROUNDS)
  }
}

init {
  byte i = 0;
  atomic {
    /* what an earlier run left in the queues */
    do
    :: i < STALE_ARRIVALS -> server_q !! 10 - ARRIVAL_PRIORITY, sent, STALE; sent++; i++
    :: else -> break
    od;
    i = 0;
    do
    :: i < STALE_RELEASES -> client_q !! 10 - ARRIVAL_PRIORITY, sent, STALE; sent++; i++
    :: else -> break
    od;
    if
    :: STALE_ARRIVALS == 1 -> printf("@ /server.mq still holds an arrival from an earlier run\n")
    :: STALE_ARRIVALS > 1 ->
       printf("@ /server.mq still holds %d arrivals from an earlier run\n", STALE_ARRIVALS)
    :: else -> skip
    fi;
    if
    :: STALE_RELEASES == 1 -> printf("@ /client.mq still holds a release from an earlier run\n")
    :: STALE_RELEASES > 1 ->
       printf("@ /client.mq still holds %d releases from an earlier run\n", STALE_RELEASES)
    :: else -> skip
    fi;
    if
    :: STALE_ARRIVALS > 0 || STALE_RELEASES > 0 -> created = 1
    :: else -> skip
    fi;
    run quiescence()
  };
  do
  :: round < ROUNDS ->
     atomic {
       arrived = 0;
       ended = 0;
       failed = 0;
       gathered = 0;
       released = 0;
       run server();
       /* the first round's clients start once the server has made the
        * queues, unless EARLY */
       if
       :: round == 0 && !EARLY -> created
       :: else -> skip
       fi;
       i = 1;
       do
       :: i <= PARTIES -> run client(i); i++
       :: else -> break
       od
     };
     /* the next round starts once every program of this one has ended */
     ended == PARTIES + 1 -> round++
  :: else -> break
  od
}
