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

#include "app/markup.h"

namespace app {

namespace {

void failed(const QString& err) {
    std::string out = "notification: " + err.toStdString() + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

// Runs on the application's thread, which owns the watcher.
void send(const std::string& body) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        failed(bus.lastError().message());
        return;
    }
    auto call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                               "/org/freedesktop/Notifications",
                                               "org.freedesktop.Notifications", "Notify");
    // replaces_id 0 asks for a new notification every time; -1 leaves the
    // timeout to the server.
    call << QString("Sabrook") << 0u << QString() << QString("Sabrook")
         << QString::fromStdString(escape_markup(body)) << QStringList() << QVariantMap() << -1;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [](QDBusPendingCallWatcher* w) {
                         QDBusPendingReply<unsigned> reply = *w;
                         if (reply.isError()) failed(reply.error().message());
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
        app, [body = std::move(body)] { send(body); }, Qt::QueuedConnection);
}

}  // namespace app
