// The application menu bar as data, and what the two menu handlers do with
// a chosen id. Both handlers hear every menu event of the program, the
// application menu's first (see MenuListeners).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// The platform's standard items: their labels, shortcuts and actions are the
// toolkit's, and they never reach a handler.
enum class Standard { About, Hide, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, CloseWindow };

struct MenuItem {
    enum class Kind { Own, Standard, Separator };
    Kind kind = Kind::Separator;
    std::string id;        // own items
    std::string label;     // own items, rendered from the catalog
    std::string shortcut;  // own items, "CmdOrCtrl+Q" (Ctrl off macOS)
    app::Standard standard = app::Standard::About;

    bool operator==(const MenuItem&) const = default;
};

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
};

// The four submenus, application ("Sabrook"), Edit, View, Window, with the
// own items "settings", "app-quit" and "app-reload" rendered in the active
// catalog. Hide Others is left out: it has no meaning off macOS.
std::vector<Submenu> app_menu();

// What the handlers ask of the shell. The window calls run on the main
// thread; the two "spawn" calls only start their work.
struct ShellActions {
    std::function<void()> reload_main;  // reloads the hub window's page, if any
    std::function<void(int)> exit;      // end the program with this code, at once
    std::function<void()> show_settings;
    std::function<void()> spawn_open_main;
    std::function<void(std::string)> spawn_open_hub_page;
    std::function<void()> restart_to_update;
};

// The application menu's handler: "app-reload", "app-quit" and "settings";
// every other id is left alone.
void on_app_menu_event(const ShellActions& shell, std::string_view id);

// The status-bar menu's handler. `focus_url` gives the hub page address of
// the focus entry at a position (none when out of range or without one).
void on_tray_menu_event(const ShellActions& shell,
                        const std::function<std::optional<std::string>(std::uint64_t)>& focus_url,
                        std::string_view id);

// The program's menu listeners, called in the order they were added for
// every menu event, whichever menu it came from.
class MenuListeners {
  public:
    using Listener = std::function<void(std::string_view)>;
    void add(Listener listener) { listeners_.push_back(std::move(listener)); }
    void dispatch(std::string_view id) const {
        for (const auto& l : listeners_) l(id);
    }

  private:
    std::vector<Listener> listeners_;
};

}  // namespace app
