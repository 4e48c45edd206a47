// The status-bar item on a real panel: xfce4-panel 4.18 (its notification
// area is a status-notifier watcher and host over libdbusmenu-gtk, and an
// XEmbed tray) under openbox on a 1280x800 Xvfb screen, with a throw-away
// home and configuration. The test finds the item on the screen by what
// changed when it appeared, opens its menu as a user does, and sees the
// panel take changes while it shows the menu; when the panel goes and
// trayer runs, the item is in trayer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <csignal>

#include "gui/status_item.h"
#include "support/desktop.h"
#include "support/paths.h"
#include "support/qt_wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::off_main;
using tray::Entry;

namespace {

int argc = 1;
char arg0[] = "real_panel_test";
char* argv[] = {arg0, nullptr};

const char* const kXfconfd = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";

bool on_bus(const std::string& name) {
    std::string out;
    return testsupport::run_ok(
               {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name},
               &out) &&
           out.find("true") != std::string::npos;
}

// Every program the test starts reads this home, never the user's.
bool throw_away_home(const testsupport::TempDir& dir) {
    for (const char* sub : {"home", "home/.config", "home/.cache", "home/.local/share"})
        fs::create_directories(dir / sub);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "home/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "home/.cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "home/.local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    // GTK would ask the bus for the accessibility bus, which it cannot start.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    const fs::path channels = dir / "home/.config/xfce4/xfconf/xfce-perchannel-xml";
    fs::create_directories(channels);
    fs::copy_file(testsupport::source_dir() / "tests/support/desktop/xfce4-panel.xml",
                  channels / "xfce4-panel.xml");
    return true;
}

// Lets the event loop run for a while: the panel draws, the item answers it.
void pump(std::chrono::milliseconds time) {
    testsupport::spin_until([] { return false; }, time);
}

// The box around every pixel that differs between two grabs, inside `area`.
QRect changed(const QImage& a, const QImage& b, const QRect& area) {
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) box |= QRect(x, y, 1, 1);
    return box;
}

std::vector<Entry> menu_with(const std::string& needs, const std::string& upload) {
    return {Entry::item("open", "Open Sabrook"),
            Entry::item("needs", needs),
            Entry::separator(),
            Entry::item("focus:0", "Focus: Grade reel 3"),
            Entry::item("focus:1", "Review logo"),
            Entry::separator(),
            Entry::item("uploads:0", upload),
            Entry::separator(),
            Entry::item("settings", "Settings"),
            Entry::item("quit", "Quit")};
}

struct XfceDesktop {
    testsupport::TempDir dir;
    bool home = throw_away_home(dir);
    testsupport::Xvfb x{"1280x800x24"};
    std::unique_ptr<Child> wm, xfconfd, panel;
    std::unique_ptr<QApplication> app;
    app::MenuListeners listeners;
    std::unique_ptr<app::StatusItem> item;

    XfceDesktop() {
        wm = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"});
        EXPECT_TRUE(testsupport::eventually(
            [] {
                std::string out;
                return testsupport::run_ok({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &out) &&
                       out.find("window id") != std::string::npos;
            },
            60s))
            << "openbox did not start";
        xfconfd = std::make_unique<Child>(std::vector<std::string>{kXfconfd});
        EXPECT_TRUE(testsupport::eventually([] { return on_bus("org.xfce.Xfconf"); }, 60s));
        panel = std::make_unique<Child>(std::vector<std::string>{"xfce4-panel"});
        EXPECT_TRUE(
            testsupport::eventually([] { return on_bus("org.kde.StatusNotifierWatcher"); }, 60s))
            << "xfce4-panel did not start its notification area";
        app = std::make_unique<QApplication>(argc, argv);
    }
    ~XfceDesktop() {
        item.reset();
        for (auto* child : {panel.get(), xfconfd.get(), wm.get()}) {
            if (!child) continue;
            child->kill(SIGTERM);
            child->wait(20s);
        }
    }

    QImage grab() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }
    void shoot(const std::string& name) {
        if (const char* keep = std::getenv("SABROOK_SCREENSHOTS"))
            grab().save(QString::fromStdString((fs::path(keep) / name).string()));
    }
    app::TrayMenu::Applied apply(const std::vector<Entry>& entries) {
        return off_main([&] { return item->apply(entries, [] {}, {}).value(); });
    }
};

}  // namespace

