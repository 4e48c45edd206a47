# Each test gets its own session bus, so its keyring daemon is its own.
set_target_properties(${TEST_TARGET} PROPERTIES CROSSCOMPILING_EMULATOR "${SABROOK_DBUS_SESSION};--")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST
    TEST_FILTER "-*WithoutASecretService*" PROPERTIES TIMEOUT 120)
# One on a session bus that can start no service, so it has no Secret Service.
add_test(NAME CommandsKeyring.WithoutASecretServiceANewAddressIsSavedAndOnlyATokenFails
    COMMAND ${SABROOK_DBUS_SESSION} --no-services -- $<TARGET_FILE:${TEST_TARGET}>
            --gtest_filter=CommandsKeyring.WithoutASecretServiceANewAddressIsSavedAndOnlyATokenFails)
set_tests_properties(CommandsKeyring.WithoutASecretServiceANewAddressIsSavedAndOnlyATokenFails
    PROPERTIES TIMEOUT 120 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
