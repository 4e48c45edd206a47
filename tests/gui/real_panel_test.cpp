// The status-bar item on real panels, under openbox on a 1280x800 Xvfb
// screen, each with a throw-away home and configuration: xfce4-panel 4.18
// (its notification area is a status-notifier watcher and host over
// libdbusmenu-gtk, and an XEmbed tray) and lxqt-panel 1.2 (its
// statusnotifier plugin, over libdbusmenu-qt). The tests find the item on
// the screen by what changed when it appeared and open its menu with a
// click, as a user does.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>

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
    const fs::path configs = testsupport::source_dir() / "tests/support/desktop";
    const fs::path channels = dir / "home/.config/xfce4/xfconf/xfce-perchannel-xml";
    fs::create_directories(channels);
    fs::copy_file(configs / "xfce4-panel.xml", channels / "xfce4-panel.xml");
    // lxqt-panel's own theme paints an all-black panel without a compositor.
    fs::create_directories(dir / "home/.config/lxqt");
    fs::copy_file(configs / "lxqt.conf", dir / "home/.config/lxqt/lxqt.conf");
    fs::copy_file(configs / "lxqt-panel.conf", dir / "home/.config/lxqt/panel.conf");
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

// The colour most of the program's icon is painted in: where the panel
// shows the icon, scaled or not.
QRgb icon_colour() {
    QImage icon((testsupport::source_dir() / "icons/32x32.png").c_str());
    std::map<QRgb, int> counts;
    for (int y = 0; y < icon.height(); ++y)
        for (int x = 0; x < icon.width(); ++x)
            if (qAlpha(icon.pixel(x, y)) == 255) ++counts[icon.pixel(x, y)];
    auto most = std::max_element(counts.begin(), counts.end(),
                                 [](auto& a, auto& b) { return a.second < b.second; });
    return most == counts.end() ? 0 : most->first;
}

// The box around the pixels of `area` close to `colour`.
QRect painted(const QImage& image, QRgb colour, const QRect& area) {
    auto near = [](int a, int b) { return std::abs(a - b) <= 24; };
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            QRgb p = image.pixel(x, y);
            if (near(qRed(p), qRed(colour)) && near(qGreen(p), qGreen(colour)) &&
                near(qBlue(p), qBlue(colour)))
                box |= QRect(x, y, 1, 1);
        }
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

enum class Panel { Xfce, Lxqt };

struct PanelDesktop {
    const Panel kind;
    testsupport::TempDir dir;
    bool home = throw_away_home(dir);
    testsupport::Xvfb x{"1280x800x24"};
    std::unique_ptr<Child> wm, xfconfd, panel;
    std::unique_ptr<QApplication> app;
    app::MenuListeners listeners;
    std::vector<std::string> chosen;
    std::unique_ptr<app::StatusItem> item;
    QRect screen, strip;  // the panel's strip: xfce's at the bottom, lxqt's at the top

