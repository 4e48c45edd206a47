#include "keyring_store.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMetaObject>
#include <QThread>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>

namespace settings {

namespace {

struct Outcome {
    QKeychain::Error error = QKeychain::NoError;
    std::string text;  // the keychain's description of a failure
    std::string data;  // a read's password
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
    // waits for the job to finish.
    Outcome run(std::function<QKeychain::Job*(QObject* parent)> make,
                std::function<void(QKeychain::Job*, Outcome&)> read_result) {
        if (!QCoreApplication::instance())
            return {QKeychain::OtherError, "the keychain needs the application to be running", {}};
        std::lock_guard lock(mu_);
        start_once();
        std::promise<Outcome> done;
        auto result = done.get_future();
        QMetaObject::invokeMethod(
            context_,
            [this, &done, &make, &read_result] {
                QKeychain::Job* job = make(context_);
                job->setAutoDelete(false);
                job->setInsecureFallback(false);
                QObject::connect(job, &QKeychain::Job::finished, context_,
                                 [&done, &read_result](QKeychain::Job* j) {
                                     Outcome o;
                                     o.error = j->error();
                                     if (o.error != QKeychain::NoError) {
                                         o.text = j->errorString().toStdString();
                                         if (o.error != QKeychain::EntryNotFound) {
                                             auto why = unreachable_reason();
                                             if (!why.empty())
                                                 o.text = "the system keychain is unavailable, " +
                                                          why + ": " + o.text;
                                         }
                                     } else
                                         read_result(j, o);
                                     j->deleteLater();
                                     done.set_value(std::move(o));
                                 });
                job->start();
            },
            Qt::QueuedConnection);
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
        });
    if (o.error == QKeychain::NoError) return o.data;
    if (o.error == QKeychain::EntryNotFound) return std::nullopt;
    std::string line = "keychain read failed: " + o.text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return std::nullopt;
}

Result<> KeyringStore::set(const std::string& token) {
    auto o = KeychainThread::instance().run(
        [&token](QObject* parent) -> QKeychain::Job* {
            auto* job = new QKeychain::WritePasswordJob(kKeychainService, parent);
            job->setKey(kKeychainAccount);
            job->setTextData(QString::fromStdString(token));
            return job;
        },
        [](QKeychain::Job*, Outcome&) {});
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
        [](QKeychain::Job*, Outcome&) {});
    if (o.error != QKeychain::NoError && o.error != QKeychain::EntryNotFound) return fail(o.text);
    return {};
}

}  // namespace settings
