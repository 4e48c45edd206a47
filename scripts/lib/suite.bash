# The test suite as scripts/test builds and runs it; scripts/soak runs the
# same suite many times. Sourced, from the repository's root.

# Builds the program and its tests, and the unit tests again with
# AddressSanitizer and UndefinedBehaviorSanitizer (named "asan.*") in a tree
# of their own whose tests join the default tree's ctest run.
suite_build() {
  scripts/build asan
  cmake --preset default -DSABROOK_EXTRA_TEST_TREE="$PWD/build-asan/tests" >/dev/null
  cmake --build --preset default -j "$(nproc)"
}

# One ctest run of the whole suite (both trees); arguments go to ctest.
# Tests that talk to the keychain or a display need a session bus.
suite_ctest() {
  dbus-run-session -- ctest --preset default -j "$(nproc)" "$@"
}
