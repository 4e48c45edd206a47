# The program's shell and the desktop peers of the tests.
if(TARGET sabrook_gui AND TARGET sabrook_testsupport)
    target_link_libraries(${BENCH_TARGET} PRIVATE sabrook_gui sabrook_testsupport)
else()
    set_target_properties(${BENCH_TARGET} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
