#include "gui/shell_menus.h"

#include <QApplication>

#include "app/plugins_loop.h"
#include "app/tray_loop.h"
#include "gui/menus.h"
#include "gui/notify.h"
#include "gui/status_item.h"
#include "gui/update_install.h"
#include "gui/windows.h"

namespace app {

ShellActions shell_actions() {
    ShellActions shell;
    shell.reload_main = [] { reload_main(); };
    // The event loop ends and the process exits with the code at once; no
    // task is waited for.
    shell.exit = [](int code) { QCoreApplication::exit(code); };
    shell.show_settings = [] { show_settings(); };
    shell.spawn_open_main = [] { spawn_open_main(); };
    shell.spawn_open_hub_page = [](std::string reference) { open_hub_page(std::move(reference)); };
    shell.restart_to_update = [] { restart_to_update(); };
    return shell;
}

void start_menus_and_loops(Running& running) {
    // Both handlers and the menus that call them live as long as the process.
    static MenuListeners listeners;
    static const ShellActions shell = shell_actions();
    auto state = running.state;

    // 13. The application menu and its handler.
    install_app_menu(listeners);
    listeners.add([](std::string_view id) { on_app_menu_event(shell, id); });

    // 14. The status-bar item; its handler hears every event after the
    // application menu's.
    auto* item = new StatusItem(listeners);
    auto focus_url = [state](std::uint64_t position) -> std::optional<std::string> {
        std::optional<std::string> url;
        state->focus_urls.with([&](const std::vector<std::optional<std::string>>& urls) {
            if (position < urls.size()) url = urls[position];
        });
        return url;
    };
    listeners.add([focus_url](std::string_view id) { on_tray_menu_event(shell, focus_url, id); });

    // 15. The status-bar loop, then the plugin loop.
    running.tasks.emplace_back([state, item](std::stop_token stop) {
        TrayLoop(tray_sources(state, notify), *item).run(stop);
    });
    running.tasks.emplace_back(
        [state](std::stop_token stop) { PluginsLoop(plugins_sources(state, notify)).run(stop); });
}

}  // namespace app
