# The barrier (barrier.pml), two rounds by default: from empty queues it
# holds, with the later round's programs started in any order; with a message
# left by an earlier run, or with either broken variant, a client passes
# early; and a client started before any server has made the queues fails,
# which leaves the server waiting.
model_test(barrier MODEL barrier.pml EXPECT proved ${PROVE})
model_test(barrier.rounds3 MODEL barrier.pml EXPECT proved ${PROVE} DEFINE ROUNDS=3)
model_test(barrier.client_first MODEL barrier.pml EXPECT counterexample ${REFUTE}
  DEFINE EARLY=1
  TITLE "A client started before the server has made the queues")
model_test(barrier.stale_arrival MODEL barrier.pml EXPECT counterexample ${REFUTE}
  DEFINE STALE_ARRIVALS=1
  TITLE "The barrier started with an arrival left in /server.mq by an earlier run")
model_test(barrier.stale_release MODEL barrier.pml EXPECT counterexample ${REFUTE}
  DEFINE STALE_RELEASES=1
  TITLE "The barrier started with a release left in /client.mq by an earlier run")
model_test(barrier.server_three MODEL barrier.pml VARIANT server_three
  EXPECT counterexample ${REFUTE}
  TITLE "A server that releases after three arrivals")
model_test(barrier.client_no_wait MODEL barrier.pml VARIANT client_no_wait
  EXPECT counterexample ${REFUTE}
  TITLE "A client that does not wait for its release")
model_test(barrier.three_releases MODEL barrier.pml VARIANT three_releases
  EXPECT counterexample ${REFUTE}
  TITLE "A server that sends three releases")
