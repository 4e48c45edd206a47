// The program's side of the update loop: its configuration from the build
// settings, the loop started at set-up, and installing the staged update
// with a relaunch, which the status-bar menu's "Restart to update" entry
// runs on the main thread.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/folders.h"
#include "update.h"

namespace app {

// Keeps the program's arguments as it was started, before Qt takes its own
// options out of them, so that a relaunch after an update gets them all.
void save_launch_args(int argc, char** argv);

// The updater's configuration, all of it built in.
update::Config update_config();

// The version this program runs as (what update_config() says), found
// without making the per-user folder.
std::string running_version();

// Early in a start, and again after waiting for the one-instance lock:
// while an install of this copy is not settled and this process is not the
// new copy its relaunch program started, this start steps aside for the
// previous copy's relaunch program (it replaces this process), which waits
// for the install and then starts the program again, or takes an
// interrupted watch up. Returns when the start goes on.
void step_aside_for_update(const Dirs& dirs, int argc, char** argv);

// Whether an install of this copy runs now (app::install_running).
bool install_running_here();

// Once the event loop has run for a few seconds: confirms an update of this
// copy that waits for it.
void confirm_start_of_update();

// The update loop as a task of the process: a first check at once, then
// every four hours, notifying through app::notify.
std::jthread start_update_loop(std::shared_ptr<AppState> state);

// Takes the staged update out of the shared state, checks it again, puts its
// folder in place of the installed one and relaunches with the saved
// arguments; the running process then exits 0. With nothing staged it does
// nothing; a failure leaves the slot empty, writes one "update install: "
// line and raises "notify.update_failed".
void restart_to_update();

}  // namespace app
