# Real Debian panels under Xvfb and openbox, on a session bus that can start
# nothing of the machine's own: the test starts every service it needs.
set_target_properties(${TEST_TARGET} PROPERTIES
    CROSSCOMPILING_EMULATOR "${SABROOK_DBUS_SESSION};--no-services;--")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 400)
