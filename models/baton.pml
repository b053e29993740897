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
 *   FROM: printf("@ Thread A waits on sa\n");
 *   TO:   printf("@ Thread A goes on without waiting on sa\n");
 *   FROM: sem_wait(sa);
 *   TO:   skip;
 *   A may print its after-line before B its before-line.
 *
 * VARIANT post_before_line: B posts before it prints its before-line.
 *   FROM: atomic { printf("@ Thread B: before synchronization\n"); b_before = 1 }
 *   TO:   atomic { sem_post(sa); printf("@ Thread B posts sa before its before-line\n") }; atomic { printf("@ Thread B: before synchronization\n"); b_before = 1 }
 *   FROM: atomic { sem_post(sa); printf("@ Thread B posts sa\n") }
 *   TO:   skip
 *   A, woken by the early post, may print its after-line first.
 */

byte sa = 0;           /* sem_init(&sa, 0, 0) */
bit b_before = 0;      /* B has printed its before-line */

/* sem_wait(&s): waits while the count is 0, then takes one. */
inline sem_wait(s) {
  atomic { s > 0 -> s-- }
}
/* sem_post(&s) */
inline sem_post(s) {
  s++
}

/* baton.cpp, thread_a */
proctype thread_a() {
  printf("@ Thread A: before synchronization\n");
  /* sem_wait(&sa): held here until B has posted */
  printf("@ Thread A waits on sa\n");
  sem_wait(sa);
  atomic {
    printf("@ Thread A: after synchronization\n");
    assert(b_before)
  }
}

/* baton.cpp, thread_b */
proctype thread_b() {
  atomic { printf("@ Thread B: before synchronization\n"); b_before = 1 }
  /* sem_post(&sa): wakes A */
  atomic { sem_post(sa); printf("@ Thread B posts sa\n") }
  printf("@ Thread B: after synchronization\n")
}

/* baton.cpp, main: A is started first, then B */
init {
  atomic { run thread_a(); run thread_b() }
}
