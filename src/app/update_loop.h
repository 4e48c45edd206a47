// The application update loop and the install of a staged update, without
// Qt: the loop checks at once and then every four hours, downloads and
// verifies a newer release and stages it in AppState::staged_update; the
// install (from the status-bar menu) takes it out, checks it again, swaps it
// in and starts the new copy. Notifications go through the given callback
// (app::notify in the program).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app.h"
#include "result.h"
#include "update.h"
#include "update_install.h"

namespace app {

using Notify = std::function<void(std::string body)>;

inline constexpr std::chrono::seconds kUpdatePeriod{14400};

// One pass: the version text of a release it has just downloaded, verified
// and staged; nothing when an update is already staged (no request is then
// made) or there is no newer release; or the updater's error.
Result<std::optional<std::string>> check_and_download(StagedSlot& staged,
                                                      const update::Config& config,
                                                      std::stop_token stop = {});

// One pass as the loop runs it: a staged release raises "notify.update_ready",
// an error writes "update: " and its text.
void update_pass(StagedSlot& staged, const update::Config& config, const Notify& notify,
                 std::stop_token stop = {});

// Runs passes until stopped: the first at once, each later one `period`
// after the previous one ended. A staged release raises "notify.update_ready";
// an error writes "update: " and its text.
void update_loop(StagedSlot& staged, update::Config config, Notify notify, std::stop_token stop,
                 std::chrono::steady_clock::duration period = kUpdatePeriod);

// What the install needs of the process.
struct InstallContext {
    std::filesystem::path exe;      // the running program (/proc/self/exe)
    std::vector<std::string> args;  // the arguments it was started with, argv[0] first
    update::InstallSeams seams;
    // Starts the new copy; the default starts it detached.
    std::function<Result<void>(const std::string& program, const std::vector<std::string>& args)>
        launch;
};

// Takes the staged update (the slot is left empty), verifies it again,
// installs it in place of the installed copy that holds `ctx.exe` and starts
// the new copy with the original arguments. Returns false with nothing
// staged; otherwise whether the new copy was started, after writing
// "update install: " and raising "notify.update_failed" on a failure.
// The caller ends the process with code 0 when it returns true.
bool install_staged(StagedSlot& staged_slot, const update::Config& config,
                    const InstallContext& ctx, const Notify& notify);

}  // namespace app
