# The installed copies of these tests hand over to the real relaunch program.
add_dependencies(${TEST_TARGET} sabrook-relaunch)
target_compile_definitions(${TEST_TARGET} PRIVATE RELAUNCH="$<TARGET_FILE:sabrook-relaunch>")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 180)
