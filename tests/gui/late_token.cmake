# Each test gets its own session bus, so its keyring daemon is its own.
set_target_properties(${TEST_TARGET} PROPERTIES CROSSCOMPILING_EMULATOR "${SABROOK_DBUS_SESSION};--")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 180)
