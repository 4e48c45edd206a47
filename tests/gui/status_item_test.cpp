// The status-bar item as the desktop sees it: Qt publishes it over D-Bus to
// a dbusmock StatusNotifierWatcher (under Xvfb), and the test reads its menu
// with com.canonical.dbusmenu GetLayout and clicks with Event, as a tray
// host would.
#include "gui/status_item.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSystemTrayIcon>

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

// An X server, a watcher that lets Qt publish the item, and the Qt
// application; the item's choices are recorded.
struct Desktop {
    testsupport::Xvfb x;
    std::unique_ptr<testsupport::DbusMock> watcher =
        testsupport::DbusMock::status_notifier_watcher();
    bool xcb = ::setenv("QT_QPA_PLATFORM", "xcb", 1) == 0;  // the item needs a real platform
    QApplication app{argc, argv};
    std::vector<std::string> chosen;
    app::MenuListeners listeners;
    std::unique_ptr<app::StatusItem> item;

    Desktop() {
        listeners.add([this](std::string_view id) { chosen.emplace_back(id); });
        item = std::make_unique<app::StatusItem>(listeners);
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
    int row(const testsupport::PublishedItem& p, const std::string& label) {
        for (const auto& r : p.rows)
            if (r.label == label) return r.id;
        ADD_FAILURE() << "no row " << label << " in\n" << p.text();
        return -1;
    }
};

std::vector<Entry> example() {
    return {Entry::item("open", "Open Sabrook"),
            Entry::item("needs", "Needs you: 2"),
            Entry::separator(),
            Entry::item("focus:0", "Focus: Grade & reel 3"),
            Entry::item("focus:1", "Review logo"),
            Entry::separator(),
            Entry::item("uploads:0", "Uploading Cut A 25%"),
            Entry::item("relay", "iMessage relay: off", false),
            Entry::separator(),
            Entry::item("restart-update", "Restart to update to 0.1.8"),
            Entry::item("settings", "Settings"),
            Entry::item("quit", "Quit")};
}

}  // namespace

TEST(StatusItem, PublishesTheMenuAndEveryChoiceReachesTheListeners) {
    Desktop d;
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    auto first = d.published([](auto& p) { return !p.rows.empty(); });
    EXPECT_EQ(first.tooltip, "Sabrook");
    EXPECT_NE(std::find(first.icon_sizes.begin(), first.icon_sizes.end(), std::pair{32, 32}),
              first.icon_sizes.end());
    EXPECT_EQ(first.text(), "Open Sabrook\nNeeds you: -\n---\nUploads\n---\nSettings\nQuit\n");

    EXPECT_EQ(d.apply(example()), app::TrayMenu::Applied::Done);
    auto shown = d.published([](auto& p) { return p.rows.size() == 12; });
    // "&" stays text: escaped for Qt, it reaches the desktop as dbusmenu's
    // own escape of a literal character.
    EXPECT_EQ(shown.text(),
              "Open Sabrook\nNeeds you: 2\n---\nFocus: Grade _& reel 3\nReview logo\n---\n"
              "Uploading Cut A 25%\niMessage relay: off (off)\n---\nRestart to update to 0.1.8\n"
              "Settings\nQuit\n");

    for (const char* label :
         {"Review logo", "Restart to update to 0.1.8", "Open Sabrook", "Quit"}) {
        int id = d.row(shown, label);
        ASSERT_TRUE(off_main([id] { return testsupport::click_status_item(id); })) << label;
    }
    ASSERT_TRUE(testsupport::spin_until([&] { return d.chosen.size() == 4; }, 60s));
    EXPECT_EQ(d.chosen, (std::vector<std::string>{"focus:1", "restart-update", "open", "quit"}));
}

TEST(StatusItem, AnOpenMenuIsNotReplacedUntilItCloses) {
    Desktop d;
    auto first = d.published([](auto& p) { return !p.rows.empty(); });
    ASSERT_TRUE(off_main([] { return testsupport::status_menu_event(0, "opened"); }));
    EXPECT_EQ(d.apply(example()), app::TrayMenu::Applied::Busy);
    EXPECT_EQ(off_main([] { return read_status_item(); })->text(), first.text());
    ASSERT_TRUE(off_main([] { return testsupport::status_menu_event(0, "closed"); }));
    EXPECT_EQ(d.apply(example()), app::TrayMenu::Applied::Done);
    d.published([](auto& p) { return p.rows.size() == 12; });
}
