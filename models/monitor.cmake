# The monitor (monitor.pml). Defaults of the model: each producer inserts two
# numbered items and ends; the console types up to two keys, s or b in any
# order, then a last b; one spurious wake-up per run; no second caller.
# Every safety search runs with -E: consumers rightly end waiting on an empty
# buffer, and the model's own checks judge every thread that is left
# waiting: at each release of the mutex (reasons_hold), and when none can
# move (quiescence).

# What the code promises, over every interleaving within these bounds.
model_test(monitor.cap1.p2.c1 MODEL monitor.pml EXPECT proved ${PROVE_BLOCKED_OK}
  DEFINE CAPACITY=1 PRODUCERS=2 CONSUMERS=1 COMMANDS=3)
model_test(monitor.cap2.p2.c1 MODEL monitor.pml EXPECT proved ${PROVE_BLOCKED_OK}
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1 SPURIOUS=2)
model_test(monitor.cap2.p2.c0 MODEL monitor.pml EXPECT proved ${PROVE_BLOCKED_OK}
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=0)
# A second thread that calls stop and start too: two starts may wait on
# drained at once.
model_test(monitor.cap2.p2.c1.calls2 MODEL monitor.pml EXPECT proved ${PROVE_BLOCKED_OK}
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1 ITEMS=1 CALLS=2)
# The program's own capacity and threads, one item each.
model_test(monitor.cap5.p4.c2 MODEL monitor.pml EXPECT proved ${PROVE_BLOCKED_OK_LONG}
  DEFINE CAPACITY=5 PRODUCERS=4 CONSUMERS=2 ITEMS=1)
# Liveness under weak fairness, with a second caller: the console's start
# returns, and an item in the buffer is taken in the end.
model_test(monitor.live.start MODEL monitor.pml EXPECT proved ${CYCLES}
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1 ITEMS=1 CALLS=1 LIVE=1)
model_test(monitor.live.consumers MODEL monitor.pml EXPECT proved ${CYCLES}
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1 ITEMS=1 CALLS=1 LIVE=2)
# One producer that inserts for ever and a console that falls silent: a
# producer held by a stop gets its turn in every weakly fair run.
model_test(monitor.turn.p1 MODEL monitor.pml EXPECT proved ${CYCLES}
  DEFINE CAPACITY=2 PRODUCERS=1 CONSUMERS=2 ITEMS=0 COMMANDS=3 TURN=1)
# Larger configurations, with a label of their own (ctest --preset
# models-large): two items per producer with a second caller, and three
# producers with two consumers.
model_test(monitor.cap2.p2.c1.calls2.items2 MODEL monitor.pml EXPECT proved
  ${PROVE_BLOCKED_OK_LONG} LABEL model-large
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1 CALLS=2)
model_test(monitor.live.start.items2 MODEL monitor.pml EXPECT proved ${CYCLES_LONG} LABEL model-large
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1 CALLS=1 LIVE=1)
model_test(monitor.live.consumers.items2 MODEL monitor.pml EXPECT proved ${CYCLES_LONG}
  LABEL model-large DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1 CALLS=1 LIVE=2)
model_test(monitor.cap2.p3.c2 MODEL monitor.pml EXPECT proved ${PROVE_BLOCKED_OK_LONG} LABEL model-large
  DEFINE CAPACITY=2 PRODUCERS=3 CONSUMERS=2)

# What it does not promise. With a second producer that inserts for ever,
# and the same console that falls silent, the cycle search finds a fair run
# in which producer 1, held by a stop, never inserts. That run is long (the
# search for cycles cannot shorten it), so the stories tell instead the two
# ways in which a held producer loses its turn, each as the shortest run
# that shows it.
model_test(monitor.turn.p2 MODEL monitor.pml EXPECT counterexample ${CYCLES}
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=2 ITEMS=0 COMMANDS=3 TURN=1)
model_test(monitor.limit.stop_again MODEL monitor.pml EXPECT counterexample ${REFUTE_BLOCKED_OK}
  DEFINE CAPACITY=1 PRODUCERS=2 CONSUMERS=1 COMMANDS=3 SPURIOUS=0 LIMIT=1
  TITLE "The monitor does not promise a woken producer its turn: the console may stop again first (capacity 1, two producers, one consumer)")
