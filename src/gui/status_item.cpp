#include "gui/status_item.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/placement.h"
#include "diag.h"
#include "gui/app_icon.h"
#include "gui/windows.h"

namespace app {

namespace {

// Qt's XEmbed icon is a window of its own, named after the application
// ("com.sabrook.desktop") unless it has a title, and a tray that lists its icons shows
// that name. Qt makes the window when the icon is shown, or later when a
// tray appears, so it is named whenever such a window shows.
class TrayWindowNamer final : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->isWidgetType() &&
            watched->objectName() == QStringLiteral("QSystemTrayIconSys"))
            static_cast<QWidget*>(watched)->setWindowTitle(QStringLiteral("Sabrook"));
        return false;
    }
};

}  // namespace

StatusItem::StatusItem(const MenuListeners& listeners, std::chrono::milliseconds open_limit)
    : listeners_(listeners), menu_(new QMenu()), images_(gui::app_icon_images()) {
    // The loop must not swap the entries while the user looks at them.
    QObject::connect(menu_, &QMenu::aboutToShow, [this] { open_ = true; });
    QObject::connect(menu_, &QMenu::aboutToHide, [this] { open_ = false; });
    StatusNotifier::Hooks hooks;
    hooks.chosen = [this](const std::string& id) { listeners_.dispatch(id); };
    // Only X11 lets a program pop a menu up at the icon; elsewhere (Wayland)
    // a menu of its own would be a window of its own, so a host that asks
    // gets nothing: it shows the exported menu itself.
    // The host gives the click's point in device pixels; the menu is placed
    // in Qt's logical ones, which differ at 2x.
    hooks.activate = [this](int x, int y) {
        if (!own_menu_possible()) return;
        std::vector<Screen> screens;
        QList<QScreen*> all = QGuiApplication::screens();
        if (QScreen* primary = QGuiApplication::primaryScreen()) {
            all.removeAll(primary);
            all.prepend(primary);
        }
        for (QScreen* screen : all) {
            const QRect g = screen->geometry();
            screens.push_back({{g.x(), g.y(), g.width(), g.height()}, screen->devicePixelRatio()});
        }
        const Point at = from_device_pixels({x, y}, screens);
        pop_up(QPoint(at.x, at.y));
    };
    // The window a click opens may take the focus with it.
    hooks.token = [](const std::string& token) { offer_activation_token(token); };
    // One item at a time: while a status-notifier watcher runs its hosts
    // show the item; without one the XEmbed tray does, whenever one runs.
    hooks.watcher = [this](bool present) { show_tray_icon(!present); };
    notifier_ = std::make_unique<StatusNotifier>(std::move(hooks), images_, open_limit);
    apply_here(tray::entries({}), [] {});
    if (notifier_->watcher_present()) return;
    show_tray_icon(true);
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        diag::line(
            "tray: no system tray on this desktop yet; the status-bar item appears when one "
            "starts");
}

void StatusItem::show_tray_icon(bool show) {
    if (!show) {
        if (icon_) icon_->hide();
        return;
    }
    // An XEmbed tray exists only on X11; on Wayland Qt's icon would only
    // print a warning about a signal its platform lacks.
    if (!own_menu_possible()) return;
    if (!icon_) {
        // Made only once no watcher runs: Qt picks its D-Bus or its XEmbed
        // tray icon when the first one is made, for the life of the process,
        // and with a watcher it would publish a second item of its own.
        if (notifier_->watcher_running()) return;
        static TrayWindowNamer namer;
        qApp->installEventFilter(&namer);
        icon_ = new QSystemTrayIcon();
        icon_->setToolTip("Sabrook");
        if (!images_.isEmpty()) icon_->setIcon(gui::app_icon());
        icon_->setContextMenu(menu_);
        // A left click shows the menu too, as on a menu bar.
        QObject::connect(icon_, &QSystemTrayIcon::activated, menu_,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger) pop_up(QCursor::pos());
                         });
    }
    // Qt docks it in an XEmbed tray that runs now or starts later.
    icon_->show();
}

StatusItem::~StatusItem() {
    delete icon_;
    notifier_.reset();
    delete menu_;
}

void StatusItem::pop_up(const QPoint& at) {
    if (menu_->isVisible()) return;
    // Inside the work area, as a panel's own menus are: some platform
    // themes (KDE's) let Qt use the whole screen, panels included.
    QScreen* screen = QGuiApplication::screenAt(at);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return menu_->popup(at);
    const QRect a = screen->availableGeometry();
    const QSize size = menu_->sizeHint();
    const Rect r = menu_placement(at.x(), at.y(), {size.width(), size.height()},
                                  {a.x(), a.y(), a.width(), a.height()});
    menu_->popup(QPoint(r.x, r.y));
}

bool own_menu_possible() {
    return QGuiApplication::platformName() == QStringLiteral("xcb");
}

StatusItem::Applied StatusItem::apply_here(const std::vector<tray::Entry>& entries,
                                           const std::function<void()>& swapped) {
    if (open_ || menu_->isVisible() || notifier_->menu_open()) return Applied::Busy;
    menu_->clear();
    for (const auto& entry : entries) {
        const auto* item = entry.as_item();
        if (item == nullptr) {
            menu_->addSeparator();
            continue;
        }
        // A "&" in a hub title is text, not a shortcut marker.
        auto* action = menu_->addAction(QString::fromStdString(tray::qt_menu_text(item->label)));
        action->setEnabled(item->enabled);
        QObject::connect(action, &QAction::triggered, action,
                         [this, id = item->id] { listeners_.dispatch(id); });
    }
    notifier_->set_menu(entries);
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
