# The helper programs themselves are run.
add_dependencies(${TEST_TARGET} sabrook-relaunch sabrook-update-helper)
target_compile_definitions(${TEST_TARGET} PRIVATE
    RELAUNCH="$<TARGET_FILE:sabrook-relaunch>"
    UPDATE_HELPER="$<TARGET_FILE:sabrook-update-helper>")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
