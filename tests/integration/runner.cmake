# The worker tests kill a worker process mid-transfer: build that process too.
add_executable(upload_driver ${CMAKE_CURRENT_SOURCE_DIR}/integration/upload_driver.cpp)
target_link_libraries(upload_driver PRIVATE sabrook_core)
target_compile_options(upload_driver PRIVATE ${SABROOK_WARNINGS})
add_dependencies(${TEST_TARGET} upload_driver)
target_compile_definitions(${TEST_TARGET} PRIVATE UPLOAD_DRIVER="$<TARGET_FILE:upload_driver>")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