    // `kde_theme`: Qt's KDE platform theme, which lets popup menus use the
    // whole screen, panels included.
    explicit PanelDesktop(Panel which, bool kde_theme = false) : kind(which) {
        wm = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"});
        EXPECT_TRUE(testsupport::eventually(
            [] {
                std::string out;
                return testsupport::run_ok({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &out) &&
                       out.find("window id") != std::string::npos;
            },
            60s))
            << "openbox did not start";
        if (kind == Panel::Xfce) {
            xfconfd = std::make_unique<Child>(std::vector<std::string>{kXfconfd});
            EXPECT_TRUE(testsupport::eventually([] { return on_bus("org.xfce.Xfconf"); }, 60s));
            panel = std::make_unique<Child>(std::vector<std::string>{"xfce4-panel"});
        } else {
            panel = std::make_unique<Child>(std::vector<std::string>{"lxqt-panel"});
        }
        EXPECT_TRUE(
            testsupport::eventually([] { return on_bus("org.kde.StatusNotifierWatcher"); }, 60s))
            << "the panel did not start its status-notifier watcher";
        if (kde_theme) {
            ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
            ::setenv("KDE_SESSION_VERSION", "5", 1);
        }
        app = std::make_unique<QApplication>(argc, argv);
        listeners.add([this](std::string_view id) { chosen.emplace_back(id); });
        screen = QGuiApplication::primaryScreen()->geometry();
        strip = kind == Panel::Xfce ? QRect(0, screen.height() - 40, screen.width(), 40)
                                    : QRect(0, 0, screen.width(), 40);
    }
    ~PanelDesktop() {
        item.reset();
        for (auto* child : {panel.get(), xfconfd.get(), wm.get()}) {
            if (!child) continue;
            child->kill(SIGTERM);
            child->wait(20s);
        }
    }

    // Makes the item with `entries`; the box of its icon in the panel, once
    // the panel has laid it out.
    QRect show_item(const std::vector<Entry>& entries) {
        item = std::make_unique<app::StatusItem>(listeners);
        EXPECT_EQ(apply(entries), app::TrayMenu::Applied::Done);
        const QRgb colour = icon_colour();
        QRect icon;
        bool appeared = testsupport::spin_until(
            [&] {
                icon = painted(grab(), colour, strip);
                return icon.width() >= 8 && icon.height() >= 8;
            },
            60s);
        EXPECT_TRUE(appeared) << "the item never appeared in the panel";
        testsupport::spin_until(
            [&] {
                pump(1s);
                QRect again = painted(grab(), colour, strip);
                std::swap(again, icon);
                return again == icon;
            },
            30s);
        return icon;
    }

    // A right click on the icon, until a menu shows outside the panel's
    // strip; the box of that menu.
    QRect open_menu(const QRect& icon) {
        const QRect outside = kind == Panel::Xfce ? QRect(0, 0, screen.width(), strip.top())
                                                  : QRect(0, strip.bottom() + 1, screen.width(),
                                                          screen.height() - strip.height());
        const QImage closed = grab();
        const std::string x = std::to_string(icon.center().x());
        const std::string y = std::to_string(icon.center().y());
        QRect menu;
        bool shown = testsupport::spin_until(
            [&] {
                off_main([&] {
                    return testsupport::run_ok({"xdotool", "mousemove", x, y, "click", "3"});
                });
                return testsupport::spin_until(
                    [&] {
                        menu = changed(closed, grab(), outside);
                        return !menu.isEmpty();
                    },
                    5s);
            },
            90s);
        EXPECT_TRUE(shown) << "no menu after a click on the item";
        pump(1s);
        return changed(closed, grab(), outside);
    }
    // Chooses the row `n` rows up from the bottom of the open menu with the
    // keyboard, as a user may; the ids that reached the listeners.
    std::vector<std::string> choose_from_bottom(int n) {
        chosen.clear();
        std::vector<std::string> keys = {"xdotool", "key", "--delay", "100"};
        for (int i = 0; i < n; ++i) keys.push_back("Up");
        keys.push_back("Return");
        off_main([&] { return testsupport::run_ok(keys); });
        testsupport::spin_until([&] { return !chosen.empty(); }, 60s);
        pump(1s);
        return chosen;
    }
    void close_menu() {
        off_main([] { return testsupport::run_ok({"xdotool", "key", "Escape"}); });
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
    PanelDesktop d(Panel::Xfce);
    const QRect icon = d.show_item(menu_with("Needs you: 7", "Uploading Big 12%"));
    ASSERT_FALSE(icon.isEmpty());
    EXPECT_EQ(d.item->tray_icon(), nullptr) << "a second icon beside the status-notifier item";

    // The user opens the menu.
    ASSERT_FALSE(d.open_menu(icon).isEmpty());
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
    // The upload row was replaced while the menu was open; the panel's
    // row reaches it (from the bottom: Quit, Settings, the upload).
    EXPECT_EQ(d.choose_from_bottom(3), std::vector<std::string>{"uploads:0"});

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

// lxqt-panel says when its menu opens and closes: changes wait while the
// user looks at the menu and apply once it closed. Hub titles with a tab, a
// line break or 400 characters keep the menu a narrow one of single rows.
TEST(RealPanel, LxqtPanelHoldsChangesWhileItsMenuIsOpenAndKeepsHubTitlesOnOneRow) {
    PanelDesktop d(Panel::Lxqt);
    std::string long_title;
    for (int i = 0; i < 40; ++i) long_title += "Long title ";
    tray::Snapshot s;
    s.needs_count = 7;
    s.focus_items = std::vector<tray::FocusItem>{
        {"Tab\there", "/p/1"}, {"Line\nbreak", "/p/2"}, {long_title.substr(0, 400), "/p/3"}};
    const QRect icon = d.show_item(tray::entries(s));
    ASSERT_FALSE(icon.isEmpty());

    const QRect menu = d.open_menu(icon);
    d.shoot("lxqt-menu-open.png");
    EXPECT_LT(menu.width(), d.screen.width() * 3 / 4) << "a menu as wide as the screen";
    EXPECT_TRUE(d.screen.contains(menu));

    s.needs_count = 9;
    EXPECT_EQ(d.apply(tray::entries(s)), app::TrayMenu::Applied::Busy);
    pump(2s);
    EXPECT_EQ(d.apply(tray::entries(s)), app::TrayMenu::Applied::Busy);
    d.close_menu();
    EXPECT_TRUE(testsupport::spin_until(
        [&] { return d.apply(tray::entries(s)) == app::TrayMenu::Applied::Done; }, 60s))
        << "the menu stayed held after lxqt-panel closed it";
    d.open_menu(icon);
    d.shoot("lxqt-menu-reopened.png");
    EXPECT_EQ(d.choose_from_bottom(2), std::vector<std::string>{"settings"});
}

// A host that calls Activate (KDE's left click) gets the program's own menu
// at the pointer: on the panel's icon it opens above the panel, inside the
// work area, as the panel's own menu does, even where the platform theme
// lets Qt use the whole screen.
TEST(RealPanel, TheProgramsOwnMenuAtTheIconStaysOffThePanel) {
    PanelDesktop d(Panel::Xfce, true);
    const QRect icon = d.show_item(menu_with("Needs you: 7", "Uploading Big 12%"));
    ASSERT_FALSE(icon.isEmpty());
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(testsupport::spin_until(
        [&] { return screen->availableGeometry().bottom() < d.screen.bottom(); }, 60s))
        << "the panel reserved no strip";
    const QRect area = screen->availableGeometry();
    // The call the panel's host makes on a left click.
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    const std::string x = std::to_string(icon.center().x());
    const std::string y = std::to_string(icon.center().y());
    ASSERT_TRUE(off_main([&] {
        return testsupport::run_ok({"gdbus", "call", "--session", "--dest", item, "--object-path",
                                    "/StatusNotifierItem", "--method",
                                    "org.kde.StatusNotifierItem.Activate", "--", x, y});
    }));
    ASSERT_TRUE(testsupport::spin_until([&] { return d.item->menu()->isVisible(); }, 60s));
    pump(1s);
    const QRect menu = d.item->menu()->geometry();
    EXPECT_TRUE(area.contains(menu))
        << "menu " << menu.x() << "," << menu.y() << " " << menu.width() << "x" << menu.height()
        << " outside " << area.x() << "," << area.y() << " " << area.width() << "x"
        << area.height();
    d.shoot("own-menu-above-xfce.png");
    d.item->menu()->hide();
}
