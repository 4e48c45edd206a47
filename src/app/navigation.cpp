/*
 * Decides which addresses stay in the hub's window, which are refused with their text handed back,
 * and how often repeated events may act. Both policies compare origins through on_hub, where text
 * that does not parse is never on the hub.
 */
#include "app/navigation.h"

#include "url.h"

namespace app {

namespace {

bool on_hub(const url::Url& hub, std::string_view text) {
    auto parsed = url::parse(text);
    return parsed && url::same_origin(hub, *parsed);
}

}  // namespace

Decision hub_navigation_policy(const url::Url& hub, std::string_view text, bool main_frame) {
    if (on_hub(hub, text)) return {true, {}};
    auto parsed = url::parse(text);
    if (parsed && parsed->scheme == "about") return {true, {}};
    if (!main_frame) return {};
    return {false, std::string(text)};
}

Decision hub_new_window_policy(const url::Url& hub, std::string_view text, bool user_gesture) {
    if (!user_gesture) return {};
    if (on_hub(hub, text)) return {true, {}};
    return {false, std::string(text)};
}

// A refusal leaves last_ alone: with a period of 10 s, calls at 0, 6 and 12 s give true, false,
// true.
bool Revival::automatic(Clock::time_point now) {
    if (last_ && now - *last_ < period_) return false;
    last_ = now;
    return true;
}

// Refused calls count too: with 10 s of quiet, the same three calls give true, false, false.
bool HandOffLimit::allow(Clock::time_point now) {
    const bool quiet = !last_ || now - *last_ >= quiet_;
    last_ = now;
    return quiet;
}

bool is_browser_link(std::string_view text) {
    return text.starts_with("http:") || text.starts_with("https:") || text.starts_with("mailto:");
}

bool is_settings_page_url(std::string_view text) {
    auto parsed = url::parse(text);
    return parsed && parsed->scheme == "sabrook" && parsed->host == "localhost" && !parsed->port &&
           parsed->username.empty() && parsed->password.empty();
}

}  // namespace app
