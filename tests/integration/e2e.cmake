# Runs the built program on the fixed bridge port: one test at a time.
if(TARGET sabrook)
    add_dependencies(${TEST_TARGET} sabrook)
endif()
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 400 RESOURCE_LOCK bridge_port)
