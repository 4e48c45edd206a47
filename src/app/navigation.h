// Where the hub window may go: it keeps to the hub's origin (and "about"
// pages) and sends other links to the desktop's browser. Pure decisions on
// URL texts, so the Qt layer only asks and obeys.
#pragma once

#include <chrono>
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

// A window whose page's renderer process died loads its page again by
// itself, but at most once per `period`: a page that takes its renderer down
// again at once is left for the user (Reload, a second start) instead of
// going round in a loop.
class Revival {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kPeriod{60};

    explicit Revival(std::chrono::seconds period = kPeriod) : period_(period) {}

    // Whether a renderer that ended at `now` is replaced without the user;
    // a yes counts as that period's one automatic reload.
    bool automatic(Clock::time_point now);

  private:
    std::chrono::seconds period_;
    std::optional<Clock::time_point> last_;
};

// How often navigations of one page that leave the hub reach the browser.
// The web view does not say whether a navigation came from the user or from
// a script, so a link is handed on only when the page asked for no other
// foreign navigation in the second before: a user's click goes out, and a
// script that sets location.href a hundred times in a row starts the
// browser once. Every request counts, handed on or not, so a steady stream
// never gets through again until it pauses.
class HandOffLimit {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kQuiet{1000};

    explicit HandOffLimit(std::chrono::milliseconds quiet = kQuiet) : quiet_(quiet) {}

    // Whether a foreign navigation asked for at `now` is handed on.
    bool allow(Clock::time_point now);

  private:
    std::chrono::milliseconds quiet_;
    std::optional<Clock::time_point> last_;
};

// Whether open_in_browser hands this text on: it begins with "http:",
// "https:" or "mailto:" (exactly, case-sensitively).
bool is_browser_link(std::string_view url);

// Only the embedded settings page: a parsed URL of the scheme "sabrook" whose
// host is exactly "localhost", with no port and no user name or password
// (so "localhost.evil" or "localhost@evil" is not it).
bool is_settings_page_url(std::string_view url);

}  // namespace app
