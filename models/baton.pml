/*
 * baton.pml: the one-way signal of semaphores/baton.cpp. Thread A waits on
 * the semaphore sa, which thread B posts once it has printed its before-line.
 *
 * The one-second sleep in thread_b only makes the usual order likely; the
 * model leaves the timing free, so B may also post before A waits.
 *
 * Checks:
 *   - "Thread A: after synchronization" is never printed before
 *     "Thread B: before synchronization".
 *   - Both threads end: no run ends with a thread still waiting.
 *
 * VARIANT a_no_wait: thread A does not wait on sa.
 *   FROM: sem_wait(SA);
 *   TO:   printf("@ Thread A goes on without waiting on sa\n");
 *   A may print its after-line before B its before-line.
 *
 * VARIANT post_before_line: B posts before it prints its before-line.
 *   FROM: sem_post(SA);
 *   TO:   skip;
 *   FROM: atomic { printf("@ Thread B: before synchronization\n"); b_before = 1 }
 *   TO:   sem_post(SA); atomic { printf("@ Thread B: before synchronization\n"); b_before = 1 }
 *   A, woken by the early post, may print its after-line first.
 */

#define SA 0           /* sem_init(&sa, 0, 0) */
byte sem[1] = 0;
bit b_before = 0;      /* B has printed its before-line */

/* sem_wait(&s): waits while the count is 0, then takes one. */
inline sem_wait(s) {
  atomic {
    printf("@ Thread %c waits on sa", me);
    if :: sem[s] == 0 -> printf(", which is 0\n") :: else -> printf(", and takes the post\n") fi
  }
  atomic { sem[s] > 0 -> sem[s]-- }
}
/* sem_post(&s) */
inline sem_post(s) {
  atomic { sem[s]++; printf("@ Thread %c posts sa\n", me) }
}

/* baton.cpp, thread_a */
proctype thread_a() {
  byte me = 'A';
  printf("@ Thread A: before synchronization\n");
  /* sem_wait(&sa): held here until B has posted */
  sem_wait(SA);
  atomic {
    printf("@ Thread A: after synchronization\n");
    assert(b_before)
  }
}

/* baton.cpp, thread_b */
proctype thread_b() {
  byte me = 'B';
  atomic { printf("@ Thread B: before synchronization\n"); b_before = 1 }
  /* sem_post(&sa): wakes A */
  sem_post(SA);
  printf("@ Thread B: after synchronization\n")
}

/* baton.cpp, main: A is started first, then B */
init {
  atomic { run thread_a(); run thread_b() }
}
