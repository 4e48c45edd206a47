#include "gui/menus.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QKeySequence>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <vector>

#include "config.h"

namespace app {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// "CmdOrCtrl" is Ctrl off macOS, which is what Qt's "Ctrl" means everywhere.
QKeySequence key(const std::string& shortcut) {
    std::string s = shortcut;
    const std::string prefix = "CmdOrCtrl+";
    if (s.rfind(prefix, 0) == 0) s = "Ctrl+" + s.substr(prefix.size());
    return QKeySequence(qs(s), QKeySequence::PortableText);
}

// The web view that holds the keyboard focus, if any.
QWebEngineView* focused_view() {
    for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget())
        if (auto* view = qobject_cast<QWebEngineView*>(w)) return view;
    return nullptr;
}

// An editing command on whatever has the focus: the page of a web view, or
// a Qt text field's slot of the same name.
void edit(QWebEnginePage::WebAction page_action, const char* slot) {
    if (auto* view = focused_view()) {
        view->triggerPageAction(page_action);
    } else if (auto* w = QApplication::focusWidget()) {
        QMetaObject::invokeMethod(w, slot);
    }
}

QAction* make_standard(Standard which, QObject* owner) {
    auto* a = new QAction(owner);
    auto set = [&](const char* label, QKeySequence k, auto run) {
        a->setText(label);
        a->setShortcut(k);
        QObject::connect(a, &QAction::triggered, a, run);
    };
    switch (which) {
        case Standard::About:
            set("About Sabrook", {}, [] {
                QMessageBox::about(QApplication::activeWindow(), "Sabrook",
                                   QString("Sabrook %1")
                                       .arg(QString::fromUtf8(config::kVersion.data(),
                                                              qsizetype(config::kVersion.size()))));
            });
            break;
        case Standard::Hide:
            // Every window of the program, as the platform's Hide does.
            set("Hide Sabrook", {}, [] {
                for (auto* w : QApplication::topLevelWidgets())
                    if (w->isVisible() && !qobject_cast<QMenu*>(w)) w->hide();
            });
            break;
        case Standard::Undo:
            set("Undo", QKeySequence::Undo, [] { edit(QWebEnginePage::Undo, "undo"); });
            break;
        case Standard::Redo:
            set("Redo", QKeySequence::Redo, [] { edit(QWebEnginePage::Redo, "redo"); });
            break;
        case Standard::Cut:
            set("Cut", QKeySequence::Cut, [] { edit(QWebEnginePage::Cut, "cut"); });
            break;
        case Standard::Copy:
            set("Copy", QKeySequence::Copy, [] { edit(QWebEnginePage::Copy, "copy"); });
            break;
        case Standard::Paste:
            set("Paste", QKeySequence::Paste, [] { edit(QWebEnginePage::Paste, "paste"); });
            break;
        case Standard::SelectAll:
            set("Select All", QKeySequence::SelectAll,
                [] { edit(QWebEnginePage::SelectAll, "selectAll"); });
            break;
        case Standard::Minimize:
            set("Minimize", QKeySequence(Qt::CTRL | Qt::Key_M), [] {
                if (auto* w = QApplication::activeWindow()) w->showMinimized();
            });
            break;
        case Standard::CloseWindow:
            set("Close Window", QKeySequence::Close, [] {
                if (auto* w = QApplication::activeWindow()) w->close();
            });
            break;
    }
    return a;
}

// Builds one menu bar per window from the model, sharing one action per
// item across all of them, so each shortcut is registered once.
class AppMenu : public QObject {
  public:
    explicit AppMenu(const MenuListeners& listeners) : QObject(qApp), listeners_(listeners) {
        for (const auto& sub : app_menu()) {
            Built built{qs(sub.title), {}};
            for (const auto& item : sub.items) built.actions.push_back(action(item));
            menus_.push_back(std::move(built));
        }
        qApp->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            auto* w = qobject_cast<QWidget*>(watched);
            if (w && w->isWindow() && !qobject_cast<QMenu*>(w) && !w->property(kMarked).toBool())
                attach(w);
        }
        return false;
    }

  private:
    static constexpr const char* kMarked = "sabrookMenuBar";

    struct Built {
        QString title;
        std::vector<QAction*> actions;  // nullptr: a separator
    };

    QAction* action(const MenuItem& item) {
        switch (item.kind) {
            case MenuItem::Kind::Separator:
                return nullptr;
            case MenuItem::Kind::Standard:
                return make_standard(item.standard, this);
            case MenuItem::Kind::Own:
                break;
        }
        auto* a = new QAction(this);
        QString label = qs(item.label);
        a->setText(label.replace('&', "&&"));
        a->setShortcut(key(item.shortcut));
        // Any window of the program, not only the one whose bar holds it.
        a->setShortcutContext(Qt::ApplicationShortcut);
        own_.push_back(a);
        QObject::connect(a, &QAction::triggered, this,
                         [this, id = item.id] { listeners_.dispatch(id); });
        return a;
    }

    // Only real windows: tool tips, pop-ups and dialogs keep no menu bar.
    void attach(QWidget* w) {
        w->setProperty(kMarked, true);
        auto type = w->windowType();
        if (type != Qt::Window) return;
        auto* bar = new QMenuBar(w);
        for (const auto& m : menus_) {
            auto* menu = bar->addMenu(m.title);
            for (auto* a : m.actions) {
                if (a) {
                    menu->addAction(a);
                } else {
                    menu->addSeparator();
                }
            }
        }
        if (auto* main = qobject_cast<QMainWindow*>(w)) {
            main->setMenuBar(bar);
        } else if (w->layout()) {
            w->layout()->setMenuBar(bar);
        } else {
            bar->hide();
        }
        // The shortcuts also count in a window whose bar is hidden.
        for (auto* a : own_) w->addAction(a);
    }

    const MenuListeners& listeners_;
    std::vector<Built> menus_;
    std::vector<QAction*> own_;
};

}  // namespace

void install_app_menu(const MenuListeners& listeners) {
    new AppMenu(listeners);  // owned by the application
}

}  // namespace app
