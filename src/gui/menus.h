// The application menu on Linux: every top-level window of the program gets
// a menu bar built from app::app_menu(), and the own items' shortcuts work
// in every window of the program. Chosen own items go to the menu
// listeners; the standard items act on the active window themselves.
#pragma once

#include "app/menus.h"

namespace app {

// Main thread, once. `listeners` must outlive the application.
void install_app_menu(const MenuListeners& listeners);

}  // namespace app
