// Who may call the page commands. Only the settings page, in the window
// labelled "settings" and served from sabrook://localhost, reaches
// handle_command; every other caller is refused, and so is every framework
// command name ("plugin:group|command"), since this program offers none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app::acl {

// The label of the one window whose page may call commands.
inline constexpr std::string_view kSettingsWindow = "settings";

// Nothing when the call may go on to handle_command; otherwise the text it
// is answered with: "Command X not allowed by ACL" for a caller other than
// the settings page and for any framework-style name, "Command X not found"
// for a name the settings page calls that is not a page command. X is the
// name as sent. Checks the window label first, then the page's address
// (parsed, never compared by prefix), then the name.
std::optional<std::string> check(std::string_view window_label, std::string_view page_url,
                                 std::string_view command);

}  // namespace app::acl