model_test(monitor.limit.signal_other MODEL monitor.pml EXPECT counterexample ${REFUTE_BLOCKED_OK}
  DEFINE CAPACITY=1 PRODUCERS=2 CONSUMERS=1 COMMANDS=1 SPURIOUS=0 LIMIT=2
  TITLE "The monitor does not promise a waiting producer its turn: each signal may pick the other (capacity 1, two producers, one consumer)")

# The broken variants, each declared in monitor.pml, each in the smallest
# configuration that shows it.
function(monitor_variant variant title)
  model_test(monitor.${variant} MODEL monitor.pml VARIANT ${variant}
    EXPECT counterexample ${REFUTE_BLOCKED_OK} TITLE "${title}" ${ARGN})
endfunction()
monitor_variant(insert_if "An if for the while in insert (capacity 1, one producer, one consumer)"
  DEFINE CAPACITY=1 PRODUCERS=1 CONSUMERS=1 SPURIOUS=0)
monitor_variant(extract_if "An if for the while in extract (capacity 2, two producers, one consumer)"
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1)
monitor_variant(start_if "An if for the while in start (capacity 2, two producers, one consumer)"
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1)
monitor_variant(start_waits_nonempty "A start that waits while the buffer holds items, stopped or not (capacity 2, one producer of one item, one consumer)"
  DEFINE CAPACITY=2 PRODUCERS=1 CONSUMERS=1 ITEMS=1 SPURIOUS=0)
monitor_variant(start_signal "A signal for the broadcast in start (capacity 2, two producers of one item, one consumer)"
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1 ITEMS=1 SPURIOUS=0)
monitor_variant(no_drained "No drained broadcast from the extract that empties a stopped buffer (capacity 2, one producer of one item, one consumer)"
  DEFINE CAPACITY=2 PRODUCERS=1 CONSUMERS=1 ITEMS=1 SPURIOUS=0)
monitor_variant(drained_signal "A signal for the broadcast of drained, with a second thread calling start (capacity 1, one producer of one item, one consumer)"
  DEFINE CAPACITY=1 PRODUCERS=1 CONSUMERS=1 ITEMS=1 CALLS=1 SPURIOUS=0)
monitor_variant(drained_running "The drained test without stopped == 1 (capacity 1, one producer, one consumer)"
  DEFINE CAPACITY=1 PRODUCERS=1 CONSUMERS=1 SPURIOUS=0)
monitor_variant(stop_ignored "The stop flag ignored by insert (capacity 2, two producers, one consumer)"
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1 SPURIOUS=0)
monitor_variant(signal_before_wait "Insert signals canExtract before its wait loop (capacity 2, one producer of one item, one consumer)"
  DEFINE CAPACITY=2 PRODUCERS=1 CONSUMERS=1 ITEMS=1 SPURIOUS=0)
# Two consumers are needed: with one, the only consumer that can wait is
# woken by the first item's signal, and takes every item after it.
monitor_variant(signal_first_only "Insert signals canExtract only when the buffer was empty (capacity 2, two producers of one item, two consumers)"
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=2 ITEMS=1 SPURIOUS=0)
monitor_variant(in_before_store "Insert advances in before it stores (capacity 2, two producers, one consumer)"
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1 SPURIOUS=0)
monitor_variant(out_before_read "Extract advances out before it reads (capacity 2, two producers, one consumer)"
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1 SPURIOUS=0)
monitor_variant(start_keeps_stop "A start that does not clear the stop (capacity 1, one producer of one item, one consumer)"
  DEFINE CAPACITY=1 PRODUCERS=1 CONSUMERS=1 ITEMS=1 SPURIOUS=0)
monitor_variant(count_unlocked "Insert gives the mutex up before it counts the item (capacity 2, two producers, one consumer)"
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1 SPURIOUS=0)

# The liveness claim can fail: with no drained broadcast, the search for
# cycles finds a fair run in which the console's start never returns.
model_test(monitor.live.start.no_drained MODEL monitor.pml VARIANT no_drained
  EXPECT counterexample ${CYCLES}
  DEFINE CAPACITY=2 PRODUCERS=2 CONSUMERS=1 ITEMS=1 CALLS=1 LIVE=1)
