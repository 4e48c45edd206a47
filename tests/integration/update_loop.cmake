# The installed copies of these tests hand over to the real relaunch program.
add_dependencies(${TEST_TARGET} sabrook-relaunch)
target_compile_definitions(${TEST_TARGET} PRIVATE RELAUNCH="$<TARGET_FILE:sabrook-relaunch>")
# A compiled release program that hangs, for copies of it started by hand.
add_executable(sabrook-release-that-hangs ${CMAKE_CURRENT_SOURCE_DIR}/integration/release_that_hangs.cpp)
add_dependencies(${TEST_TARGET} sabrook-release-that-hangs)
target_compile_definitions(${TEST_TARGET} PRIVATE
    RELEASE_THAT_HANGS="$<TARGET_FILE:sabrook-release-that-hangs>")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 180)
# The relaunch program ended after a given step of a put-back.
add_executable(sabrook-relaunch-that-dies ${CMAKE_CURRENT_SOURCE_DIR}/integration/relaunch_that_dies.cpp)
target_compile_options(sabrook-relaunch-that-dies PRIVATE ${SABROOK_WARNINGS})
target_link_libraries(sabrook-relaunch-that-dies PRIVATE sabrook_core)
add_dependencies(${TEST_TARGET} sabrook-relaunch-that-dies)
target_compile_definitions(${TEST_TARGET} PRIVATE
    RELAUNCH_THAT_DIES="$<TARGET_FILE:sabrook-relaunch-that-dies>")
