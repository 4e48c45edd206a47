// The status-bar item for StatusNotifierItem hosts (KDE Plasma, GNOME's
// AppIndicator extension, waybar, xfce4-panel's plugin), published by the
// program itself on the session bus: the item and its com.canonical.dbusmenu
// menu. Qt's own export is not used because it never registers with a
// watcher that starts after the program, hands labels over with Qt's "&"
// marks, gives every row a new id when the menu is rebuilt and cannot tell
// when a host left the menu open for good.
#pragma once

#include <QImage>
#include <QList>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/tray.h"

namespace app {

// How long a menu that a host opened counts as open without its "closed"
// (a host that reports closing may still miss one).
inline constexpr std::chrono::milliseconds kMenuOpenLimit{30'000};

class StatusNotifier {
  public:
    struct Hooks {
        std::function<void(const std::string& id)> chosen;  // a row was clicked
        std::function<void(int x, int y)> activate;         // a click on the item itself
        // The host's activation token for the window a click may open
        // (ProvideXdgActivationToken, sent before Activate or a row's click).
        std::function<void(const std::string& token)> token;
        std::function<void(bool present)> watcher;  // a watcher came or went
    };

    // Main thread, with the QApplication. Registers with the watcher now
    // when one runs and again whenever one (re)appears. Without a session
    // bus the item is simply not published.
    // `icons`: the item's icon in every size it comes in.
    StatusNotifier(Hooks hooks, QList<QImage> icons, std::chrono::milliseconds open_limit);
    ~StatusNotifier();
    StatusNotifier(const StatusNotifier&) = delete;
    StatusNotifier& operator=(const StatusNotifier&) = delete;

    // Main thread. Whether a status-notifier watcher owns its name now.
    bool watcher_present() const;
    // Main thread. Asks the bus now, ahead of the news of a change.
    bool watcher_running() const;
    // Main thread. A host that reports closing (it sent "opened" or
    // "closed" before) announced the menu (AboutToShow or "opened") and has
    // not closed it, gone away or let the time limit, counted from its
    // first announcement, pass. Hosts that never report closing hold
    // nothing: they update a menu they show in place.
    bool menu_open() const;
    // Main thread. The rows hosts read next; a row keeps its dbusmenu id for
    // as long as it shows the same, and a click on a row of an earlier menu
    // (a host that has not read the change yet) still reaches the entry that
    // row showed.
    void set_menu(const std::vector<tray::Entry>& entries);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace app
