# The real control loop, manager and message codes with the real frames, store
# and profiles beside them; the modules beyond routing (the cloud link, network
# setup, the service side) are fakes (tests/fakes/): the tests read what
# routing asked of them from the fakes' recorder.
jyb_test_modules(${JYB_TEST_TARGET} REAL routing serial storage profile hal core text crypto
  FAKE cloud connection service)
