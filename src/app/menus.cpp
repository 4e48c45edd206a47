/*
 * Builds the menu bar as plain data and turns chosen ids into calls on ShellActions. The ids given
 * to own() in app_menu are the strings on_app_menu_event compares, so the two must change
 * together. The tray handler tests fixed ids first, then the "uploads" prefix, then focus
 * positions, and falls back to the main window.
 */
#include "app/menus.h"

#include "app/tray.h"
#include "l10n.h"

namespace app {

namespace {

MenuItem own(std::string id, std::string key, std::string shortcut) {
    MenuItem m;
    m.kind = MenuItem::Kind::Own;
    m.id = std::move(id);
    // The label is looked up while the item is built; after a change of catalog the menu has to be
    // built again to show it.
    m.label = l10n::t(key);
    m.shortcut = std::move(shortcut);
    return m;
}

MenuItem standard(Standard which) {
    MenuItem m;
    m.kind = MenuItem::Kind::Standard;
    m.standard = which;
    return m;
}

MenuItem separator() {
    // A default MenuItem already has the kind Separator.
    return MenuItem{};
}

}  // namespace

std::vector<Submenu> app_menu() {
    auto quit = own("app-quit", "menu.quit", "CmdOrCtrl+Q");
    auto settings = own("settings", "menu.settings", "CmdOrCtrl+,");
    auto reload = own("app-reload", "menu.reload", "CmdOrCtrl+R");
    return {
        {"Sabrook",
         {standard(Standard::About), separator(), settings, separator(), standard(Standard::Hide),
          separator(), quit}},
        {l10n::t("menu.edit"),
         {standard(Standard::Undo), standard(Standard::Redo), separator(), standard(Standard::Cut),
          standard(Standard::Copy), standard(Standard::Paste), standard(Standard::SelectAll)}},
        {l10n::t("menu.view"), {reload}},
        {l10n::t("menu.window"), {standard(Standard::Minimize), standard(Standard::CloseWindow)}},
    };
}

void on_app_menu_event(const ShellActions& shell, std::string_view id) {
    if (id == "app-reload") {
        shell.reload_main();
    } else if (id == "app-quit") {
        shell.exit(0);
    } else if (id == "settings") {
        shell.show_settings();
    }
}

void on_tray_menu_event(const ShellActions& shell,
                        const std::function<std::optional<std::string>(std::uint64_t)>& focus_url,
                        std::string_view id) {
    if (id == "quit") {
        shell.exit(0);
    } else if (id == "relay" || id == "settings") {
        shell.show_settings();
    } else if (id == "restart-update") {
        shell.restart_to_update();
    } else if (id == "open" || id == "needs") {
        shell.spawn_open_main();
    } else if (id.substr(0, 7) == "uploads") {
        // Matched by prefix, so an id such as "uploads-2" lands here too.
        shell.show_settings();
    } else if (auto position = tray::focus_position(id)) {
        // The address is looked up at click time; a position that no longer has one opens the main
        // window instead.
        if (auto url = focus_url(*position)) {
            shell.spawn_open_hub_page(std::move(*url));
        } else {
            shell.spawn_open_main();
        }
    } else {
        // Unlike on_app_menu_event, which ignores an unknown id, this handler answers it with the
        // main window.
        shell.spawn_open_main();
    }
}

}  // namespace app
