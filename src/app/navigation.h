// Where the hub window may go: it keeps to the hub's origin (and "about"
// pages) and sends other links to the desktop's browser. Pure decisions on
// URL texts, so the Qt layer only asks and obeys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "url.h"

namespace app {

// A policy's answer; `to_browser` is a link to hand to open_in_browser.
struct Decision {
    bool allow = false;
    std::optional<std::string> to_browser;
};

// `hub` is the hub address the window was made (or last moved) with; only
// its origin counts.

// A navigation of the hub window (or of a popup it opened). The hub's origin
// and "about" pages stay; anything else is refused, and only a navigation
// of the top frame goes on to the browser: an embedded frame of another
// origin is refused silently, so a hub page cannot push links out through
// hidden frames.
Decision hub_navigation_policy(const url::Url& hub, std::string_view url, bool main_frame);

// A page of the hub window asks for a new window. Without a user gesture
// nothing happens; on the hub's origin a window is allowed (it gets the same
// policies); anything else goes to the browser and gets no window.
Decision hub_new_window_policy(const url::Url& hub, std::string_view url, bool user_gesture);

// Whether open_in_browser hands this text on: it begins with "http:",
// "https:" or "mailto:" (exactly, case-sensitively).
bool is_browser_link(std::string_view url);

// Only the embedded settings page: a parsed URL of the scheme "sabrook" whose
// host is exactly "localhost", with no port and no user name or password
// (so "localhost.evil" or "localhost@evil" is not it).
bool is_settings_page_url(std::string_view url);

}  // namespace app
