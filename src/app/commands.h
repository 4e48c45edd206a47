// The fourteen commands of the settings page, without any Qt: the page channel
// (src/gui) hands each call here by name with its arguments as JSON text, and
// gets exactly one answer back, the result's JSON text or an error text
// already worded for the user.
//
// Six commands answer before handle_command returns, on the caller's thread
// (the main thread): get_catalog, get_settings, list_uploads, retry_upload,
// relay_status, plugins_auto. The two that write the settings file,
// save_settings and relay_save, run one at a time in the order they came on
// one thread of their own (a save may wait minutes on the keychain) and
// answer from it. The other six (test_connection, relay_chats,
// relay_selftest, plugins_status, plugin_install, plugin_remove) run on a
// thread of their own each and answer from it later; several may run at
// once. The caller never waits for any of those eight. The glue posts their
// answers back to its own thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "result.h"

namespace app {

struct CommandCall {
    std::string name;
    // One JSON object of named arguments ("" counts as {}). Keys a command
    // does not read are ignored; a missing or ill-typed one is an argument
    // error naming the key and the command.
    std::string args_json;
    // Called exactly once: with the result's JSON text (objects with their
    // keys in byte order, except the upload rows and the signed-in user,
    // which keep their declared order), or with the error text.
    std::function<void(Result<std::string>)> answer;
};

// What a command sets going that only the Qt layer can do. The glue sets it
// once, on the main thread, before the settings window exists.
struct CommandHooks {
    // After a successful save_settings, on the thread that ran it: start the
    // task that opens the hub window (spawn_open_main, which posts to the
    // main thread). Must not block.
    std::function<void()> settings_saved;
};
void set_command_hooks(CommandHooks hooks);

// True for exactly the fourteen names (whole and case-sensitive).
bool is_command(std::string_view name);

// Dispatches on the name alone; false for a name that is not one of the
// fourteen (the answer is then not called). With `state` null (set-up has
// not run) every known command answers an error naming "state". No
// exception leaves a command: one is caught and answered as an error.
bool handle_command(const std::shared_ptr<AppState>& state, CommandCall call);

}  // namespace app
