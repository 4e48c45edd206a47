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
// In the per-user folder: why the last install failed, written by the
// relaunch program for the previous copy it starts again.
inline constexpr const char* kUpdateReport = update::kReportFile;

// One pass: the version text of a release it has just downloaded, verified
// and staged; nothing when an update is already staged (no request is then
// made), or there is no newer release, or the newest one is one that did
// not run here (remembered in config.data); or the updater's error.
Result<std::optional<std::string>> check_and_download(StagedSlot& staged,
                                                      const update::Config& config,
                                                      std::stop_token stop = {});

// One pass as the loop runs it: a staged release raises "notify.update_ready",
// an error writes "update: " and its text.
void update_pass(StagedSlot& staged, const update::Config& config, const Notify& notify,
                 std::stop_token stop = {});

// Asked before each pass: whether this copy can still replace itself, or why not.
using MayUpdate = std::function<Result<void>()>;

// Runs passes until stopped: the first at once, each later one `period`
// after the previous one ended. A staged release raises "notify.update_ready";
// an error writes "update: " and its text. When `may_update` says no, one
// "update: updates are off: " line says why, the staged release is dropped
// and the loop ends.
void update_loop(StagedSlot& staged, update::Config config, Notify notify, std::stop_token stop,
                 std::chrono::steady_clock::duration period = kUpdatePeriod,
                 const MayUpdate& may_update = {});

// What the install needs of the process.
struct InstallContext {
    std::filesystem::path exe;      // the running program (/proc/self/exe)
    std::vector<std::string> args;  // the arguments it was started with, argv[0] first
    std::filesystem::path data;     // the per-user folder (the install's record, the report)
    std::filesystem::path lock;     // the one-instance lock file
    // How long the new copy has to confirm that it runs.
    std::chrono::milliseconds start_wait{std::chrono::seconds(30)};
    update::InstallSeams seams;
    // Starts the relaunch program (the previous copy's); the default starts
    // it detached.
    using Launch = std::function<Result<void>(const std::string& program,
                                              const std::vector<std::string>& args)>;
    Launch launch;
};

// Takes the staged update (the slot is left empty), verifies it again,
// installs it in place of the installed copy that holds `ctx.exe` (a
// release that fails its start check is refused and remembered), records
// the install as unconfirmed and hands over to the previous copy's relaunch
// program, which starts the new copy with the original arguments once this
// process has ended, and puts the previous copy back if the new one does not
// confirm that it runs. Returns false with
// nothing staged; otherwise whether the hand-over happened, after writing
// "update install: " and raising "notify.update_failed" on a failure.
// The caller ends the process with code 0 when it returns true.
bool install_staged(StagedSlot& staged_slot, const update::Config& config,
                    const InstallContext& ctx, const Notify& notify);

// Early in every start, before the per-user folder's lock and door, and
// again once it waited for them: when `data` records an install of the
// copy this program `exe` runs from (or of the copy it was before the
// swap) that is not settled, and this process was not started by the
// relaunch program that watches it (`parent`, its parent's pid), this start
// steps aside: the plan for the previous copy's relaunch program, which the
// caller runs in its place. That program waits while another watch runs,
// then starts the program afresh, or takes an interrupted watch up itself
// (starting and watching the new copy, a start that hangs being a start
// that fails), or finishes a put-back that was cut short. None: the start
// goes on.
std::optional<update::Relaunch> step_aside_for_update(
    const std::filesystem::path& data, const std::filesystem::path& lock,
    const std::filesystem::path& exe, const std::string& version,
    const std::vector<std::string>& args,
    std::chrono::milliseconds start_wait = std::chrono::seconds(30), long parent = 0);

// Whether an install of the copy that `exe` belongs to (or belonged to,
// before a swap moved it beside that copy) holds the install lock: the
// installing copy is busy and answers no second start until it has ended.
bool install_running(const std::filesystem::path& exe);

// Once this copy's event loop has run for update::kConfirmAfter: when an
// unconfirmed install of this copy is recorded, confirm it as process
// `pid`. With nobody watching (the watch ended without seeing it), finish
// the install here: the previous copy goes and the record with it.
void confirm_update(const std::filesystem::path& data, const std::filesystem::path& exe,
                    const std::string& version, long pid);

// What a start does before its update loop, once: whether this copy can
// replace itself (update::replaceable_copy: an installed copy with the
// marker, not a build tree or a package, not left behind by an update, on
// a writable file system, writable by the user or through pkexec). When it
// cannot, one "update: " line says why and nothing is returned: the loop
// does not run. A copy started from the folder where an unconfirmed install
// left the previous copy (it could not be put back) first puts itself back;
// the previous copy in place again after a put-back cut short finishes it
// (update::settle) and tells it.
// What an interrupted install left beside the copy is removed, except a
// previous copy not yet confirmed away; a failed install's reason in `data`
// is reported ("update install: " and "notify.update_failed") and removed.
std::optional<std::filesystem::path> prepare_updates(const std::filesystem::path& exe,
                                                     const std::filesystem::path& data,
                                                     const Notify& notify);

// The program's updates: prepare_updates for the running program `exe`,
// then, when this copy can replace itself, update_loop until stopped or
// until the copy's program is no longer the program that started.
void run_updates(const std::filesystem::path& exe, const std::filesystem::path& data,
                 StagedSlot& staged, update::Config config, Notify notify, std::stop_token stop,
                 std::chrono::steady_clock::duration period = kUpdatePeriod);

}  // namespace app
