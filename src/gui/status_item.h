// The status-bar item: a QSystemTrayIcon (tooltip "Sabrook") whose menu the
// status-bar loop replaces from any thread through the TrayMenu seam, and
// whose chosen ids go to the menu listeners.
#pragma once

#include <memory>

#include "app/menus.h"
#include "app/tray_loop.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace app {

class StatusItem final : public TrayMenu {
  public:
    // Main thread. Shows the first menu (the empty snapshot's). Without a
    // tray host on the desktop one line goes to stderr and the item waits
    // unseen; the rest of the program works as before.
    explicit StatusItem(const MenuListeners& listeners);
    ~StatusItem() override;

    // Any thread: the work runs on the main thread. Busy while the menu is
    // open, so it never changes under the user's pointer.
    Result<Applied> apply(const std::vector<tray::Entry>& entries,
                          const std::function<void()>& swapped, std::stop_token stop) override;

    QSystemTrayIcon* icon() const { return icon_; }

  private:
    Applied apply_here(const std::vector<tray::Entry>& entries,
                       const std::function<void()>& swapped);

    const MenuListeners& listeners_;
    QSystemTrayIcon* icon_;
    QMenu* menu_;
    bool open_ = false;
};

}  // namespace app
