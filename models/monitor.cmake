# The monitor (monitor.pml). Defaults of the model: the console types two
# keys in any order and then "b"; one spurious wake-up per run.

# What the code promises, over every interleaving.
model_test(monitor.cap1.p2.c1 MODEL monitor.pml EXPECT proved ${PROVE}
  DEFINE CAPACITY=1 PRODUCERS=2 CONSUMERS=1)
model_test(monitor.cap2.p2.c1 MODEL monitor.pml EXPECT proved ${PROVE}
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1 SPURIOUS=2)
model_test(monitor.cap2.p3.c2 MODEL monitor.pml EXPECT proved ${PROVE}
  DEFINE CAPACITY=2 PRODUCERS=3 CONSUMERS=2)
# The program's own configuration: five slots, four producers, two consumers.
model_test(monitor.cap5.p4.c2 MODEL monitor.pml EXPECT proved ${PROVE}
  DEFINE CAPACITY=5 PRODUCERS=4 CONSUMERS=2)
# With no consumer every thread ends up blocked, rightly: the buffer is full.
model_test(monitor.cap2.p3.c0 MODEL monitor.pml EXPECT proved ${PROVE_BLOCKED_OK}
  DEFINE CAPACITY=2 PRODUCERS=3 CONSUMERS=0)
# One producer and a console that falls silent: a producer held by a stop
# gets its turn in every weakly fair run.
model_test(monitor.turn.p1 MODEL monitor.pml EXPECT proved ${CYCLES}
  DEFINE CAPACITY=2 PRODUCERS=1 CONSUMERS=2 COMMANDS=3 TURN=1)

# What it does not promise. With a second producer, and the same console
# that falls silent, the cycle search finds a fair run in which producer 1,
# held by a stop, never inserts. That run is long (the search for cycles
# cannot shorten it), so the stories tell instead the two ways in which a
# held producer loses its turn, each as the shortest run that shows it.
model_test(monitor.turn.p2 MODEL monitor.pml EXPECT counterexample ${CYCLES}
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=2 COMMANDS=3 TURN=1)
model_test(monitor.limit.stop_again MODEL monitor.pml EXPECT counterexample ${REFUTE}
  DEFINE CAPACITY=1 PRODUCERS=2 CONSUMERS=1 COMMANDS=3 SPURIOUS=0 LIMIT=1
  TITLE "The monitor does not promise a woken producer its turn: the console may stop again first (capacity 1, two producers, one consumer)"
  ENDING "The console may do this at every b, for ever: producer 1 never inserts.")
model_test(monitor.limit.signal_other MODEL monitor.pml EXPECT counterexample ${REFUTE}
  DEFINE CAPACITY=1 PRODUCERS=2 CONSUMERS=1 COMMANDS=1 SPURIOUS=0 LIMIT=2
  TITLE "The monitor does not promise a waiting producer its turn: each signal may pick the other (capacity 1, two producers, one consumer)"
  ENDING "Every later signal may pick producer 1 as well, for ever: producer 2 never inserts.")

# The broken variants, each declared in monitor.pml.
model_test(monitor.insert_if MODEL monitor.pml VARIANT insert_if
  EXPECT counterexample ${REFUTE_BLOCKED_OK}
  DEFINE CAPACITY=1 PRODUCERS=2 CONSUMERS=0 SPURIOUS=0
  TITLE "An if for the while in insert (capacity 1, two producers, no consumer)")
model_test(monitor.start_signal MODEL monitor.pml VARIANT start_signal
  EXPECT counterexample ${REFUTE}
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1 SPURIOUS=0
  TITLE "A signal for the broadcast in start (capacity 2, two producers, one consumer)")
model_test(monitor.no_drained MODEL monitor.pml VARIANT no_drained
  EXPECT counterexample ${REFUTE}
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1 SPURIOUS=0
  TITLE "No drained signal from the extract that empties a stopped buffer (capacity 2, two producers, one consumer)")
model_test(monitor.stop_ignored MODEL monitor.pml VARIANT stop_ignored
  EXPECT counterexample ${REFUTE}
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1 SPURIOUS=0
  TITLE "The stop flag ignored by insert (capacity 2, two producers, one consumer)")
