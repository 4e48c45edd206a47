// A second start on X11 carries its launcher's startup id
// (DESKTOP_STARTUP_ID, "..._TIME<n>"): the time of the user's click that
// started it. Window managers that prevent focus stealing compare that time
// with the user's last input elsewhere, so the running program activates its
// window with it rather than with the time of its own last event, which may
// be long ago; and it ends the launcher's startup feedback, which would
// otherwise spin until its time-out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class QWidget;

namespace gui {

// The launch time a startup id carries; none without "_TIME" and digits at
// its end.
std::optional<unsigned long> startup_id_time(std::string_view id);

// Main thread, on the xcb platform: sets the window's _NET_WM_USER_TIME to
// the launch time of `startup_id`, asks the window manager to activate it
// (_NET_ACTIVE_WINDOW, from an application, at that time) and sends the
// startup notification "remove" for the id. False when the id has no time
// (its "remove" is still sent: the launcher waits for it either way) or
// there is no X display.
bool activate_for_launch(QWidget* window, const std::string& startup_id);

}  // namespace gui
