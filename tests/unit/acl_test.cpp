// Who may call the settings page's commands.
#include "app/acl.h"

#include <gtest/gtest.h>

#include "app/commands.h"

namespace {

// The address for cases that vary something else. Cases below show that the root path, a query and
// a fragment pass as well.
constexpr const char* kPage = "sabrook://localhost/index.html";

// Three answers are told apart. Nothing means allowed; "not found" comes only when window and
// address are right but the name is unknown; "not allowed by ACL" covers the rest. A hub page
// asking for the unknown get_token gets the refusal, so the answer does not tell it which names
// exist.
TEST(Acl, Table) {
    struct Case {
        const char* what;
        const char* window;
        const char* url;
        const char* command;
        std::optional<std::string> want;
    };
    // The text is compared whole, so a change of wording in the check must be made here too.
    auto refused = [](std::string name) { return "Command " + name + " not allowed by ACL"; };
    // The cases go from the settings page with good and bad names to the hub page, then to wrong
    // window labels, then to wrong addresses in the right window. Names beginning "plugin:" are
    // refused rather than unknown, even without a bar, while plugin_install, with an underscore,
    // is a command of the page. Labels, names and hosts must match exactly: "Settings",
    // "settings2", "Get_Settings" and "localhost.evil" all fail. An empty name leaves two spaces
    // in its message.
    const Case cases[] = {
        {"settings page, own command", "settings", kPage, "get_settings", std::nullopt},
        {"settings page root", "settings", "sabrook://localhost/", "plugin_install", std::nullopt},
        {"settings page with query and fragment", "settings", "sabrook://localhost/?a#b",
         "relay_save", std::nullopt},
        {"settings page, unknown name", "settings", kPage, "get_token",
         "Command get_token not found"},
        {"settings page, name in other case", "settings", kPage, "Get_Settings",
         "Command Get_Settings not found"},
        {"settings page, empty name", "settings", kPage, "", "Command  not found"},
        {"settings page, framework command", "settings", kPage, "plugin:window|title",
         refused("plugin:window|title")},
        {"settings page, framework close", "settings", kPage, "plugin:window|close",
         refused("plugin:window|close")},
        {"settings page, notification", "settings", kPage, "plugin:notification|notify",
         refused("plugin:notification|notify")},
        {"settings page, updater", "settings", kPage, "plugin:updater|check",
         refused("plugin:updater|check")},
        {"framework name without a bar", "settings", kPage, "plugin:window",
         refused("plugin:window")},
        {"hub page, own command", "main", "https://hub.example/app", "get_settings",
         refused("get_settings")},
        {"hub page, save", "main", "https://hub.example/app", "save_settings",
         refused("save_settings")},
        {"hub page, chats", "main", "https://hub.example/app", "relay_chats",
         refused("relay_chats")},
        {"hub page, install", "main", "https://hub.example/app", "plugin_install",
         refused("plugin_install")},
        {"hub page, framework command", "main", "https://hub.example/", "plugin:window|title",
         refused("plugin:window|title")},
        {"hub page, unknown name is refused, not found", "main", "https://hub.example/",
         "get_token", refused("get_token")},
        {"about:blank in the hub window", "main", "about:blank", "get_settings",
         refused("get_settings")},
        {"own page in the hub window", "main", kPage, "get_settings", refused("get_settings")},
        {"window label in other case", "Settings", kPage, "get_settings", refused("get_settings")},
        {"window label with more characters", "settings2", kPage, "get_settings",
         refused("get_settings")},
        {"remote page in the settings window", "settings", "https://hub.example/", "get_settings",
         refused("get_settings")},
        {"lookalike host", "settings", "sabrook://localhost.evil/", "get_settings",
         refused("get_settings")},
        {"host hidden behind user info", "settings", "sabrook://localhost@evil/", "get_settings",
         refused("get_settings")},
        {"user info before localhost", "settings", "sabrook://evil@localhost/", "get_settings",
         refused("get_settings")},
        {"port on localhost", "settings", "sabrook://localhost:8080/", "get_settings",
         refused("get_settings")},
        {"other scheme on localhost", "settings", "http://localhost/", "get_settings",
         refused("get_settings")},
        {"scheme prefix only", "settings", "sabrookx://localhost/", "get_settings",
         refused("get_settings")},
        {"file page", "settings", "file:///index.html", "get_settings", refused("get_settings")},
        {"no address at all", "settings", "", "get_settings", refused("get_settings")},
        {"garbage address", "settings", "sabrook://[", "get_settings", refused("get_settings")},
    };
    // EXPECT rather than ASSERT, so one wrong case does not hide those after it; the label says
    // which one failed.
    for (const auto& c : cases)
        EXPECT_EQ(app::acl::check(c.window, c.url, c.command), c.want) << c.what;
}

// Holds the list of known commands and the access check together: a name that one accepts and the
// other does not fails here.
TEST(Acl, EveryPageCommandPassesFromTheSettingsPageOnly) {
    // Written out by hand, so renaming or dropping a command in the program fails this test. A
    // command added there is not covered until its name is added here.
    const char* names[] = {"get_catalog",    "get_settings",   "save_settings", "test_connection",
                           "list_uploads",   "retry_upload",   "relay_status",  "relay_save",
                           "relay_chats",    "relay_selftest", "plugins_auto",  "plugins_status",
                           "plugin_install", "plugin_remove"};
    for (const char* name : names) {
        EXPECT_TRUE(app::is_command(name)) << name;
        EXPECT_EQ(app::acl::check("settings", kPage, name), std::nullopt) << name;
        // The same name that passed above is refused once window and address change, which shows
        // that the name alone grants nothing.
        EXPECT_EQ(app::acl::check("main", "https://hub.example/", name),
                  "Command " + std::string(name) + " not allowed by ACL");
    }
}

}  // namespace
