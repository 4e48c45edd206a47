// The application menu in a real X session (Xvfb): every window of the
// program gets the menu bar, and the own items' shortcuts, typed with
// xdotool, reach the listeners from whichever window is active.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMenuBar>
#include <QVBoxLayout>
#include <QWidget>

#include "gui/menus.h"
#include "support/desktop.h"
#include "support/qt_wait.h"

using namespace std::chrono_literals;
using testsupport::off_main;
using testsupport::run_ok;

namespace {

int argc = 1;
char arg0[] = "app_menu_test";
char* argv[] = {arg0, nullptr};

// A window made the way the program's windows are: a widget with a layout.
struct Window {
    QWidget widget;
    QLineEdit* field = new QLineEdit(&widget);
    explicit Window(const char* title) {
        auto* layout = new QVBoxLayout(&widget);
        layout->addWidget(field);
        widget.setWindowTitle(title);
        widget.resize(400, 300);
        widget.show();
    }
    // Gives it the keyboard focus through the X server, as a click would.
    bool focus() {
        auto id = std::to_string(widget.winId());
        bool ok = off_main([id] { return run_ok({"xdotool", "windowfocus", "--sync", id}); });
        return ok && testsupport::spin_until([&] { return widget.isActiveWindow(); }, 60s);
    }
};

bool key(const std::string& keys) {
    return off_main([keys] { return run_ok({"xdotool", "key", "--delay", "50", keys}); });
}

}  // namespace

TEST(AppMenu, EveryWindowHasTheMenuBarAndTheShortcutsWorkInAnyOfThem) {
    testsupport::Xvfb x;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    std::vector<std::string> chosen;
    app::MenuListeners listeners;
    listeners.add([&](std::string_view id) { chosen.emplace_back(id); });
    app::install_app_menu(listeners);

    Window hub("hub"), settings("settings");
    ASSERT_TRUE(testsupport::spin_until(
        [&] { return hub.widget.isVisible() && settings.widget.isVisible(); }, 60s));
    for (auto* w : {&hub.widget, &settings.widget}) {
        auto* bar = w->findChild<QMenuBar*>();
        ASSERT_NE(bar, nullptr);
        std::string titles;
        for (auto* menu : bar->actions()) titles += menu->text().toStdString() + "|";
        EXPECT_EQ(titles, "Sabrook|Edit|View|Window|");
    }
    auto* sabrook = hub.widget.findChild<QMenuBar*>()->actions().at(0)->menu();
    std::string items;
    for (auto* a : sabrook->actions())
        items += (a->isSeparator()
                      ? "-"
                      : a->text().toStdString() + " " + a->shortcut().toString().toStdString()) +
                 "|";
    EXPECT_EQ(items, "About Sabrook |-|Settings… Ctrl+,|-|Hide Sabrook |-|Quit Sabrook Ctrl+Q|");

    struct Case {
        Window* window;
        const char* keys;
        const char* id;
    };
    for (auto c :
         {Case{&settings, "ctrl+comma", "settings"}, Case{&settings, "ctrl+r", "app-reload"},
          Case{&hub, "ctrl+r", "app-reload"}, Case{&hub, "ctrl+q", "app-quit"}}) {
        chosen.clear();
        ASSERT_TRUE(c.window->focus()) << c.keys;
        ASSERT_TRUE(key(c.keys)) << c.keys;
        ASSERT_TRUE(testsupport::spin_until([&] { return !chosen.empty(); }, 60s)) << c.keys;
        EXPECT_EQ(chosen, std::vector<std::string>{c.id}) << c.keys;
    }

    // The standard items: Select All acts on the focused field, Hide hides
    // every window of the program.
    auto find = [&](const char* text) -> QAction* {
        for (auto* menu : hub.widget.findChild<QMenuBar*>()->actions())
            for (auto* a : menu->menu()->actions())
                if (a->text() == text) return a;
        return nullptr;
    };
    settings.field->setText("abc");
    ASSERT_TRUE(settings.focus());
    find("Select All")->trigger();
    EXPECT_EQ(settings.field->selectedText(), "abc");
    find("Hide Sabrook")->trigger();
    EXPECT_FALSE(hub.widget.isVisible());
    EXPECT_FALSE(settings.widget.isVisible());
}
