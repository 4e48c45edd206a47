#include "gui/windows.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QHash>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "app/folders.h"
#include "app/navigation.h"
#include "app/placement.h"
#include "diag.h"
#include "gui/settings_window.h"
#include "gui/shell.h"
#include "gui/wayland_token.h"
#include "gui/x11_launch.h"
#include "http.h"
#include "hub.h"
#include "l10n.h"
#include "proc.h"
#include "url.h"

namespace app {

namespace {

using namespace std::chrono_literals;

void line(const std::string& text) {
    diag::line(text);
}

// Runs `work` on the main thread: at once when called there, else posted.
void on_main(std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    if (QThread::currentThread() == app->thread())
        work();
    else
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

std::string text_of(const QUrl& u) {
    return u.toString(QUrl::FullyEncoded).toStdString();
}

bool on_wayland() {
    return QGuiApplication::platformName().startsWith(QStringLiteral("wayland"));
}

// GNOME's mutter maximizes a new window that takes up most of the work area
// itself, and gets that right. A window that asks to be maximized before it
// is mapped and has the focus (on showing, or after the first configure)
// gets, with the configure that gives it the focus, the size it had before
// (mutter 43), and stays marked maximized but smaller than the work area.
// So on GNOME the program leaves the maximizing to mutter: a window that
// does not fit opens at the size that fits, which mutter maximizes.
bool mutter_maximizes_large_windows() {
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    return desktops && names_desktop(desktops, "GNOME");
}

// The token offered for the next activation, and when; main thread only.
struct OfferedToken {
    std::string token;
    std::chrono::steady_clock::time_point at;
};
OfferedToken& offered_token() {
    static OfferedToken offered;
    return offered;
}

// Compositors forget a token after a while (wlroots after 30 s); one kept
// longer would only stand in for Qt's own request.
constexpr auto kTokenLife = 30s;

std::string take_token() {
    auto& offered = offered_token();
    std::string token = std::move(offered.token);
    offered.token.clear();
    if (std::chrono::steady_clock::now() - offered.at > kTokenLife) return {};
    return token;
}

// The hub window's web storage lives in the program's per-user folder under
// a name, so the hub's login survives a restart. Made once, kept for the
// life of the process (pages must never outlive their profile).
QWebEngineProfile* hub_profile() {
    static QWebEngineProfile* profile = [] {
        auto* p = new QWebEngineProfile(QStringLiteral("hub"));
        if (auto dirs = resolve_dirs()) {
            p->setPersistentStoragePath(qs((dirs->data / "web" / "hub").string()));
            p->setCachePath(qs((dirs->data / "web" / "hub-cache").string()));
        }
        return p;
    }();
    return profile;
}

class HubPage;

// A window opened by a hub page on the hub's origin: a plain window that
// keeps both policies and closes for real.
QWidget* make_popup(const url::Url& hub, const QRect& geometry, QSize opener_size,
                    QWebEngineNewWindowRequest& request);

// A page of the hub window or of one of its popups. It holds its own copy of
// the hub origin, renewed only when the program moves the window to a new
// hub address.
class HubPage : public QWebEnginePage {
  public:
    HubPage(url::Url hub, QObject* parent)
        : QWebEnginePage(hub_profile(), parent), hub_(std::move(hub)) {
        connect(this, &QWebEnginePage::newWindowRequested, this,
                [this](QWebEngineNewWindowRequest& request) { new_window(request); });
    }

    void set_hub(url::Url hub) { hub_ = std::move(hub); }

    // Where the page is loaded again after its renderer died: the page it
    // showed while that is on the hub's origin, else the hub address.
    QUrl home() const {
        const QUrl shown = url();
        if (shown.isValid() && url::same_origin(text_of(shown), hub_.href())) return shown;
        return QUrl(qs(hub_.href()));
    }

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) override {
        auto decision = hub_navigation_policy(hub_, text_of(url), main_frame);
        if (decision.to_browser) hand_on(*decision.to_browser);
        return decision.allow;
    }

  private:
    void new_window(QWebEngineNewWindowRequest& request) {
        auto decision =
            hub_new_window_policy(hub_, text_of(request.requestedUrl()), request.isUserInitiated());
        if (decision.to_browser) open_in_browser(*decision.to_browser);
        if (!decision.allow) return;
        QSize opener;
        if (auto* view = QWebEngineView::forPage(this)) opener = view->window()->size();
        make_popup(hub_, request.requestedGeometry(), opener, request);
    }

    // A navigation that leaves the hub goes to the browser only after a
    // quiet second (see HandOffLimit): a script that keeps setting
    // location.href starts the desktop's browser once, not once per change.
    void hand_on(std::string link) {
        if (hand_offs_.allow(HandOffLimit::Clock::now())) open_in_browser(link);
    }

    url::Url hub_;
    HandOffLimit hand_offs_;
};

// A top-level window holding one web view. When the renderer process of
// its page dies, it loads the page again by itself (at most once a minute,
// see Revival); `name`, when not empty, starts the line that says so.
class WebWindow : public QWidget {
  public:
    WebWindow(QWebEngineView* view, bool hide_on_close, std::string name,
              std::function<QUrl()> home)
        : view_(view),
          hide_on_close_(hide_on_close),
          name_(std::move(name)),
          home_(std::move(home)) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        view_->setParent(this);
        layout->addWidget(view_);
        if (!hide_on_close) setAttribute(Qt::WA_DeleteOnClose);
        connect(view_->page(), &QWebEnginePage::renderProcessTerminated, this,
                [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                    renderer_ended(status, code);
                });
    }

