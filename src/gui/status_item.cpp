#include "gui/status_item.h"

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "embedded.h"

namespace app {

namespace {

// The program's 32x32 icon, built in; without it the item has no icon.
QIcon item_icon() {
    QPixmap pixmap;
    if (auto png = embedded::file("icons/32x32.png"))
        pixmap.loadFromData(reinterpret_cast<const uchar*>(png->data()), uint(png->size()), "PNG");
    return pixmap.isNull() ? QIcon() : QIcon(pixmap);
}

}  // namespace

StatusItem::StatusItem(const MenuListeners& listeners)
    : listeners_(listeners), icon_(new QSystemTrayIcon()), menu_(new QMenu()) {
    // The loop must not swap the entries while the user looks at them.
    QObject::connect(menu_, &QMenu::aboutToShow, [this] { open_ = true; });
    QObject::connect(menu_, &QMenu::aboutToHide, [this] { open_ = false; });
    apply_here(tray::entries({}), [] {});
    icon_->setToolTip("Sabrook");
    icon_->setIcon(item_icon());
    icon_->setContextMenu(menu_);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        std::fputs(
            "tray: no system tray on this desktop; Sabrook runs without its status-bar item\n",
            stderr);
        std::fflush(stderr);
    }
    icon_->show();
}

StatusItem::~StatusItem() {
    delete icon_;
    delete menu_;
}

StatusItem::Applied StatusItem::apply_here(const std::vector<tray::Entry>& entries,
                                           const std::function<void()>& swapped) {
    if (open_ || menu_->isVisible()) return Applied::Busy;
    menu_->clear();
    for (const auto& entry : entries) {
        const auto* item = entry.as_item();
        if (item == nullptr) {
            menu_->addSeparator();
            continue;
        }
        // A "&" in a hub title is text, not a shortcut marker.
        auto* action = menu_->addAction(QString::fromStdString(item->label).replace('&', "&&"));
        action->setEnabled(item->enabled);
        QObject::connect(action, &QAction::triggered, action,
                         [this, id = item->id] { listeners_.dispatch(id); });
    }
    swapped();
    return Applied::Done;
}

Result<StatusItem::Applied> StatusItem::apply(const std::vector<tray::Entry>& entries,
                                              const std::function<void()>& swapped,
                                              std::stop_token stop) {
    struct Reply {
        std::mutex m;
        std::condition_variable_any cv;
        std::optional<Applied> applied;
    };
    auto reply = std::make_shared<Reply>();
    auto run = [this, entries, swapped, reply] {
        auto applied = apply_here(entries, swapped);
        std::lock_guard lock(reply->m);
        reply->applied = applied;
        reply->cv.notify_all();
    };
    // The waiting loop keeps `swapped` alive: the posted call runs before
    // the wait below ends, or is never waited for after a stop.
    QMetaObject::invokeMethod(menu_, run, Qt::QueuedConnection);
    std::unique_lock lock(reply->m);
    if (!reply->cv.wait(lock, stop, [&] { return reply->applied.has_value(); }))
        return Applied::Busy;
    return *reply->applied;
}

}  // namespace app
