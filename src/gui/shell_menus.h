// The part of set-up that gives the program its menus and loops: the
// application menu and its handler, the status-bar item and its handler
// (both hear every menu event, the application menu's first), then the
// status-bar loop and the plugin loop.
#pragma once

#include "app/app.h"
#include "app/menus.h"

namespace app {

// What the menu handlers do in the running program.
ShellActions shell_actions();

// Main thread, once, after the shared state exists; the loops join
// `running.tasks`.
void start_menus_and_loops(Running& running);

}  // namespace app
