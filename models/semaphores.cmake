# The semaphore programs (baton.pml, tandem.pml): their orders, and no thread
# left waiting; tandem with the posts after the waits deadlocks.
model_test(baton MODEL baton.pml EXPECT proved ${PROVE})
model_test(tandem MODEL tandem.pml EXPECT proved ${PROVE})
model_test(tandem.wait_first MODEL tandem.pml VARIANT wait_first
  EXPECT counterexample ${REFUTE}
  TITLE "Tandem with both threads waiting before they post")
model_test(baton.a_no_wait MODEL baton.pml VARIANT a_no_wait
  EXPECT counterexample ${REFUTE}
  TITLE "Baton with thread A not waiting on the semaphore")
model_test(baton.post_before_line MODEL baton.pml VARIANT post_before_line
  EXPECT counterexample ${REFUTE}
  TITLE "Baton with thread B posting before its before-line")
model_test(tandem.post_before_line MODEL tandem.pml VARIANT post_before_line
  EXPECT counterexample ${REFUTE}
  TITLE "Tandem with thread B posting before its before-line")
model_test(tandem.a_waits_on_sb MODEL tandem.pml VARIANT a_waits_on_sb
  EXPECT counterexample ${REFUTE}
  TITLE "Tandem with thread A waiting on sb, the semaphore it posts")
