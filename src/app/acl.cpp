#include "app/acl.h"

#include "app/commands.h"
#include "app/navigation.h"

namespace app::acl {

std::optional<std::string> check(std::string_view window_label, std::string_view page_url,
                                 std::string_view command) {
    const std::string name(command);
    // The address is parsed, so "sabrook://localhost.evil/" or
    // "sabrook://localhost@evil/" is not taken for the program's own page.
    if (window_label != kSettingsWindow || !is_settings_page_url(page_url))
        return "Command " + name + " not allowed by ACL";
    // The program serves no framework command to any page.
    if (command.starts_with("plugin:")) return "Command " + name + " not allowed by ACL";
    if (!is_command(command)) return "Command " + name + " not found";
    return std::nullopt;
}

}  // namespace app::acl
