# The barrier (barrier.pml): from empty queues it holds; with a message left
# by an earlier run, or with either broken variant, a client passes early.
model_test(barrier MODEL barrier.pml EXPECT proved ${PROVE})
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
