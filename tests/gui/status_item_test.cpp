// The status-bar item as the desktop sees it: the item registers with a
// dbusmock StatusNotifierWatcher (under Xvfb), and the test reads its menu
// with com.canonical.dbusmenu GetLayout and clicks with Event, as a tray
// host would; hosts that misbehave are stood in for by a helper process that
// opens the menu and never closes it.
#include "gui/status_item.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QtEndian>
#include <csignal>

#include "support/desktop.h"
#include "support/paths.h"
#include "support/qt_wait.h"

using namespace std::chrono_literals;
using testsupport::off_main;
using testsupport::read_status_item;
using tray::Entry;

namespace {

int argc = 1;
char arg0[] = "status_item_test";
char* argv[] = {arg0, nullptr};

struct Options {
    bool watcher_at_start = true;
    std::chrono::milliseconds open_limit = std::chrono::hours(1);
    std::optional<std::string> watcher_refuses;  // the watcher's error text
    const char* scale_factor = nullptr;          // QT_SCALE_FACTOR, as a user sets it
};

// An X server, a watcher that the item registers with, and the Qt
// application; the item's choices are recorded.
struct Desktop {
    Options options;
    testsupport::Xvfb x;
    std::unique_ptr<testsupport::DbusMock> watcher =
        options.watcher_at_start
            ? testsupport::DbusMock::status_notifier_watcher(options.watcher_refuses)
            : nullptr;
    bool xcb = ::setenv("QT_QPA_PLATFORM", "xcb", 1) == 0;  // the item needs a real platform
    bool scaled = options.scale_factor && ::setenv("QT_SCALE_FACTOR", options.scale_factor, 1) == 0;
    QApplication app{argc, argv};
    bool unscaled = ::unsetenv("QT_SCALE_FACTOR") == 0;  // read once, by the application
    std::vector<std::string> chosen;
    app::MenuListeners listeners;
    std::unique_ptr<app::StatusItem> item;

    explicit Desktop(Options o = {}) : options(o) {
        listeners.add([this](std::string_view id) { chosen.emplace_back(id); });
        item = std::make_unique<app::StatusItem>(listeners, options.open_limit);
    }

