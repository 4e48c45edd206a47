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
#include <atomic>
#include <cstdio>
#include <deque>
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

// One call's job as the keychain thread sees it. Its state settles, once,
// whether a caller that gives up may still have the job run.
struct Call {
    enum State { Waiting, Started, Finished, GivenUp, Abandoned };
    std::function<QKeychain::Job*(QObject* parent)> make;
    std::function<void(QKeychain::Job*, Outcome&)> on_success;
    std::string what;  // "save", "removal"; empty for a read, which changes nothing
    std::chrono::milliseconds limit;
    std::atomic<int> state{Waiting};
    std::promise<Outcome> done;
};

// What a job whose caller gave up while it ran did after all.
void report_late(const Call& call, const Outcome& o) {
    if (call.what.empty()) return;
    std::string head =
        "keychain: a token " + call.what + " that was given up after " + seconds_text(call.limit);
    if (o.error == QKeychain::NoError || o.error == QKeychain::EntryNotFound)
        diag::line(head + " was done after all");
    else
        diag::line(head + " failed after all: " + o.text);
}

// QtKeychain queues its jobs on one executor that lives in the thread that
// first used it and finishes them through that thread's event loop. Running
// every job on one long-lived thread of our own keeps that loop alive no
// matter which thread asks, and needs nothing of the caller's thread. The
// calls wait in a queue of our own, handed to QtKeychain one at a time, so a
// call that is given up can be taken out before its job starts.
class KeychainThread {
  public:
    static KeychainThread& instance() {
        // Left alive until the process ends; the thread is stopped when the
        // application object goes away.
        static KeychainThread* t = new KeychainThread;
        return *t;
    }

    // Queues a job that `make` creates and starts on the keychain thread and
    // waits for it to finish, at most `limit`; see outcome_of. Both functions
    // run on the keychain thread and may run after a caller that gave up has
    // returned, so they own what they use. `what` names a save or removal,
    // for the line that reports one finished after its caller gave up.
    Outcome run(std::function<QKeychain::Job*(QObject* parent)> make,
                std::function<void(QKeychain::Job*, Outcome&)> on_success, std::string what,
                std::chrono::milliseconds limit) {
        if (!QCoreApplication::instance())
            return {QKeychain::OtherError, "the keychain needs the application to be running", {}};
        {
            std::lock_guard lock(mu_);
            start_once();
        }
        auto call = std::make_shared<Call>();
        call->make = std::move(make);
        call->on_success = std::move(on_success);
        call->what = std::move(what);
        call->limit = limit;
        auto result = call->done.get_future();
        QMetaObject::invokeMethod(
            context_,
            [this, call] {
                queue_.push_back(call);
                pump();
            },
            Qt::QueuedConnection);
        if (result.wait_for(limit) == std::future_status::ready) return result.get();
        // Given up. A job still queued is taken out for good; one under way is
        // left to end and report itself. One that ended meanwhile counts.
        int seen = Call::Waiting;
        if (!call->state.compare_exchange_strong(seen, Call::GivenUp) &&
            (seen != Call::Started || !call->state.compare_exchange_strong(seen, Call::Abandoned)))
            return result.get();
        return {QKeychain::OtherError,
                "the system keychain did not answer within " + seconds_text(limit),
                {}};
    }

  private:
    // On the keychain thread: starts the next call still wanted, unless a job
    // runs.
    void pump() {
        while (!running_ && !queue_.empty()) {
            auto call = std::move(queue_.front());
            queue_.pop_front();
            int waiting = Call::Waiting;
            if (!call->state.compare_exchange_strong(waiting, Call::Started)) continue;
            running_ = true;
            QKeychain::Job* job = call->make(context_);
            job->setAutoDelete(false);
            job->setInsecureFallback(false);
            QObject::connect(job, &QKeychain::Job::finished, context_,
                             [this, call](QKeychain::Job* j) {
                                 Outcome o = outcome_of(j, call->on_success);
                                 int started = Call::Started;
                                 if (!call->state.compare_exchange_strong(started, Call::Finished))
                                     report_late(*call, o);
                                 call->done.set_value(std::move(o));
                                 j->deleteLater();
                                 running_ = false;
                                 // After QtKeychain is done with this one.
                                 QMetaObject::invokeMethod(
                                     context_, [this] { pump(); }, Qt::QueuedConnection);
                             });
            job->start();
        }
    }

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

    std::mutex mu_;  // guards the start of the thread
    QThread* thread_ = nullptr;
    QObject* context_ = nullptr;
    // The keychain thread's own: calls not yet started, and whether a job runs.
    std::deque<std::shared_ptr<Call>> queue_;
    bool running_ = false;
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
        "", limit_);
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
        [](QKeychain::Job*, Outcome&) {}, "save", limit_);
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
        "removal", limit_);
    // Where there is no keychain there is no stored token to remove.
    if (o.no_keychain) return {};
    if (o.error != QKeychain::NoError && o.error != QKeychain::EntryNotFound) return fail(o.text);
    return {};
}

}  // namespace settings
