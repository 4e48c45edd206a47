#include "gui/system_idle.h"

// After our own headers: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace gui {

SystemIdle::~SystemIdle() {
    if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

std::optional<std::chrono::nanoseconds> SystemIdle::idle() {
    std::lock_guard lock(mu_);
    if (display_ == nullptr) {
        // No display now may be a display later (a session that starts after
        // us); opening is tried again on each ask.
        Display* d = XOpenDisplay(nullptr);
        if (d == nullptr) return std::nullopt;
        int event_base = 0, error_base = 0;
        if (!XScreenSaverQueryExtension(d, &event_base, &error_base)) {
            XCloseDisplay(d);
            return std::nullopt;
        }
        display_ = d;
    }
    auto* d = static_cast<Display*>(display_);
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info == nullptr) return std::nullopt;
    std::optional<std::chrono::nanoseconds> out;
    if (XScreenSaverQueryInfo(d, DefaultRootWindow(d), info) != 0)
        out = std::chrono::milliseconds(info->idle);
    XFree(info);
    return out;
}

}  // namespace gui