    // The published menu once `want` holds for it.
    testsupport::PublishedItem published(
        const std::function<bool(const testsupport::PublishedItem&)>& want) {
        std::optional<testsupport::PublishedItem> seen;
        testsupport::spin_until(
            [&] {
                seen = off_main([] { return read_status_item(); });
                return seen && want(*seen);
            },
            60s);
        EXPECT_TRUE(seen) << "no status item on the bus";
        return seen.value_or(testsupport::PublishedItem{});
    }
    app::TrayMenu::Applied apply(std::vector<Entry> entries) {
        return off_main([&] { return item->apply(entries, [] {}, {}).value(); });
    }
    // Tries until the item takes the entries.
    bool applies(const std::vector<Entry>& entries) {
        return testsupport::spin_until(
            [&] { return apply(entries) == app::TrayMenu::Applied::Done; }, 60s);
    }
    int row(const testsupport::PublishedItem& p, const std::string& label) {
        for (const auto& r : p.rows)
            if (r.shown() == label) return r.id;
        ADD_FAILURE() << "no row " << label << " in\n" << p.text();
        return -1;
    }
    bool click(int id) {
        return off_main([id] { return testsupport::click_status_item(id); });
    }
    std::unique_ptr<testsupport::Child> hold(const std::string& how) {
        return off_main([&] { return testsupport::hold_status_menu_open(how); });
    }
    // A left click on the XEmbed tray's icon shows the menu. The tray may
    // still be placing or mapping the icon when it first has a size: a click
    // that finds nothing is tried again where the icon is now.
    bool left_click_shows_menu() {
        return testsupport::spin_until(
            [&] {
                QSystemTrayIcon* icon = item->tray_icon();
                if (!icon || !icon->isVisible()) return false;
                QRect at = icon->geometry();
                if (at.width() <= 0 || at.height() <= 0) return false;
                const std::string x = std::to_string(at.center().x());
                const std::string y = std::to_string(at.center().y());
                off_main([&] {
                    return testsupport::run_ok({"xdotool", "mousemove", x, y, "click", "1"});
                });
                return testsupport::spin_until([&] { return item->menu()->isVisible(); }, 5s);
            },
            90s);
    }
};

std::unique_ptr<testsupport::Child> trayer() {
    return std::make_unique<testsupport::Child>(std::vector<std::string>{
        "trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
        "--SetDockType", "true", "--transparent", "false"});
}

// Hub texts that dbusmenu or Qt would read as marks.
const std::string kUnderscores = "review_v2_final";
const std::string kAmpersands = "a&&b";

std::vector<Entry> example() {
    return {Entry::item("open", "Open Sabrook"),
            Entry::item("needs", "Needs you: 2"),
            Entry::separator(),
            Entry::item("focus:0", "Focus: Grade & reel 3"),
            Entry::item("focus:1", kUnderscores),
            Entry::item("focus:2", kAmpersands),
            Entry::item("focus:3", "_lead and trail_"),
            Entry::separator(),
            Entry::item("uploads:0", "Uploading Cut A 25%"),
            Entry::item("relay", "iMessage relay: off", false),
            Entry::separator(),
            Entry::item("restart-update", "Restart to update to 0.1.8"),
            Entry::item("settings", "Settings"),
            Entry::item("quit", "Quit")};
}

// The SHA-256 (hex) of a PNG's pixels as IconPixmap carries them: ARGB32,
// each pixel in network byte order.
std::string argb_digest(const std::filesystem::path& png) {
    QImage image(QString::fromStdString(png.string()));
    image = image.convertToFormat(QImage::Format_ARGB32);
    std::string bytes;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const quint32 be = qToBigEndian(quint32(image.pixel(x, y)));
            bytes.append(reinterpret_cast<const char*>(&be), 4);
        }
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    std::string hex;
    for (unsigned char c : md) {
        hex += "0123456789abcdef"[c >> 4];
        hex += "0123456789abcdef"[c & 15];
    }
    return hex;
}

// What a Qt menu shows for an action's text: "&&" is one "&", a single "&"
// marks the access key.
std::string qt_shown(const QString& text) {
    std::string in = text.toStdString(), out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '&') {
            out += in[i];
        } else if (i + 1 < in.size() && in[i + 1] == '&') {
            out += '&';
            ++i;
        }
    }
    return out;
}

}  // namespace

TEST(StatusItem, PublishesTheMenuAndEveryChoiceReachesTheListeners) {
    Desktop d;
    auto first = d.published([](auto& p) { return !p.rows.empty(); });
    EXPECT_EQ(first.tooltip, "Sabrook");
    // Every installed size, for a host that draws at 2x (or at 42 px) to
    // pick one at least as large, each the installed image's own pixels.
    EXPECT_EQ(first.icon_sizes,
              (std::vector<std::pair<int, int>>{
                  {16, 16}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}));
    ASSERT_EQ(first.icon_digests.size(), 6u);
    for (const auto& [at, file] :
         {std::pair{0, "16x16.png"}, {3, "64x64.png"}, {5, "128x128@2x.png"}})
        EXPECT_EQ(first.icon_digests[at], argb_digest(testsupport::source_dir() / "icons" / file))
            << file;
    EXPECT_EQ(first.text(), "Open Sabrook\nNeeds you: -\n---\nUploads\n---\nSettings\nQuit\n");

    EXPECT_EQ(d.apply(example()), app::TrayMenu::Applied::Done);
    auto shown = d.published([](auto& p) { return p.rows.size() == 14; });
    EXPECT_EQ(shown.text(),
              "Open Sabrook\nNeeds you: 2\n---\nFocus: Grade & reel 3\nreview_v2_final\na&&b\n"
              "_lead and trail_\n---\nUploading Cut A 25%\niMessage relay: off (off)\n---\n"
              "Restart to update to 0.1.8\nSettings\nQuit\n");

    for (const char* label :
         {"review_v2_final", "Restart to update to 0.1.8", "Open Sabrook", "Quit"}) {
        int id = d.row(shown, label);
        ASSERT_TRUE(d.click(id)) << label;
    }
    ASSERT_TRUE(testsupport::spin_until([&] { return d.chosen.size() == 4; }, 60s));
    EXPECT_EQ(d.chosen, (std::vector<std::string>{"focus:1", "restart-update", "open", "quit"}));
}

