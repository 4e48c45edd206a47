#include "gui/system_idle.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "diag.h"
#include "gui/display.h"

// After our own headers: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace gui {

SystemIdle::SystemIdle(std::chrono::milliseconds first_retry)
    : first_retry_(first_retry), retry_(first_retry) {}

SystemIdle::~SystemIdle() {
    if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

std::optional<std::chrono::nanoseconds> SystemIdle::idle() {
    std::lock_guard lock(mu_);
    if (display_ == nullptr) {
        // No display now may be a display later (a session that starts
        // after us, an X server that lets us in once its access is set), so
        // it is tried again, ever less often. Each try is a quiet probe
        // first: a server that refuses makes libxcb write its reason to
        // standard error at every attempt, every tick.
        const auto now = std::chrono::steady_clock::now();
        if (next_try_ && now < *next_try_) return std::nullopt;
        Display* d = nullptr;
        const auto probe = probe_x_display();
        if (probe.opens) d = XOpenDisplay(nullptr);
        int event_base = 0, error_base = 0;
        if (d != nullptr && !XScreenSaverQueryExtension(d, &event_base, &error_base)) {
            XCloseDisplay(d);
            d = nullptr;
        }
        if (d == nullptr) {
            next_try_ = now + retry_;
            retry_ = std::min(retry_ * 2, kIdleRetryMax);
            const char* name = std::getenv("DISPLAY");
            if (!told_ && name != nullptr && *name != '\0') {
                told_ = true;
                const std::string why = !probe.why.empty() ? probe.why
                                        : probe.opens      ? "no screen-saver extension"
                                                           : "it does not open";
                diag::line(std::string("presence: no idle time from the X display \"") + name +
                           "\" (" + why + "); no presence is sent while it gives none");
            }
            return std::nullopt;
        }
        display_ = d;
        retry_ = first_retry_;
        next_try_.reset();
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
