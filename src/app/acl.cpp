#include "app/acl.h"

#include "app/commands.h"
#include "url.h"

namespace app::acl {

bool is_own_page(std::string_view page_url) {
    auto u = url::parse(page_url);
    // Parsed, so "sabrook://localhost.evil/" or "sabrook://localhost@evil/"
    // is not mistaken for the program's own page.
    return u && u->scheme == "sabrook" && u->host && *u->host == "localhost" && !u->port &&
           u->username.empty() && u->password.empty();
}

std::optional<std::string> check(std::string_view window_label, std::string_view page_url,
                                 std::string_view command) {
    const std::string name(command);
    if (window_label != kSettingsWindow || !is_own_page(page_url))
        return "Command " + name + " not allowed by ACL";
    // The program serves no framework command to any page.
    if (command.starts_with("plugin:")) return "Command " + name + " not allowed by ACL";
    if (!is_command(command)) return "Command " + name + " not found";
    return std::nullopt;
}

}  // namespace app::acl