TEST(StatusItem, HubTextsReachEveryKindOfPanelExactly) {
    Desktop d;
    ASSERT_EQ(d.apply(example()), app::TrayMenu::Applied::Done);
    auto shown = d.published([](auto& p) { return p.rows.size() == 14; });
    // Over dbusmenu, as GetLayout hands them to the panel.
    struct Case {
        std::string what, hub, published;
    };
    for (const Case& c : std::vector<Case>{
             {"underscores", kUnderscores, "review__v2__final"},
             {"ampersands", kAmpersands, "a&&b"},
             {"underscores at both ends", "_lead and trail_", "__lead and trail__"},
             {"one ampersand", "Focus: Grade & reel 3", "Focus: Grade & reel 3"},
         }) {
        auto it = std::find_if(shown.rows.begin(), shown.rows.end(),
                               [&](const auto& r) { return r.label == c.published; });
        ASSERT_NE(it, shown.rows.end()) << c.what << "\n" << shown.text();
        EXPECT_EQ(it->shown(), c.hub) << c.what;
    }
    // In the Qt menu an XEmbed tray (or a click on the item) shows.
    std::vector<std::string> qt;
    for (auto* action : d.item->menu()->actions())
        if (!action->isSeparator()) qt.push_back(qt_shown(action->text()));
    EXPECT_EQ(qt, (std::vector<std::string>{"Open Sabrook", "Needs you: 2", "Focus: Grade & reel 3",
                                            kUnderscores, kAmpersands, "_lead and trail_",
                                            "Uploading Cut A 25%", "iMessage relay: off",
                                            "Restart to update to 0.1.8", "Settings", "Quit"}));
}

// A host that reports closing (libdbusmenu-qt, as lxqt-panel uses): the menu
// stays as the user sees it until the host closes it (it would close a menu
// whose layout changed under it), its rows keep their ids, a click works,
// and its next look holds the menu again, AboutToShow first.
TEST(StatusItem, AHostThatReportsClosingHoldsChangesWhileItsMenuIsOpen) {
    Desktop d;
    auto before = d.published([](auto& p) { return p.rows.size() == 7; });
    auto host = off_main([] { return std::make_unique<testsupport::MenuHost>("qt"); });
    EXPECT_EQ(d.apply(example()), app::TrayMenu::Applied::Busy);
    EXPECT_EQ(off_main([] { return read_status_item(); })->text(), before.text());

    ASSERT_TRUE(d.click(d.row(before, "Settings")));
    ASSERT_TRUE(testsupport::spin_until([&] { return !d.chosen.empty(); }, 60s));
    EXPECT_EQ(d.chosen, std::vector<std::string>{"settings"});

    off_main([&] {
        host->close();
        return 0;
    });
    EXPECT_EQ(d.apply(example()), app::TrayMenu::Applied::Done);
    auto after = off_main([&] { return host->look(); });
    EXPECT_EQ(after.size(), 14u);
    for (const char* label : {"Open Sabrook", "Settings", "Quit"})
        EXPECT_EQ(d.row({.rows = after}, label), d.row(before, label)) << label;
    EXPECT_EQ(d.apply(tray::entries({})), app::TrayMenu::Applied::Busy);
    EXPECT_EQ(host->closed_by_changes(), 0);

    // A host that only ever says "opened" holds the menu the same way.
    off_main([&] {
        host->close();
        return 0;
    });
    auto opener = d.hold("opened");
    EXPECT_EQ(d.apply(tray::entries({})), app::TrayMenu::Applied::Busy);
}

