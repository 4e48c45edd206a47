# A panel beside look-ups hanging in a mount that never answers.
if(NOT TARGET dead_mount_server)
    add_executable(dead_mount_server ${CMAKE_SOURCE_DIR}/tests/support/programs/dead_mount_server.cpp)
    target_compile_options(dead_mount_server PRIVATE ${SABROOK_WARNINGS})
    set_target_properties(dead_mount_server PROPERTIES AUTOMOC OFF)
endif()
add_dependencies(${BENCH_TARGET} dead_mount_server)
target_sources(${BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/dead_mount.cpp)
target_include_directories(${BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(${BENCH_TARGET} PRIVATE
    DEAD_MOUNT_SERVER="$<TARGET_FILE:dead_mount_server>")
# The crowd mode: the same crowd and panel as the crowd test.
target_sources(${BENCH_TARGET} PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/support/bridge_crowd.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/http_server.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/paths.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/raw_http.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/tus_server.cpp)
target_compile_definitions(${BENCH_TARGET} PRIVATE SABROOK_BINARY_DIR="${CMAKE_BINARY_DIR}")
