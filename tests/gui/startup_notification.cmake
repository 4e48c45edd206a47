# Runs the built program under its own Xvfb on the fixed bridge port, with a
# session bus of its own.
add_dependencies(${TEST_TARGET} sabrook)
set_target_properties(${TEST_TARGET} PROPERTIES CROSSCOMPILING_EMULATOR "${SABROOK_DBUS_SESSION};--")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300 RESOURCE_LOCK bridge_port)
