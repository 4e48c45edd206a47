# Each test gets its own session bus for its watcher and its item.
set_target_properties(${TEST_TARGET} PROPERTIES CROSSCOMPILING_EMULATOR "dbus-run-session;--")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 180)