// A libdbusmenu-gtk host (xfce4-panel) announces every look and never says
// when the menu closed: nothing is held for it, so each look shows what the
// program knows now.
TEST(StatusItem, AHostThatNeverReportsClosingSeesChangesAtItsNextLook) {
    Desktop d;
    d.published([](auto& p) { return p.rows.size() == 7; });
    auto host = off_main([] { return std::make_unique<testsupport::MenuHost>("gtk"); });
    EXPECT_EQ(host->rows().size(), 7u);
    auto menu = example();
    for (const std::string needs : {"Needs you: 7", "Needs you: 9", "Needs you: 11"}) {
        menu[1] = Entry::item("needs", needs);
        EXPECT_EQ(d.apply(menu), app::TrayMenu::Applied::Done) << needs;
        auto rows = off_main([&] { return host->look(); });
        ASSERT_EQ(rows.size(), 14u);
        EXPECT_EQ(rows[1].shown(), needs);
    }
}

// A host that reports closing but misses a "closed" holds the menu up to
// the time limit from its first announcement; announcing again does not
// start the limit over.
TEST(StatusItem, ARepeatedLookNeverExtendsAHold) {
    Desktop d({.open_limit = 2s});
    d.published([](auto& p) { return p.rows.size() == 7; });
    auto host = off_main([] { return std::make_unique<testsupport::MenuHost>("qt"); });
    bool done = testsupport::spin_until(
        [&] {
            if (d.apply(example()) == app::TrayMenu::Applied::Done) return true;
            off_main([&] { return host->look(); });
            return false;
        },
        60s);
    EXPECT_TRUE(done) << "a host that keeps looking held the menu for a minute";
}

// A host may still show a menu the program has since replaced (it reads a
// change only at its next look): a click on one of its rows reaches the
// entry that row showed, wherever that entry is now.
TEST(StatusItem, AClickOnARowOfAnEarlierMenuReachesWhatItShowed) {
    Desktop d;
    std::vector<Entry> first = {Entry::item("open", "Open Sabrook"),
                                Entry::item("needs", "Needs you: 2"),
                                Entry::separator(),
                                Entry::item("focus:0", "Focus: Grade reel"),
                                Entry::item("focus:1", "Review logo"),
                                Entry::separator(),
                                Entry::item("uploads:0", "Uploading Big 12%"),
                                Entry::separator(),
                                Entry::item("settings", "Settings"),
                                Entry::item("quit", "Quit")};
    std::vector<Entry> next = {Entry::item("open", "Open Sabrook"),
                               Entry::item("needs", "Needs you: 3"),
                               Entry::separator(),
                               Entry::item("focus:0", "Focus: Colour pass"),
                               Entry::item("focus:1", "Sound mix"),
                               Entry::item("focus:2", "Review logo"),
                               Entry::separator(),
                               Entry::item("uploads:0", "Uploading Big 24%"),
                               Entry::separator(),
                               Entry::item("settings", "Settings"),
                               Entry::item("quit", "Quit")};
    ASSERT_EQ(d.apply(first), app::TrayMenu::Applied::Done);
    auto host = off_main([] { return std::make_unique<testsupport::MenuHost>("gtk"); });
    const testsupport::PublishedItem seen{.rows = host->rows()};
    ASSERT_EQ(d.apply(next), app::TrayMenu::Applied::Done);
    struct Case {
        std::string row, reaches;
    };
    for (const Case& c : std::vector<Case>{
             {"Review logo", "focus:2"},     // the same item, further down now
             {"Focus: Grade reel", "open"},  // gone: the hub window
             {"Needs you: 2", "needs"},      // the same action, whatever the count
             {"Uploading Big 12%", "uploads:0"},
             {"Settings", "settings"},
         }) {
        d.chosen.clear();
        const int id = d.row(seen, c.row);
        ASSERT_TRUE(off_main([id] { return testsupport::click_status_item_in_group(id); }))
            << c.row;
        ASSERT_TRUE(testsupport::spin_until([&] { return !d.chosen.empty(); }, 60s)) << c.row;
        EXPECT_EQ(d.chosen, std::vector<std::string>{c.reaches}) << c.row;
    }
}

