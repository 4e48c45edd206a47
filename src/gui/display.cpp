#include "gui/display.h"

#include <X11/Xlib.h>

namespace gui {

bool x_display_opens() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

}  // namespace gui
