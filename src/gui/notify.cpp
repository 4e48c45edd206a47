#include "gui/notify.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>
#include <optional>
#include <vector>

#include "app/markup.h"
#include "config.h"
#include "diag.h"

namespace app {

namespace {

void failed(const QString& err) {
    diag::line("notification: " + err.toStdString());
}

// Whether the server reads bodies as markup: asked once, then kept. Only
// the application's thread touches these.
std::optional<bool> g_markup;
bool g_asking = false;
std::vector<std::string> g_waiting;

void send_now(const std::string& body, bool markup) {
    auto bus = QDBusConnection::sessionBus();
    auto call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                               "/org/freedesktop/Notifications",
                                               "org.freedesktop.Notifications", "Notify");
    // The desktop entry lets the desktop group the notifications under the
    // program.
    QVariantMap hints{{"desktop-entry", QString::fromUtf8(config::kIdentifier.data(),
                                                          qsizetype(config::kIdentifier.size()))}};
    // replaces_id 0 asks for a new notification every time; -1 leaves the
    // timeout to the server. A server without markup shows the body as it
    // is, so only a markup server gets it escaped.
    call << QString("Sabrook") << 0u << QString() << QString("Sabrook")
         << QString::fromStdString(markup ? escape_markup(body) : body) << QStringList() << hints
         << -1;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [](QDBusPendingCallWatcher* w) {
                         QDBusPendingReply<unsigned> reply = *w;
                         if (reply.isError()) failed(reply.error().message());
                         w->deleteLater();
                     });
}

// Runs on the application's thread, which owns the watchers.
void send(std::string body) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        failed(bus.lastError().message());
        return;
    }
    if (g_markup) {
        send_now(body, *g_markup);
        return;
    }
    g_waiting.push_back(std::move(body));
    if (g_asking) return;
    g_asking = true;
    auto call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                               "/org/freedesktop/Notifications",
                                               "org.freedesktop.Notifications", "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [](QDBusPendingCallWatcher* w) {
                         QDBusPendingReply<QStringList> reply = *w;
                         // No answer: not kept, so the next notification asks
                         // again; until then bodies are escaped, so no text
                         // is ever read as markup.
                         if (!reply.isError()) g_markup = reply.value().contains("body-markup");
                         g_asking = false;
                         auto waiting = std::move(g_waiting);
                         g_waiting.clear();
                         for (const auto& body : waiting) send_now(body, g_markup.value_or(true));
                         w->deleteLater();
                     });
}

}  // namespace

void notify(std::string body) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) {
        failed("no application to show it");
        return;
    }
    QMetaObject::invokeMethod(
        app, [body = std::move(body)]() mutable { send(std::move(body)); }, Qt::QueuedConnection);
}

}  // namespace app
