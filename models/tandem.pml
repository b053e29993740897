/*
 * tandem.pml: the two-way rendezvous of semaphores/tandem.cpp. Each thread
 * posts the semaphore on which the other waits, then waits on its own.
 *
 * The sleeps in thread_a and thread_b only make one order likely (A arrives
 * first); the model leaves the timing free, so either thread may arrive
 * first.
 *
 * Checks:
 *   - Neither after-line is printed before both before-lines.
 *   - Both threads end: no run ends with a thread still waiting (pan's
 *     invalid end states).
 *
 * VARIANT wait_first: both threads wait before they post.
 *   FROM: sem_post(sb); sem_wait(sa);
 *   TO:   sem_wait(sa); sem_post(sb);
 *   FROM: sem_post(sa); sem_wait(sb);
 *   TO:   sem_wait(sb); sem_post(sa);
 *   Exposed in every run: each thread waits for a post that the other would
 *   make only after its own wait (every thread blocked).
 *
 * VARIANT post_before_line: A posts before it prints its before-line.
 *   FROM: atomic { printf("@ Thread A: before synchronization\n"); before++ }
 *   TO:   atomic { sb++; printf("@ Thread A posts the other's semaphore before its before-line\n") }; atomic { printf("@ Thread A: before synchronization\n"); before++ }
 *   FROM: sem_post(sb); sem_wait(sa);
 *   TO:   sem_wait(sa);
 *   B, let through by the early post, may print its after-line while A has
 *   not arrived.
 */

byte sa = 0;           /* sem_init(&sa, 0, 0): B's arrival */
byte sb = 0;           /* sem_init(&sb, 0, 0): A's arrival */
byte before = 0;       /* before-lines printed */

/* sem_wait(&s): waits while the count is 0, then takes one. A thread only
 * ever waits on its own semaphore. */
inline sem_wait(s) {
  atomic {
    printf("@ Thread %c waits on its own semaphore", me);
    if :: s == 0 -> printf(", which is 0\n") :: else -> printf(", and takes the post\n") fi
  }
  atomic { s > 0 -> s-- }
}
/* sem_post(&s): a thread only ever posts the other's semaphore. */
inline sem_post(s) {
  atomic { s++; printf("@ Thread %c posts the other's semaphore\n", me) }
}

inline after() {
  atomic {
    printf("@ Thread %c: after synchronization\n", me);
    if
    :: before < 2 -> printf("@ only %d of the two threads have arrived\n", before)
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
  sem_post(sb); sem_wait(sa);
  after()
}

/* tandem.cpp, thread_b */
proctype thread_b() {
  byte me = 'B';
  atomic { printf("@ Thread B: before synchronization\n"); before++ }
  /* sem_post(&sa): B has arrived; then sem_wait(&sb): held until A has arrived */
  sem_post(sa); sem_wait(sb);
  after()
}

/* tandem.cpp, main: A is started first, then B */
init {
  atomic { run thread_a(); run thread_b() }
}