    QWebEngineView* view() const { return view_; }

    // Whether the page has had no renderer since its last one died.
    bool renderer_gone() const { return renderer_gone_; }

    // Loads the page again, a real load that starts a new renderer when the
    // old one is gone (a script would run nowhere).
    void revive() {
        renderer_gone_ = false;
        view_->page()->load(home_());
    }

    // Gives a new window its inner size `wanted` where that fits the work
    // area of the screen it opens on (panels excluded), else as much as
    // fits, centred there; a minimum size never exceeds the area either.
    // The window manager's frame is known only once the window is mapped,
    // so the window is fitted again then. The offscreen platform has no
    // real screen to fit; on Wayland see wayland_start.
    void place_first(QSize wanted, QSize minimum = {}) {
        QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen || QGuiApplication::platformName() == QStringLiteral("offscreen")) {
            if (!minimum.isEmpty()) setMinimumSize(minimum);
            resize(wanted);
            return;
        }
        if (on_wayland()) {
            // The compositor places it; Qt knows no panel and maybe no frame.
            const QSize output = screen->availableGeometry().size();
            const Start start =
                wayland_start({wanted.width(), wanted.height()}, {output.width(), output.height()});
            const QSize size(start.size.width, start.size.height);
            if (!minimum.isEmpty()) setMinimumSize(minimum.boundedTo(size));
            resize(size);
            // Asked once the window is shown: Qt's Wayland platform drops a
            // state set before its surface exists. GNOME's mutter is left to
            // maximize it itself (see mutter_maximizes_large_windows).
            maximize_when_shown_ = start.maximized && !mutter_maximizes_large_windows();
            return;
        }
        const Rect inner = first_placement({wanted.width(), wanted.height()},
                                           rect_of(screen->availableGeometry()), {});
        if (!minimum.isEmpty()) setMinimumSize(minimum.boundedTo(QSize(inner.width, inner.height)));
        setGeometry(inner.x, inner.y, inner.width, inner.height);
        fit_when_framed_ = true;
    }

  protected:
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        if (maximize_when_shown_) {
            maximize_when_shown_ = false;
            setWindowState(windowState() | Qt::WindowMaximized);
        }
        if (fit_when_framed_ && windowHandle()) windowHandle()->installEventFilter(this);
    }

    // The first exposure comes after the window manager framed the window.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (fit_when_framed_ && watched == windowHandle() && event->type() == QEvent::Expose &&
            windowHandle()->isExposed()) {
            fit_when_framed_ = false;
            windowHandle()->removeEventFilter(this);
            fit_with_frame();
        }
        return QWidget::eventFilter(watched, event);
    }

    // The hub window only hides on close (hide_on_close): its page and state
    // stay loaded for the next open.
    void closeEvent(QCloseEvent* event) override {
        if (!hide_on_close_) return QWidget::closeEvent(event);
        event->ignore();
        hide();
    }

  private:
    static Rect rect_of(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

    void fit_with_frame() {
        QWindow* handle = windowHandle();
        QScreen* screen = handle ? handle->screen() : nullptr;
        if (!screen) return;
        const QMargins m = handle->frameMargins();
        const Rect now = rect_of(geometry());
        const Rect fitted = fit_into(now, rect_of(screen->availableGeometry()),
                                     {m.left(), m.top(), m.right(), m.bottom()});
        if (fitted == now) return;
        setMinimumSize(minimumSize().boundedTo(QSize(fitted.width, fitted.height)));
        setGeometry(fitted.x, fitted.y, fitted.width, fitted.height);
    }

    void renderer_ended(QWebEnginePage::RenderProcessTerminationStatus status, int code) {
        renderer_gone_ = true;
        const bool again = revival_.automatic(Revival::Clock::now());
        if (!name_.empty()) {
            static const char* const kinds[] = {"normally", "abnormally", "crashed", "killed"};
            const int kind = static_cast<int>(status);
            line(name_ + ": page renderer ended (" + (kind >= 0 && kind < 4 ? kinds[kind] : "?") +
                 ", code " + std::to_string(code) + "); " +
                 (again
                      ? "loading the page again"
                      : "not loading it again by itself: it also ended less than " +
                            std::to_string(Revival::kPeriod.count()) + " s after the last reload"));
        }
        if (again) revive();
    }

    QWebEngineView* view_;
    bool hide_on_close_;
    std::string name_;
    std::function<QUrl()> home_;
    Revival revival_;
    bool renderer_gone_ = false;
    bool fit_when_framed_ = false;
    bool maximize_when_shown_ = false;
};

