// The settings window's context menu, opened with a right click in the real
// page: text editing only, with QWebEnginePage's own actions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdlib>

#include "gui/settings_window.h"
#include "support/qt_wait.h"

using namespace std::chrono_literals;

namespace {

// Loads the settings page in an offscreen web view and checks which actions its context menu
// offers. The page must finish loading before a script can locate the hub address field, and that
// position then feeds a synthetic right click. The menu that appears is found among the
// application's top-level widgets and compared, entry by entry, with the page's own actions.
// Loading, the script's answer and the menu all arrive through the event loop, so each step spins
// until its result is there or a limit passes.
int argc = 1;
char arg0[] = "settings_menu_test";
char* argv[] = {arg0, nullptr};

// A popup menu is a top-level widget of its own, so it is found here and not among the view's
// children; null means none is visible yet.
QMenu* shown_menu() {
    for (auto* w : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(w); menu && menu->isVisible()) return menu;
    return nullptr;
}

TEST(SettingsWindow, ContextMenuOffersTextEditingOnly) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking", 1);
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    // Qt WebEngine takes custom URL schemes only before the application object exists, and the
    // platform plugin is chosen as that object is built, so the order matters.
    app::register_page_scheme();
    QApplication application(argc, argv);

    QWebEngineView* view = app::make_settings_view();
    view->resize(560, 720);
    view->show();
    bool loaded = false;
    // A failed load leaves the flag false, so the wait below runs to its limit.
    QObject::connect(view->page(), &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
    view->page()->load(QUrl(QString::fromLatin1(app::kSettingsPageUrl)));
    ASSERT_TRUE(testsupport::spin_until([&] { return loaded; }, 120s));

    // A right click on the hub address field, through the view's input
    // widget, as the user's mouse would reach it.
    QPoint at;
    view->page()->runJavaScript(
        QStringLiteral(
            "(() => { const r = document.getElementById('hub_url').getBoundingClientRect();"
            " return [r.left + 20, r.top + r.height / 2]; })()"),
        [&](const QVariant& v) {
            // A script error gives no two-element list, so the point stays null. A field at left
            // 40, top 100, height 30 gives (60, 115).
            auto xy = v.toList();
            if (xy.size() == 2) at = QPoint(xy[0].toInt(), xy[1].toInt());
        });
    ASSERT_TRUE(testsupport::spin_until([&] { return !at.isNull(); }, 60s));
    QWidget* input = view->focusProxy();
    ASSERT_NE(input, nullptr);
    for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, at, input->mapToGlobal(at), Qt::RightButton,
                          type == QEvent::MouseButtonPress ? Qt::RightButton : Qt::NoButton,
                          Qt::NoModifier);
        QApplication::sendEvent(input, &event);
    }
    ASSERT_TRUE(testsupport::spin_until([] { return shown_menu() != nullptr; }, 60s));

    auto* page = view->page();
    // Null stands for a separator.
    const QList<QAction*> expected = {page->action(QWebEnginePage::Undo),
                                      page->action(QWebEnginePage::Redo),
                                      nullptr,
                                      page->action(QWebEnginePage::Cut),
                                      page->action(QWebEnginePage::Copy),
                                      page->action(QWebEnginePage::Paste),
                                      nullptr,
                                      page->action(QWebEnginePage::SelectAll)};
    const QList<QAction*> shown = shown_menu()->actions();
    // Equal sizes keep the indexing below in range.
    ASSERT_EQ(shown.size(), expected.size());
    for (qsizetype i = 0; i < shown.size(); ++i) {
        if (expected[i])
            EXPECT_EQ(shown[i], expected[i]) << i << " " << shown[i]->text().toStdString();
        else
            EXPECT_TRUE(shown[i]->isSeparator()) << i;
    }
    for (auto browser :
         {QWebEnginePage::Back, QWebEnginePage::Forward, QWebEnginePage::Reload,
          QWebEnginePage::SavePage, QWebEnginePage::ViewSource, QWebEnginePage::InspectElement})
        EXPECT_FALSE(shown.contains(page->action(browser))) << browser;
    // Widgets must go before the QApplication, which ends with this scope.
    delete view;
}

}  // namespace
