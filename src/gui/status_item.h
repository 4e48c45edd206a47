// The status-bar item: published over D-Bus for StatusNotifierItem hosts
// (see StatusNotifier), and on X11 a QSystemTrayIcon for an XEmbed tray
// while no status-notifier watcher runs (at start, or after a panel with one left).
// The status-bar loop replaces its menu from any thread through the
// TrayMenu seam; chosen ids go to the menu listeners.
#pragma once

#include <QImage>
#include <chrono>
#include <memory>

#include "app/menus.h"
#include "app/tray_loop.h"
#include "gui/status_notifier.h"

class QMenu;
class QPoint;
class QSystemTrayIcon;

namespace app {

// Whether the program can show a menu of its own at the item, and an XEmbed
// tray can exist: only on X11 (the xcb platform).
bool own_menu_possible();

class StatusItem final : public TrayMenu {
  public:
    // Main thread. Shows the first menu (the empty snapshot's). With no tray
    // host on the desktop yet one line goes to stderr and the item appears
    // when a host starts; the rest of the program works as before.
    // `open_limit`: how long a menu a host opened holds back changes
    // without its "closed".
    explicit StatusItem(const MenuListeners& listeners,
                        std::chrono::milliseconds open_limit = kMenuOpenLimit);
    ~StatusItem() override;

    // Any thread: the work runs on the main thread. Busy while the menu is
    // open, so it never changes under the user's pointer.
    Result<Applied> apply(const std::vector<tray::Entry>& entries,
                          const std::function<void()>& swapped, std::stop_token stop) override;

    // Main thread: the menu a click on the item pops up (and the XEmbed
    // tray's menu).
    QMenu* menu() const { return menu_; }
    // Main thread: the XEmbed tray's icon, shown while no status-notifier
    // watcher runs; none until the first time none ran.
    QSystemTrayIcon* tray_icon() const { return icon_; }

  private:
    void show_tray_icon(bool show);
    Applied apply_here(const std::vector<tray::Entry>& entries,
                       const std::function<void()>& swapped);
    void pop_up(const QPoint& at);

    const MenuListeners& listeners_;
    QMenu* menu_;
    QList<QImage> images_;  // the icon in every size
    std::unique_ptr<StatusNotifier> notifier_;
    QSystemTrayIcon* icon_ = nullptr;  // only for an XEmbed tray
    bool open_ = false;
};

}  // namespace app
