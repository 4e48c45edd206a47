# The worker tests kill a worker process mid-transfer: build that process too.
add_executable(upload_driver ${CMAKE_CURRENT_SOURCE_DIR}/integration/upload_driver.cpp)
target_link_libraries(upload_driver PRIVATE sabrook_core)
target_compile_options(upload_driver PRIVATE ${SABROOK_WARNINGS})
add_dependencies(${TEST_TARGET} upload_driver)
target_compile_definitions(${TEST_TARGET} PRIVATE UPLOAD_DRIVER="$<TARGET_FILE:upload_driver>")
# A file whose share stops answering mid-read: the bridge tests' file system.
if(NOT TARGET dead_mount_server)
    add_executable(dead_mount_server ${CMAKE_CURRENT_SOURCE_DIR}/support/programs/dead_mount_server.cpp)
    target_compile_options(dead_mount_server PRIVATE ${SABROOK_WARNINGS})
    set_target_properties(dead_mount_server PROPERTIES AUTOMOC OFF)
endif()
add_dependencies(${TEST_TARGET} dead_mount_server)
target_compile_definitions(${TEST_TARGET} PRIVATE
    DEAD_MOUNT_SERVER="$<TARGET_FILE:dead_mount_server>")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
