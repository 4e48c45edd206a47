// The process: the Qt application, the one-instance lock, the context
// build, set-up and the event loop for the life of the program.
#pragma once

#include <memory>

#include "app/app.h"

namespace app {

// Runs the program: one instance per user, the Qt application, set-up once
// the event loop is ready, then the event loop until the program quits.
// Returns the process's exit code: 0 after a Quit, or when another instance
// already runs for this user; 101 when start-up fails.
int run(int argc, char** argv);

// The state registered by set-up (none before it), for the windows, menus
// and loops of the shell; main thread only.
std::shared_ptr<AppState> state();

}  // namespace app
