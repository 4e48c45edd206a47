#include "keyring_store.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QMetaObject>
#include <QThread>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>

#include "diag.h"

namespace settings {

namespace {

struct Outcome {
    QKeychain::Error error = QKeychain::NoError;
    std::string text;  // the keychain's description of a failure
    std::string data;  // a read's password
    // No keychain to reach: no bus, or nothing on it provides (or can start)
    // the Secret Service. Unlike a locked one, such a keychain holds nothing.
    bool no_keychain = false;
};

// Why the keychain cannot be reached at all, or empty when a Secret Service
// is there (running or startable). Called on the keychain thread.
std::string unreachable_reason() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return "no D-Bus session bus";
    auto* iface = bus.interface();
    if (!iface) return "no D-Bus session bus";
    const QString name = QStringLiteral("org.freedesktop.secrets");
    if (iface->isServiceRegistered(name).value()) return {};
    if (iface->activatableServiceNames().value().contains(name)) return {};
    return "no Secret Service (org.freedesktop.secrets) on the D-Bus session bus";
}

// Whether the Secret Service holds our item in a locked collection. A job
// that cannot unlock it (the prompt was dismissed or cannot be shown) reports
// the item as missing, and a delete as done although nothing was deleted.
// Called on the keychain thread.
bool item_is_locked() {
    [[maybe_unused]] static const QMetaType attributes_type =
        qDBusRegisterMetaType<QMap<QString, QString>>();
    auto call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    QMap<QString, QString> attributes{{QStringLiteral("server"), kKeychainService},
                                      {QStringLiteral("user"), kKeychainAccount}};
    call << QVariant::fromValue(attributes);
    auto reply = QDBusConnection::sessionBus().call(call);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return false;
    auto locked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
    return !locked.isEmpty();
}

void locked(Outcome& o) {
    o.error = QKeychain::AccessDenied;
    o.text = "the system keychain is locked";
}

// What a finished job came to; `on_success` reads a successful job's result.
// Called on the keychain thread.
Outcome outcome_of(QKeychain::Job* j,
                   const std::function<void(QKeychain::Job*, Outcome&)>& on_success) {
    Outcome o;
    o.error = j->error();
    if (o.error == QKeychain::NoError) {
        on_success(j, o);
        return o;
    }
    if (o.error == QKeychain::EntryNotFound && item_is_locked()) {
        locked(o);
        return o;
    }
    o.text = j->errorString().toStdString();
    if (o.error != QKeychain::EntryNotFound) {
        auto why = unreachable_reason();
        if (!why.empty()) {
            o.no_keychain = true;
            o.text = "the system keychain is unavailable, " + why + ": " + o.text;
        }
    }
    return o;
}

// "2 s", "120 s": whole seconds, rounded up.
std::string seconds_text(std::chrono::milliseconds d) {
    return std::to_string((d.count() + 999) / 1000) + " s";
}

// QtKeychain queues its jobs on one executor that lives in the thread that
// first used it and finishes them through that thread's event loop. Running
// every job on one long-lived thread of our own keeps that loop alive no
// matter which thread asks, and needs nothing of the caller's thread.
class KeychainThread {
  public:
    static KeychainThread& instance() {
        // Left alive until the process ends; the thread is stopped when the
        // application object goes away.
        static KeychainThread* t = new KeychainThread;
        return *t;
    }

    // Runs `make` (which creates and starts a job) on the keychain thread and
    // waits for the job to finish, at most `limit`; see outcome_of. Both functions run on the
    // keychain thread and may run after a caller that gave up has returned,
    // so they own what they use.
    Outcome run(std::function<QKeychain::Job*(QObject* parent)> make,
                std::function<void(QKeychain::Job*, Outcome&)> on_success,
                std::chrono::milliseconds limit) {
        if (!QCoreApplication::instance())
            return {QKeychain::OtherError, "the keychain needs the application to be running", {}};
        std::lock_guard lock(mu_);
        start_once();
        auto done = std::make_shared<std::promise<Outcome>>();
        auto result = done->get_future();
        QMetaObject::invokeMethod(
            context_,
            [context = context_, done, make = std::move(make), on_success = std::move(on_success)] {
                QKeychain::Job* job = make(context);
                job->setAutoDelete(false);
                job->setInsecureFallback(false);
                QObject::connect(job, &QKeychain::Job::finished, context,
                                 [done, on_success](QKeychain::Job* j) {
                                     done->set_value(outcome_of(j, on_success));
                                     j->deleteLater();
                                 });
                job->start();
            },
            Qt::QueuedConnection);
        if (result.wait_for(limit) != std::future_status::ready)
            return {QKeychain::OtherError,
                    "the system keychain did not answer within " + seconds_text(limit),
                    {}};
        return result.get();
    }

  private:
    void start_once() {
        if (thread_) return;
        thread_ = new QThread;
        thread_->setObjectName("keychain");
        context_ = new QObject;
        context_->moveToThread(thread_);
        thread_->start();
        qAddPostRoutine([] {
            auto& self = instance();
            if (self.thread_) {
                self.thread_->quit();
                self.thread_->wait();
            }
        });
    }

    std::mutex mu_;  // one job at a time, as the executor expects
    QThread* thread_ = nullptr;
    QObject* context_ = nullptr;
};

}  // namespace

std::optional<std::string> KeyringStore::get() {
    auto o = KeychainThread::instance().run(
        [](QObject* parent) -> QKeychain::Job* {
            auto* job = new QKeychain::ReadPasswordJob(kKeychainService, parent);
            job->setKey(kKeychainAccount);
            return job;
        },
        [](QKeychain::Job* j, Outcome& o) {
            o.data = static_cast<QKeychain::ReadPasswordJob*>(j)->binaryData().toStdString();
        },
        limit_);
    if (o.error == QKeychain::NoError) return o.data;
    if (o.error == QKeychain::EntryNotFound) return std::nullopt;
    diag::line("keychain read failed: " + o.text);
    return std::nullopt;
}

Result<> KeyringStore::set(const std::string& token) {
    auto o = KeychainThread::instance().run(
        [token](QObject* parent) -> QKeychain::Job* {
            auto* job = new QKeychain::WritePasswordJob(kKeychainService, parent);
            job->setKey(kKeychainAccount);
            job->setTextData(QString::fromStdString(token));
            return job;
        },
        [](QKeychain::Job*, Outcome&) {}, limit_);
    if (o.error != QKeychain::NoError) return fail(o.text);
    return {};
}

Result<> KeyringStore::clear() {
    auto o = KeychainThread::instance().run(
        [](QObject* parent) -> QKeychain::Job* {
            auto* job = new QKeychain::DeletePasswordJob(kKeychainService, parent);
            job->setKey(kKeychainAccount);
            return job;
        },
        [](QKeychain::Job*, Outcome& o) {
            // A delete that could not unlock the item succeeds all the same.
            if (item_is_locked()) locked(o);
        },
        limit_);
    // Where there is no keychain there is no stored token to remove.
    if (o.no_keychain) return {};
    if (o.error != QKeychain::NoError && o.error != QKeychain::EntryNotFound) return fail(o.text);
    return {};
}

}  // namespace settings
