# The catalog is chosen once per process, so the pseudo-locale needs a process of its own.
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 120 ENVIRONMENT "ORVANE_LOCALE= en-XA ")
