// An activation token of the program's own, from the Wayland compositor
// (xdg_activation_v1), for a window that must ask for attention when no
// launcher or status-bar host gave one. Made without a seat or an input
// serial, it does not take the focus from the user: compositors mark the
// window urgent (sway), say it is ready (GNOME) or ask for attention
// (KDE), as Qt's own alert does on later versions.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace gui {

// The compositor's socket: $WAYLAND_DISPLAY when it is a path, else joined
// to $XDG_RUNTIME_DIR ("wayland-0" when unset); none without a runtime
// folder for a relative name.
std::optional<std::string> wayland_socket();

// Any thread; blocks for at most `wait`. Speaks the wire protocol on a
// connection of its own (the token is a text the compositor knows, whichever
// client asked), so it needs no Wayland library. None when the compositor
// cannot be reached, offers no xdg_activation_v1, or does not answer in time.
std::optional<std::string> own_activation_token(const std::string& socket_path,
                                                std::chrono::milliseconds wait);

}  // namespace gui
