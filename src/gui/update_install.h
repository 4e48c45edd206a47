// Installing the staged application update and starting the new copy: what
// the status-bar menu's "Restart to update" entry runs, on the main thread.
#pragma once

namespace app {

// Keeps the program's arguments as it was started, before Qt takes its own
// options out of them, so that a relaunch after an update gets them all.
void save_launch_args(int argc, char** argv);

// Takes the staged update out of the shared state, checks it again, puts its
// folder in place of the installed one and relaunches with the saved
// arguments; the running process then exits 0. With nothing staged it does
// nothing; a failure leaves the slot empty, writes one "update install: "
// line and raises "notify.update_failed".
void restart_to_update();

}  // namespace app
