# The crowd runs for about a minute, then waits for the bridge to give back
# what it took (idle route threads end after 30 s).
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300 LABELS crowd)