// A web view holding `page`, which it owns.
QWebEngineView* view_of(QWebEnginePage* page) {
    auto* view = new QWebEngineView();
    page->setParent(view);
    view->setPage(page);
    return view;
}

QWidget* make_popup(const url::Url& hub, const QRect& geometry, QSize opener_size,
                    QWebEngineNewWindowRequest& request) {
    auto* page = new HubPage(hub, nullptr);
    auto* window = new WebWindow(view_of(page), false, {}, [page] { return page->home(); });
    window->setWindowTitle(QStringLiteral("Sabrook"));
    QSize size =
        geometry.size().isValid() && !geometry.size().isEmpty() ? geometry.size() : opener_size;
    if (size.isValid() && !size.isEmpty()) window->place_first(size);
    // A popup may close itself (window.close()); the hub window never does.
    QObject::connect(page, &QWebEnginePage::windowCloseRequested, window, &QWidget::close);
    request.openIn(page);
    window->show();
    return window;
}

// The windows by label; a closed settings window drops out by itself.
QHash<QString, QPointer<WebWindow>>& windows() {
    static QHash<QString, QPointer<WebWindow>> all;
    return all;
}

WebWindow* find_window(const QString& label) {
    auto it = windows().find(label);
    return it == windows().end() ? nullptr : it->data();
}

// Qt's Wayland platform activates a window with the token it finds in
// $XDG_ACTIVATION_TOKEN (and then removes it), else with one it asks the
// compositor for. The variable is never left set for the programs the
// program starts.
void activate_with(QWidget* window, const std::string& token) {
    if (!token.empty()) qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(token));
    window->activateWindow();
    qunsetenv("XDG_ACTIVATION_TOKEN");
}

// Asks for the focus with the token offered, if any. A compositor that
// keeps the focus where it is marks the window urgent (sway), or shows it
// (GNOME restores a minimized window with a launcher's token). On X11 the
// token is a startup id, whose launch time the window manager weighs, and
// the window also asks for attention, which ends once it is active.
void activate(QWidget* window) {
    if (!on_wayland()) {
        // A launcher's startup id carries the time of the user's click.
        if (!gui::activate_for_launch(window, take_token())) window->activateWindow();
        QApplication::alert(window);
        return;
    }
    const std::string token = take_token();
    activate_with(window, token);
    if (!token.empty()) return;
    // Without a token Qt asks for one with the user's last input in the
    // program, which a compositor refuses when that was long ago: a token
    // of the program's own then at least asks for attention (see
    // own_activation_token).
    auto socket = gui::wayland_socket();
    if (!socket) return;
    QPointer<QWidget> target(window);
    std::thread([target, socket = *socket] {
        auto own = gui::own_activation_token(socket, 5s);
        if (!own) return;
        on_main([target, own = *own] {
            if (target && target->isVisible() && !target->isActiveWindow())
                activate_with(target, own);
        });
    }).detach();
}

// A minimized window is restored first: with a window manager, show,
// raise and activate leave an iconified window where it is.
void show_and_focus(QWidget* window) {
    if (window->windowState() & Qt::WindowMinimized)
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    activate(window);
}

