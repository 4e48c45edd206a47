# The installed copies of these tests hand over to the real relaunch program.
add_dependencies(${TEST_TARGET} sabrook-relaunch)
target_compile_definitions(${TEST_TARGET} PRIVATE RELAUNCH="$<TARGET_FILE:sabrook-relaunch>")
# A compiled release program that hangs, for copies of it started by hand.
add_executable(sabrook-release-that-hangs ${CMAKE_CURRENT_SOURCE_DIR}/integration/release_that_hangs.cpp)
add_dependencies(${TEST_TARGET} sabrook-release-that-hangs)
target_compile_definitions(${TEST_TARGET} PRIVATE
    RELEASE_THAT_HANGS="$<TARGET_FILE:sabrook-release-that-hangs>")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 180)
