// Where the two windows may go: the hub window keeps to the hub's origin (and
// "about" pages) and sends other links to the desktop's browser; the
// settings window stays on the embedded page. Pure decisions on URL texts,
// so the Qt layer only asks and obeys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app {

// The origin of a URL text ("scheme://host[:port]"), or "null" (opaque: an
// unparsable URL, or a scheme without a tuple origin).
std::string origin_of(std::string_view url);

// Two origins are the same only when both are tuple origins and equal: an
// opaque origin equals no other, not even another opaque one.
bool same_origin(std::string_view a, std::string_view b);

// A policy's answer; `to_browser` is a link to hand to open_in_browser.
struct Decision {
    bool allow = false;
    std::optional<std::string> to_browser;
};

// A navigation of the hub window (or of a popup it opened). The hub's origin
// and "about" pages stay; anything else is refused, and only a navigation
// of the top frame goes on to the browser: an embedded frame of another
// origin is refused silently, so a hub page cannot push links out through
// hidden frames.
Decision hub_navigation_policy(std::string_view hub_origin, std::string_view url, bool main_frame);

// A page of the hub window asks for a new window. Without a user gesture
// nothing happens; on the hub's origin a window is allowed (it gets the same
// policies); anything else goes to the browser and gets no window.
Decision hub_new_window_policy(std::string_view hub_origin, std::string_view url,
                               bool user_gesture);

// Whether open_in_browser hands this text on: it begins with "http:",
// "https:" or "mailto:" (exactly, case-sensitively).
bool is_browser_link(std::string_view url);

// The settings window shows only the embedded page: a parsed URL of the
// scheme "sabrook" whose host is exactly "localhost", with no port and no
// user name or password.
bool is_settings_page_url(std::string_view url);

}  // namespace app
