# The program with the test's update feed, key and CA taken from the
# environment (the product takes them from its build settings only): the
# same code with one file built again.
add_executable(sabrook-road ${CMAKE_SOURCE_DIR}/src/gui/main.cpp
                            ${CMAKE_SOURCE_DIR}/src/gui/update_install.cpp)
target_compile_definitions(sabrook-road PRIVATE SABROOK_UPDATE_TEST_OVERRIDES)
target_compile_options(sabrook-road PRIVATE ${SABROOK_WARNINGS})
target_link_libraries(sabrook-road PRIVATE sabrook_gui)
add_dependencies(${TEST_TARGET} sabrook-road sabrook sabrook-update-helper sabrook-relaunch)
target_compile_definitions(${TEST_TARGET} PRIVATE ROAD_PROGRAM="$<TARGET_FILE:sabrook-road>")
# Runs the program on the fixed bridge port, with a session bus of its own
# whose services live in a throw-away home.
set_target_properties(${TEST_TARGET} PROPERTIES CROSSCOMPILING_EMULATOR "${SABROOK_DBUS_SESSION};--")
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 600 RESOURCE_LOCK bridge_port)
