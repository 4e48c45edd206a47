# The bridge's tests hang file look-ups in a mount that never answers: build
# its file system's server too.
if(NOT TARGET dead_mount_server)
    add_executable(dead_mount_server ${CMAKE_CURRENT_SOURCE_DIR}/support/programs/dead_mount_server.cpp)
    target_compile_options(dead_mount_server PRIVATE ${SABROOK_WARNINGS})
    set_target_properties(dead_mount_server PROPERTIES AUTOMOC OFF)
endif()
add_dependencies(${TEST_TARGET} dead_mount_server)
target_compile_definitions(${TEST_TARGET} PRIVATE
    DEAD_MOUNT_SERVER="$<TARGET_FILE:dead_mount_server>")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
