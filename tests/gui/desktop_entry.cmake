# Installs the built program and its helpers into a scratch folder.
add_dependencies(${TEST_TARGET} sabrook sabrook-update-helper sabrook-relaunch)
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