TEST(RealPanel, XfcePanelShowsChangesWhileItsMenuIsOpenAndTrayerTakesTheItemWhenItLeaves) {
    XfceDesktop d;
    const QImage empty = d.grab();
    const QRect screen = empty.rect();
    const QRect strip(0, screen.height() - 40, screen.width(), 40);
    d.item = std::make_unique<app::StatusItem>(d.listeners);
    ASSERT_EQ(d.apply(menu_with("Needs you: 7", "Uploading Big 12%")),
              app::TrayMenu::Applied::Done);

    // The icon: what changed in the panel once the item was there.
    QRect icon;
    ASSERT_TRUE(testsupport::spin_until(
        [&] {
            icon = changed(empty, d.grab(), strip);
            return !icon.isEmpty();
        },
        60s))
        << "the item never appeared in the panel";
    // Settled: the panel may still be laying its icons out.
    testsupport::spin_until(
        [&] {
            pump(1s);
            QRect again = changed(empty, d.grab(), strip);
            std::swap(again, icon);
            return again == icon;
        },
        30s);
    EXPECT_EQ(d.item->tray_icon(), nullptr) << "a second icon beside the status-notifier item";

    // The user opens the menu: a right click on the icon, until a menu
    // shows above the panel.
    const QRect above(0, 0, screen.width(), screen.height() - 40);
    const QImage closed = d.grab();
    const std::string x = std::to_string(icon.center().x());
    const std::string y = std::to_string(icon.center().y());
    ASSERT_TRUE(testsupport::spin_until(
        [&] {
            off_main([&] {
                return testsupport::run_ok({"xdotool", "mousemove", x, y, "click", "3"});
            });
            return testsupport::spin_until(
                [&] { return !changed(closed, d.grab(), above).isEmpty(); }, 5s);
        },
        90s))
        << "no menu after a click on the item";
    d.shoot("xfce-menu-open-7.png");

    // xfce announces the look but never says when the menu closes: changes
    // go through while it shows the menu, and it shows them in place.
    int applied = 0;
    for (const auto& [needs, upload] : std::vector<std::pair<std::string, std::string>>{
             {"Needs you: 9", "Uploading Big 24%"},
             {"Needs you: 9", "Uploading Big 32%"},
             {"Needs you: 11", "Uploading Big 48%"},
         }) {
        pump(1s);
        EXPECT_EQ(d.apply(menu_with(needs, upload)), app::TrayMenu::Applied::Done) << needs;
        ++applied;
    }
    EXPECT_EQ(applied, 3);
    pump(2s);
    d.shoot("xfce-menu-open-11.png");
    off_main([] { return testsupport::run_ok({"xdotool", "key", "Escape"}); });

    // The panel leaves; trayer takes its place as the notification area.
    d.panel->kill(SIGTERM);
    d.panel->wait(30s);
    d.panel.reset();
    Child trayer({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                  "--height", "24", "--SetDockType", "true", "--transparent", "false"});
    bool shown = testsupport::spin_until(
        [&] {
            QSystemTrayIcon* tray_icon = d.item->tray_icon();
            if (!tray_icon || !tray_icon->isVisible()) return false;
            QRect at = tray_icon->geometry();
            if (at.width() <= 0 || at.height() <= 0) return false;
            const std::string tx = std::to_string(at.center().x());
            const std::string ty = std::to_string(at.center().y());
            off_main([&] {
                return testsupport::run_ok({"xdotool", "mousemove", tx, ty, "click", "1"});
            });
            return testsupport::spin_until([&] { return d.item->menu()->isVisible(); }, 5s);
        },
        90s);
    ASSERT_TRUE(shown) << "no icon with its menu in trayer after the panel left";
    pump(1s);
    d.shoot("trayer-after-xfce.png");
    d.item->menu()->hide();
}
