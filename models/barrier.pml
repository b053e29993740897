/*
 * barrier.pml: the barrier of barrier/server.cpp and barrier/client.cpp, one
 * server and four clients over the two message queues of barrier/barrier.h.
 *
 * The queues are channels of five messages, as queue_max_messages makes
 * them: a send to a full queue waits, a receive from an empty one waits, as
 * mq_send and mq_receive do in blocking mode. Every message that crosses
 * them has priority 5 (each arrival has arrival_priority, each release the
 * priority of the last arrival), so the queues hand them out first in, first
 * out, as a channel does. Opening and closing the queues is left out: the
 * server opens (and creates) both before any client can open them, and a
 * failed open ends a program before it takes part.
 *
 * The queues outlive a run. The same model started with messages that an
 * earlier run left behind (spin -DSTALE_ARRIVALS=1 or -DSTALE_RELEASES=1)
 * shows the weakness that follows: a client let through before all four
 * have arrived. A token's value says only, for the story, whether this run
 * sent it; no program reads it.
 *
 * Checks:
 *   - No client passes before all four have arrived in this run.
 *   - Every client passes, and the server ends: a run that ends with a
 *     program still waiting is an invalid end state.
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
 */

#ifndef STALE_ARRIVALS
#define STALE_ARRIVALS 0
#endif
#ifndef STALE_RELEASES
#define STALE_RELEASES 0
#endif

#ifndef PARTIES
#define PARTIES 4       /* barrier_parties */
#endif
#define QUEUE_SIZE 5    /* queue_max_messages */

#define FRESH 1         /* a token sent in this run */
#define STALE 2         /* a token left in a queue by an earlier run */

chan server_q = [QUEUE_SIZE] of { byte };  /* /server.mq: arrivals */
chan client_q = [QUEUE_SIZE] of { byte };  /* /client.mq: releases */

byte arrived = 0;  /* clients that have sent their arrival in this run */

/* server.cpp, ServerData::body */
proctype server() {
  byte gathered = 0;
  byte released = 0;
  byte token;
  /* for (i = 0; i < nthreads; i++) mq_receive(server_q, token, ...) */
  do
  :: gathered < PARTIES ->
     atomic {
       server_q ? token;
       printf("@ the server receives ");
       if
       :: token == STALE -> printf("an arrival left by an earlier run")
       :: else -> printf("an arrival")
       fi;
       printf(": message received from thread %d\n", gathered);
       gathered++
     }
  :: else -> break
  od;
  /* for (j = 0; j < nthreads; j++) mq_send(client_q, token, ...) */
  do
  :: released < PARTIES ->
     atomic {
       client_q ! FRESH;
       printf("@ the server sends a release: message sent to the %d-th thread\n", released);
       released++
     }
  :: else -> break
  od
}

/* client.cpp, synch(): mq_receive(client_q, token, token_size, &priority),
 * the client's wait. */
inline receive_release() {
  atomic {
    client_q ? token;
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
  byte token;
  /* synch(): mq_send(server_q, token, token_size, arrival_priority) */
  atomic {
    server_q ! FRESH;
    arrived++;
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
    assert(arrived == PARTIES)
  }
}

init {
  byte i = 0;
  atomic {
    /* what an earlier run left in the queues */
    do
    :: i < STALE_ARRIVALS -> server_q ! STALE; i++
    :: else -> break
    od;
    i = 0;
    do
    :: i < STALE_RELEASES -> client_q ! STALE; i++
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
    /* the server first: only it creates the queues */
    run server();
    i = 1;
    do
    :: i <= PARTIES -> run client(i); i++
    :: else -> break
    od
  }
}
