# Each test gets its own session bus for its watcher and its item.
set_target_properties(${TEST_TARGET} PROPERTIES CROSSCOMPILING_EMULATOR "${SABROOK_DBUS_SESSION};--")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 180)
