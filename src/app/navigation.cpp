#include "app/navigation.h"

#include "url.h"

namespace app {

std::string origin_of(std::string_view text) {
    auto parsed = url::parse(text);
    return parsed ? parsed->origin() : "null";
}

bool same_origin(std::string_view a, std::string_view b) {
    return a != "null" && b != "null" && a == b;
}

Decision hub_navigation_policy(std::string_view hub_origin, std::string_view text,
                               bool main_frame) {
    if (same_origin(hub_origin, origin_of(text))) return {true, {}};
    auto parsed = url::parse(text);
    if (parsed && parsed->scheme == "about") return {true, {}};
    if (!main_frame) return {};
    return {false, std::string(text)};
}

Decision hub_new_window_policy(std::string_view hub_origin, std::string_view text,
                               bool user_gesture) {
    if (!user_gesture) return {};
    if (same_origin(hub_origin, origin_of(text))) return {true, {}};
    return {false, std::string(text)};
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