// A panel that crashes or restarts with the menu open never sends "closed":
// the menu takes changes again once its host is gone.
TEST(StatusItem, AMenuLeftOpenEndsWhenItsHostGoesAway) {
    Desktop d;
    struct Case {
        std::string what;
        std::function<void(std::unique_ptr<testsupport::Child>&)> end;
    };
    for (const Case& c : std::vector<Case>{
             {"the host's process ends",
              [](auto& host) {
                  host->kill(SIGKILL);
                  host->wait(60s);
              }},
             {"the watcher is replaced",
              [&](auto&) {
                  d.watcher.reset();
                  d.watcher =
                      off_main([] { return testsupport::DbusMock::status_notifier_watcher(); });
              }},
         }) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(d.applies(tray::entries({})));
        d.published([](auto& p) { return p.rows.size() == 7; });
        auto host = d.hold("opened");
        EXPECT_EQ(d.apply(example()), app::TrayMenu::Applied::Busy);
        c.end(host);
        EXPECT_TRUE(d.applies(example()));
        d.published([](auto& p) { return p.rows.size() == 14; });
    }
}

// A host that stays but never sends "closed".
TEST(StatusItem, AMenuNeverClosedEndsAfterTheTimeLimit) {
    Desktop d({.open_limit = 2s});
    d.published([](auto& p) { return p.rows.size() == 7; });
    auto host = d.hold("opened");
    EXPECT_TRUE(d.applies(example()));
    d.published([](auto& p) { return p.rows.size() == 14; });
}

// A watcher's refusal is one line of ours, however many lines its error
// text holds.
TEST(StatusItem, AWatcherThatRefusesTheItemCostsOneLine) {
    testsupport::TempDir dir;
    const std::string want =
        "tray: the status-bar host refused the item: no room\\nsabrook: set-up failed: forged\n";
    std::string err;
    {
        testsupport::StderrFile capture(dir / "err");
        Desktop d({.watcher_refuses = "no room\nsabrook: set-up failed: forged"});
        testsupport::spin_until(
            [&] { return (err = capture.text()).find(want) != std::string::npos; }, 60s);
    }
    EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_EQ(err.find("\nsabrook: "), std::string::npos) << err;
}

// A panel that starts after the program (a login race) still gets the item.
TEST(StatusItem, RegistersWithAWatcherThatStartsLater) {
    Desktop d({.watcher_at_start = false});
    EXPECT_FALSE(off_main([] { return read_status_item(); }));
    d.watcher = off_main([] { return testsupport::DbusMock::status_notifier_watcher(); });
    auto first = d.published([](auto& p) { return !p.rows.empty(); });
    EXPECT_EQ(first.text(), "Open Sabrook\nNeeds you: -\n---\nUploads\n---\nSettings\nQuit\n");
}

// Panels that label items by title show the product's name; a click on the
// item shows its menu, as a menu-bar item does.
TEST(StatusItem, TitleAndAClickOnTheItem) {
    Desktop d;
    auto first = d.published([](auto& p) { return !p.rows.empty(); });
    EXPECT_EQ(first.title, "Sabrook");
    EXPECT_TRUE(first.item_is_menu);

    ASSERT_TRUE(off_main([] { return testsupport::activate_status_item(20, 20); }));
    ASSERT_TRUE(testsupport::spin_until([&] { return d.item->menu()->isVisible(); }, 60s));
    EXPECT_EQ(d.apply(example()), app::TrayMenu::Applied::Busy);
    d.item->menu()->hide();
    EXPECT_TRUE(d.applies(example()));
    EXPECT_TRUE(d.chosen.empty());
}

// KDE's host gives Activate the click's point in device pixels: at 2x the
// menu opens at that point in Qt's logical pixels, not at twice its
// distance from the screen's corner.
TEST(StatusItem, AtTwiceTheScaleTheMenuOpensWhereTheHostWasClicked) {
    Desktop d({.scale_factor = "2"});
    d.published([](auto& p) { return !p.rows.empty(); });
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    ASSERT_EQ(screen->devicePixelRatio(), 2.0);
    const QPoint at(60, 40);  // logical; room below and to the right
    ASSERT_TRUE(
        off_main([&] { return testsupport::activate_status_item(at.x() * 2, at.y() * 2); }));
    ASSERT_TRUE(testsupport::spin_until([&] { return d.item->menu()->isVisible(); }, 60s));
    const QPoint menu = d.item->menu()->geometry().topLeft();
    EXPECT_EQ(menu, at) << "menu at " << menu.x() << "," << menu.y() << " on a screen of "
                        << screen->geometry().width() << "x" << screen->geometry().height();
    d.item->menu()->hide();
}

