# Runs the built program.
add_dependencies(${TEST_TARGET} sabrook)
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