// Main thread. Shows the existing hub window, moving it to `hub` when its
// page is on another origin, and loading its page again when its renderer
// died and was not replaced.
void show_existing_main(WebWindow* window, const url::Url& hub) {
    auto* page = static_cast<HubPage*>(window->view()->page());
    const QUrl shown = page->url();
    if (!shown.isValid() || !url::same_origin(text_of(shown), hub.href())) {
        // A newly saved hub address moves the window, and its pages keep to
        // the new origin from now on.
        page->set_hub(hub);
        page->load(QUrl(qs(hub.href())));
    } else if (window->renderer_gone()) {
        window->revive();
    }
    show_and_focus(window);
}

void create_main(const url::Url& hub) {
    auto* page = new HubPage(hub, nullptr);
    auto* window =
        new WebWindow(view_of(page), true, "main window", [page] { return page->home(); });
    window->setWindowTitle(QStringLiteral("Sabrook"));
    window->place_first({1280, 860}, {720, 520});
    windows().insert(QStringLiteral("main"), window);
    page->load(QUrl(qs(hub.href())));
    window->show();
}

// Main thread. The one road to the hub window; `then` runs on the main
// thread once it is settled (shown, or the settings window shown instead).
void open_main_then(std::function<void()> then) {
    auto state = app::state();
    if (!state) return;
    const std::string address = state->creds->hub_url();
    auto hub = url::parse(address);
    if (!hub) {
        show_settings();
        if (then) then();
        return;
    }
    if (auto* window = find_window(QStringLiteral("main"))) {
        show_existing_main(window, *hub);
        if (then) then();
        return;
    }
    // The probe waits on the network, so it runs off the main thread; the
    // window is found or created in one step on the main thread afterwards,
    // so overlapping calls never make a second hub window.
    std::thread([state, address, hub = *hub, then = std::move(then)]() mutable {
        http::Request probe;
        probe.url = hub.href();
        probe.timeout = 3s;
        probe.max_body = 0;
        probe.truncate_body = true;
        const bool reachable = state->client->send(probe).has_value();
        on_main([address, hub = std::move(hub), reachable, then = std::move(then)] {
            if (auto* window = find_window(QStringLiteral("main"))) {
                show_existing_main(window, hub);
            } else if (!reachable) {
                line("hub " + address + " is not reachable");
                show_settings();
            } else {
                create_main(hub);
            }
            if (then) then();
        });
    }).detach();
}

}  // namespace

void open_main() {
    on_main([] { open_main_then({}); });
}

void spawn_open_main() {
    open_main();
}

void open_hub_page(std::string reference) {
    on_main([reference = std::move(reference)] {
        auto state = app::state();
        if (!state) return;
        const std::string address = state->creds->hub_url();
        auto resolved = hub::resolve_hub_url(address, reference);
        auto hub = url::parse(address);
        if (!resolved || !hub) return;
        auto target = url::parse(*resolved);
        if (!target || !url::same_origin(*target, *hub)) return;
        open_main_then([target = target->href()] {
            if (auto* window = find_window(QStringLiteral("main")))
                window->view()->page()->load(QUrl(qs(target)));
        });
    });
}

void open_in_browser(std::string link) {
    if (!is_browser_link(link)) return;
    // Not `open`, which is another program on Linux: the desktop's own
    // opener, with the link as its only argument and no shell.
    (void)proc::spawn_detached("xdg-open", {link});
}

void show_settings() {
    on_main([] {
        if (auto* window = find_window(QStringLiteral("settings"))) {
            if (window->renderer_gone()) window->revive();
            show_and_focus(window);
            return;
        }
        const QUrl page_url(QString::fromLatin1(kSettingsPageUrl));
        auto* window = new WebWindow(make_settings_view(), false, "settings window",
                                     [page_url] { return page_url; });
        window->setWindowTitle(qs(l10n::t("settings.title")));
        window->place_first({560, 720});
        windows().insert(QStringLiteral("settings"), window);
        window->view()->page()->load(page_url);
        window->show();
    });
}

void offer_activation_token(std::string token) {
    on_main([token = std::move(token)] {
        if (token.empty()) return;
        offered_token() = {token, std::chrono::steady_clock::now()};
    });
}

void reload_main() {
    on_main([] {
        auto* window = find_window(QStringLiteral("main"));
        if (!window) return;
        // A real reload: a script would run nowhere once the renderer died.
        if (window->renderer_gone())
            window->revive();
        else
            window->view()->page()->triggerAction(QWebEnginePage::Reload);
    });
}

}  // namespace app
