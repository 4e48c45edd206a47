/*
 * Checks which addresses may open in the hub's window, which are handed to the browser and which
 * are dropped, and how often reloads and hand-offs may happen. The address tests run tables
 * through functions that get all they need as arguments, so their rows are independent. The two
 * timing tests instead pass made-up time points to one object that remembers earlier calls, so
 * their steps must stay in order and nothing has to sleep.
 */
#include "app/navigation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

url::Url hub() {
    return *url::parse("https://hub.example");
}

TEST(Navigation, HubWindowPolicies) {
    struct Case {
        const char* what;
        const char* url;
        bool main_frame;
        bool allow;
        std::optional<std::string> to_browser;
    };
    // An address stays in the window when scheme, host and port match the hub's, with 443 equal to
    // no port for https and the host compared without regard to case; a blob is judged by the
    // address inside it. What the main frame may not open is handed on as it was written, even
    // when it does not parse. A foreign address in a sub-frame is refused without being handed on,
    // so an embedded page cannot open the browser.
    const Case cases[] = {
        {"the hub", "https://hub.example/projects/1", true, true, {}},
        {"the hub with its default port", "https://hub.example:443/x", true, true, {}},
        {"the hub's host in capitals", "https://HUB.example/x", true, true, {}},
        {"blob of the hub", "blob:https://hub.example/1b2c", true, true, {}},
        {"about:blank", "about:blank", true, true, {}},
        {"about:blank in a frame", "about:blank", false, true, {}},
        {"http on the hub's host", "http://hub.example/x", true, false, "http://hub.example/x"},
        {"another port", "https://hub.example:8443/x", true, false, "https://hub.example:8443/x"},
        {"a sub-domain", "https://a.hub.example/", true, false, "https://a.hub.example/"},
        {"a look-alike host", "https://hub.example.evil/", true, false,
         "https://hub.example.evil/"},
        {"mailto", "mailto:a@b.example", true, false, "mailto:a@b.example"},
        {"a foreign frame", "https://evil.example/", false, false, {}},
        {"a foreign blob", "blob:https://evil.example/1", true, false,
         "blob:https://evil.example/1"},
        {"file", "file:///etc/passwd", true, false, "file:///etc/passwd"},
        {"data", "data:text/html,x", true, false, "data:text/html,x"},
        {"unparsable", "https://[::1", true, false, "https://[::1"},
    };
    for (const auto& c : cases) {
        auto d = app::hub_navigation_policy(hub(), c.url, c.main_frame);
        EXPECT_EQ(d.allow, c.allow) << c.what;
        EXPECT_EQ(d.to_browser, c.to_browser) << c.what;
    }
}

TEST(Navigation, HubNewWindowPolicy) {
    struct Case {
        const char* what;
        const char* url;
        bool gesture;
        bool allow;
        std::optional<std::string> to_browser;
    };
    // Without a gesture nothing opens anywhere, not even a hub page. With one, the hub's pages get
    // a window and other addresses go to the browser.
    const Case cases[] = {
        {"hub page with a gesture", "https://hub.example/p", true, true, {}},
        {"hub page without one", "https://hub.example/p", false, false, {}},
        {"foreign page with a gesture", "https://x.example/", true, false, "https://x.example/"},
        {"foreign page without one", "https://x.example/", false, false, {}},
        {"about:blank (no exception here)", "about:blank", true, false, "about:blank"},
    };
    for (const auto& c : cases) {
        auto d = app::hub_new_window_policy(hub(), c.url, c.gesture);
        EXPECT_EQ(d.allow, c.allow) << c.what;
        EXPECT_EQ(d.to_browser, c.to_browser) << c.what;
    }
}

TEST(Navigation, AnOpaqueHubAddressKeepsNothingInTheWindow) {
    // A data: address has an opaque origin, which by the URL standard equals no other. Hub and
    // target are the same text here, so comparing the text or treating two opaque origins as equal
    // would wrongly allow it.
    auto d = app::hub_navigation_policy(*url::parse("data:,x"), "data:,x", true);
    EXPECT_FALSE(d.allow);
}

TEST(Navigation, BrowserLinksAndTheSettingsPage) {
    struct Case {
        const char* what;
        const char* url;
        bool browser;
        bool settings;
    };
    const Case cases[] = {
        {"http", "http://x.example/", true, false},
        {"https", "https://x.example/", true, false},
        {"mailto", "mailto:a@b", true, false},
        {"upper-case scheme", "HTTPS://x.example/", false, false},
        {"tel", "tel:+1", false, false},
        {"too short", "http", false, false},
        {"the settings page", "sabrook://localhost/index.html", false, true},
        {"the settings page's root", "sabrook://localhost", false, true},
        {"a look-alike host", "sabrook://localhost.evil/index.html", false, false},
        {"a user before the host", "sabrook://localhost@evil/index.html", false, false},
        {"a port", "sabrook://localhost:1/index.html", false, false},
        {"another host", "sabrook://evil/index.html", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::is_browser_link(c.url), c.browser) << c.what;
        EXPECT_EQ(app::is_settings_page_url(c.url), c.settings) << c.what;
    }
}

}  // namespace

// A page whose renderer dies is loaded again by itself once, then not again
// until a full period has passed since that reload.
TEST(Revival, OneAutomaticReloadPerPeriod) {
    using namespace std::chrono_literals;
    app::Revival revival(60s);
    const auto t0 = app::Revival::Clock::time_point{} + 1000s;
    struct Step {
        const char* what;
        std::chrono::seconds at;
        bool automatic;
    };
    // The reload at 0 s blocks the deaths at 1 s and 59 s; at 60 s exactly the period is over. The
    // next one counts from 60 s, so 119 s is refused and 120 s allowed.
    const Step steps[] = {
        {"the first death", 0s, true},
        {"dies again at once", 1s, false},
        {"and again, still within the period", 59s, false},
        {"a period after the reload", 60s, true},
        {"refused deaths do not restart the period", 119s, false},
        {"the next period", 120s, true},
    };
    for (const auto& s : steps) EXPECT_EQ(revival.automatic(t0 + s.at), s.automatic) << s.what;
}

// Foreign navigations of one page reach the browser only after a quiet
// second; every request, handed on or not, starts the second again.
TEST(HandOffLimit, OneLinkPerPause) {
    using namespace std::chrono_literals;
    app::HandOffLimit limit(1000ms);
    const auto t0 = app::HandOffLimit::Clock::time_point{} + 1000s;
    struct Step {
        const char* what;
        std::chrono::milliseconds at;
        bool allowed;
    };
    // Refused requests move the mark here, unlike in Revival. The one at 1899 ms comes 999 ms
    // after the one at 900 ms and is refused, yet it starts the pause again, so 2899 ms, exactly
    // 1000 ms later, is the next to pass.
    const Step steps[] = {
        {"the first link", 0ms, true},
        {"a burst right after it", 1ms, false},
        {"the burst goes on", 900ms, false},
        {"still within a second of the last request", 1899ms, false},
        {"a second after the last request", 2899ms, true},
        {"a click two seconds later", 4899ms, true},
    };
    for (const auto& s : steps) EXPECT_EQ(limit.allow(t0 + s.at), s.allowed) << s.what;
}
