# The settings page's tests: its message formatter under node, and the page
# itself in Debian's chromium driven by playwright-core (both from the lock
# file's node_modules). They run once, not again in the sanitizer tree.
find_program(NODE_EXECUTABLE node REQUIRED)
add_test(NAME page.l10n
         COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_SOURCE_DIR}/page/l10n.test.js
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(page.l10n PROPERTIES TIMEOUT 60)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/page/settings.test.js)
    add_test(NAME page.settings
             COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_SOURCE_DIR}/page/settings.test.js
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    # One browser with a few renderer processes.
    set_tests_properties(page.settings PROPERTIES TIMEOUT 600 PROCESSORS 2)
endif()
