// A private gnome-keyring for one test process: its files and sockets under
// the test's own folder, its Secret Service on the test's own session bus
// (each such test runs on a bus of its own: tests/support/dbus-session).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "result.h"
#include "support/paths.h"

namespace testsupport {

// Points HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR into `dir`.
void isolate_home(const TempDir& dir);

// Starts the daemon unlocked, which creates the default "login" collection.
Result<> start_keyring();

// The stored device token as secret-tool finds it, or none.
std::optional<std::string> keyring_lookup();

// The process that provides the Secret Service on this test's own session
// bus, when it is a gnome-keyring daemon (so a test stops only its own).
std::optional<pid_t> keyring_pid();

// Locks the default collection, as a screen lock does: reading an item then
// asks the keyring's prompter to unlock it.
Result<> lock_keyring();
// Unlocks it with the daemon's password, without a prompt.
Result<> unlock_keyring();
// Answers the keyring's unlock prompt shown on the X display `display` as a
// person would: types the daemon's password into it and presses Return.
// Fails when no such prompt is shown.
Result<> answer_unlock_prompt(const std::string& display);
// Dismisses it, as a person who presses Escape does.
Result<> dismiss_unlock_prompt(const std::string& display);
// Whether the keyring's unlock prompt is shown on `display`.
bool unlock_prompt_shown(const std::string& display);
// Services the session bus starts from now on (the prompter) show on this X
// display only, e.g. ":99"; on none when it is empty.
Result<> set_activation_display(const std::string& display);

}  // namespace testsupport
