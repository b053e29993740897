/*
 * tandem.pml: the two-way rendezvous of semaphores/tandem.cpp. Each thread
 * posts the semaphore on which the other waits, then waits on its own.
 *
 * The sleeps in thread_a and thread_b only make one order likely (A arrives
 * first); the model leaves the timing free, so either thread may arrive
 * first.
 *
 * The story names each semaphore by the one the step uses, sem[SA] "sa" and
 * sem[SB] "sb", so a variant that swaps them is told as it runs.
 *
 * Checks:
 *   - Neither after-line is printed before both before-lines.
 *   - When no thread can move any more, both have ended: a thread left
 *     waiting is named, with the semaphore it waits on.
 *
 * VARIANT wait_first: both threads wait before they post.
 *   FROM: sem_post(SB); sem_wait(SA);
 *   TO:   sem_wait(SA); sem_post(SB);
 *   FROM: sem_post(SA); sem_wait(SB);
 *   TO:   sem_wait(SB); sem_post(SA);
 *   Exposed in every run: each thread waits for a post that the other would
 *   make only after its own wait (every thread blocked).
 *
 * VARIANT post_before_line: B posts before it prints its before-line, as
 * tandem.cpp's thread_b would with its sem_post moved above the say.
 *   FROM: sem_post(SA); sem_wait(SB);
 *   TO:   sem_wait(SB);
 *   FROM: atomic { printf("@ Thread B: before synchronization\n"); before++ }
 *   TO:   sem_post(SA); atomic { printf("@ Thread B: before synchronization\n"); before++ }
 *   A, let through by the early post, may print its after-line while B has
 *   not arrived.
 *
 * VARIANT a_waits_on_sb: A waits on the semaphore it has just posted.
 *   FROM: sem_post(SB); sem_wait(SA);
 *   TO:   sem_post(SB); sem_wait(SB);
 *   A takes its own post and passes before B has arrived; or B takes it,
 *   and A waits on sb for ever.
 */

#define SA 0           /* sem_init(&sa, 0, 0): B's arrival */
#define SB 1           /* sem_init(&sb, 0, 0): A's arrival */
#define NONE 2
byte sem[2] = 0;
byte waiting[2] = NONE;  /* for thread A and thread B: the semaphore it waits on */
byte before = 0;       /* before-lines printed */

inline say_sem(s) {
  if :: s == SA -> printf("sa") :: else -> printf("sb") fi
}

/* sem_wait(&s): waits while the count is 0, then takes one. */
inline sem_wait(s) {
  atomic {
    printf("@ Thread %c waits on ", me); say_sem(s);
    if :: sem[s] == 0 -> printf(", which is 0\n") :: else -> printf(", and takes the post\n") fi;
    waiting[me - 'A'] = s
  }
  atomic { sem[s] > 0 -> sem[s]--; waiting[me - 'A'] = NONE }
}
/* sem_post(&s) */
inline sem_post(s) {
  atomic { sem[s]++; printf("@ Thread %c posts ", me); say_sem(s); printf("\n") }
}

inline after() {
  atomic {
    printf("@ Thread %c: after synchronization\n", me);
    if
    :: before < 2 -> printf("@ only %d of the two threads has arrived\n", before)
    :: else -> skip
    fi;
    assert(before == 2)
  }
}

/* tandem.cpp, thread_a */
proctype thread_a() {
  byte me = 'A';
  atomic { printf("@ Thread A: before synchronization\n"); before++ }
  /* sem_post(&sb): A has arrived; then sem_wait(&sa): held until B has arrived */
  sem_post(SB); sem_wait(SA);
  after()
}

/* tandem.cpp, thread_b */
proctype thread_b() {
  byte me = 'B';
  atomic { printf("@ Thread B: before synchronization\n"); before++ }
  /* sem_post(&sa): B has arrived; then sem_wait(&sb): held until A has arrived */
  sem_post(SA); sem_wait(SB);
  after()
}

/* When no thread can move any more: is one still waiting, and on what? */
proctype quiescence() {
  timeout ->
  atomic {
    if
    :: waiting[0] != NONE || waiting[1] != NONE ->
       printf("@ no thread can move, yet ");
       if
       :: waiting[0] != NONE ->
          printf("Thread A waits on "); say_sem(waiting[0]);
          if :: waiting[1] != NONE -> printf(" and ") :: else -> skip fi
       :: else -> skip
       fi;
       if
       :: waiting[1] != NONE -> printf("Thread B waits on "); say_sem(waiting[1])
       :: else -> skip
       fi;
       printf("\n")
    :: else -> skip
    fi;
    assert(waiting[0] == NONE && waiting[1] == NONE)
  }
}

/* tandem.cpp, main: A is started first, then B */
init {
  atomic { run thread_a(); run thread_b(); run quiescence() }
}