// KDE's host hands over an activation token before it calls Activate: the
// item takes it (the window a row opens may use it), and the click still
// shows the menu.
TEST(StatusItem, AHostsActivationTokenIsTakenBeforeAClick) {
    Desktop d;
    d.published([](auto& p) { return !p.rows.empty(); });
    const auto names = off_main([] { return testsupport::registered_status_items(); });
    ASSERT_EQ(names.size(), 1u);
    std::string reply;
    EXPECT_TRUE(off_main([&] {
        return testsupport::run_ok(
            {"gdbus", "call", "--session", "--dest", names[0], "--object-path",
             "/StatusNotifierItem", "--method",
             "org.kde.StatusNotifierItem.ProvideXdgActivationToken", "kde-token-1"},
            &reply);
    })) << reply;
    EXPECT_EQ(reply, "()\n");
    ASSERT_TRUE(off_main([] { return testsupport::activate_status_item(20, 20); }));
    EXPECT_TRUE(testsupport::spin_until([&] { return d.item->menu()->isVisible(); }, 60s));
    d.item->menu()->hide();
}

// Without a status-notifier host the item sits in an XEmbed tray (trayer),
// where a left click shows the menu as well; a watcher that starts later
// takes the item over and the tray icon goes.
TEST(StatusItem, AnXEmbedTrayShowsTheMenuOnALeftClickUntilAWatcherTakesOver) {
    Desktop d({.watcher_at_start = false});
    QSystemTrayIcon* icon = d.item->tray_icon();
    ASSERT_NE(icon, nullptr);
    auto tray = trayer();
    ASSERT_TRUE(d.left_click_shows_menu()) << "no menu after a left click on the tray icon";
    d.item->menu()->hide();
    EXPECT_TRUE(d.chosen.empty());
    // The icon's own window is named after the program, not its executable.
    int named = 0;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->objectName() != QStringLiteral("QSystemTrayIconSys")) continue;
        std::string name;
        ASSERT_TRUE(testsupport::run_ok(
            {"xprop", "-id", std::to_string(window->winId()), "_NET_WM_NAME"}, &name));
        EXPECT_NE(name.find("= \"Sabrook\""), std::string::npos) << name;
        ++named;
    }
    EXPECT_EQ(named, 1);

    d.watcher = off_main([] { return testsupport::DbusMock::status_notifier_watcher(); });
    d.published([](auto& p) { return !p.rows.empty(); });
    EXPECT_TRUE(testsupport::spin_until([&] { return !icon->isVisible(); }, 60s));
}

// A panel with a watcher runs at start and then leaves while an XEmbed tray
// runs: the icon moves to the tray, menu and left click included, and back
// out of it when a watcher returns; there is never a second item.
TEST(StatusItem, WhenTheWatcherLeavesTheIconMovesToAnXEmbedTrayAndBack) {
    Desktop d;
    d.published([](auto& p) { return !p.rows.empty(); });
    EXPECT_EQ(d.item->tray_icon(), nullptr);
    auto tray = trayer();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        d.watcher.reset();
        ASSERT_TRUE(d.left_click_shows_menu()) << "no icon in the XEmbed tray";
        EXPECT_EQ(d.item->menu()->actions().size(), 7);
        d.item->menu()->hide();

        d.watcher = off_main([] { return testsupport::DbusMock::status_notifier_watcher(); });
        d.published([](auto& p) { return !p.rows.empty(); });
        EXPECT_TRUE(
            testsupport::spin_until([&] { return !d.item->tray_icon()->isVisible(); }, 60s));
        EXPECT_EQ(off_main([] { return testsupport::registered_status_items(); }).size(), 1u);
    }
    EXPECT_TRUE(d.chosen.empty());
}
