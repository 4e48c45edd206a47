#include "gui/status_item.h"

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace app {

namespace {

// The program's window icon, or a plain mark so the desktop has something
// to show.
QIcon item_icon() {
    QIcon icon = QApplication::windowIcon();
    if (!icon.isNull()) return icon;
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter paint(&pixmap);
    paint.setRenderHint(QPainter::Antialiasing);
    paint.setBrush(QColor(0x2f, 0x6f, 0xeb));
    paint.setPen(Qt::NoPen);
    paint.drawEllipse(2, 2, 28, 28);
    return QIcon(pixmap);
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
