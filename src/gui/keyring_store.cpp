#include "keyring_store.h"

#include <libintl.h>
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
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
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

// Where the Secret Service keeps our item, asked without any prompt.
enum class ItemLock { Locked, Unlocked, Missing, Unknown };
ItemLock item_lock() {
    [[maybe_unused]] static const QMetaType attributes_type =
        qDBusRegisterMetaType<QMap<QString, QString>>();
    auto call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    QMap<QString, QString> attributes{{QStringLiteral("server"), kKeychainService},
                                      {QStringLiteral("user"), kKeychainAccount}};
    call << QVariant::fromValue(attributes);
    auto reply = QDBusConnection::sessionBus().call(call);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return ItemLock::Unknown;
    if (!qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).isEmpty())
        return ItemLock::Locked;
    if (!qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0)).isEmpty())
        return ItemLock::Unlocked;
    return ItemLock::Missing;
}

// Whether the Secret Service holds our item in a locked collection. A job
// that cannot unlock it (the prompt was dismissed or cannot be shown) reports
// the item as missing, and a delete as done although nothing was deleted.
// Called on the keychain thread.
bool item_is_locked() {
    return item_lock() == ItemLock::Locked;
}

constexpr const char* kLocked = "the system keychain is locked";

void locked(Outcome& o) {
    o.error = QKeychain::AccessDenied;
    o.text = kLocked;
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

// A read's job, and how its password is taken from it once it succeeded.
QKeychain::Job* read_job(QObject* parent) {
    auto* job = new QKeychain::ReadPasswordJob(kKeychainService, parent);
    job->setKey(kKeychainAccount);
    return job;
}
void take_password(QKeychain::Job* j, Outcome& o) {
    o.data = static_cast<QKeychain::ReadPasswordJob*>(j)->binaryData().toStdString();
}

// "2 s", "120 s": whole seconds, rounded up.
std::string seconds_text(std::chrono::milliseconds d) {
    return std::to_string((d.count() + 999) / 1000) + " s";
}

// Whether a failure means that D-Bus stopped waiting for the keychain (its
// own time-out, or the keychain left without replying) rather than that the
// keychain refused: the request may still be carried out. GLib words its
// time-out in the user's language, so it is compared in that language.
bool is_no_answer(const Outcome& o) {
    if (o.error != QKeychain::OtherError) return false;
    static const std::string marks[] = {
        dgettext("glib20", "Timeout was reached"), "Timeout was reached",
        "org.freedesktop.DBus.Error.NoReply",      "org.freedesktop.DBus.Error.Timeout",
        "org.freedesktop.DBus.Error.TimedOut",
    };
    for (const auto& mark : marks)
        if (o.text.find(mark) != std::string::npos) return true;
    return false;
}

// One call's job as the keychain thread sees it. Its state settles, once,
// whether a caller that gives up may still have the job run.
struct Call {
    enum State { Waiting, Started, Finished, GivenUp, Abandoned };
    std::function<QKeychain::Job*(QObject* parent)> make;
    std::function<void(QKeychain::Job*, Outcome&)> on_success;
    std::string what;  // "save", "removal"; empty for a read, which changes nothing
    // A change's aim: what the item holds once it is made (none: no item).
    std::optional<std::string> holds;
    LateChange late;
    // Set for a call nobody waits for: hears the outcome on the keychain
    // thread.
    std::function<void(const Outcome&)> then;
    std::chrono::milliseconds limit;
    std::atomic<int> state{Waiting};
    std::promise<Outcome> done;
};

// Whether a change that ended with `o` was made. With no keychain at all
// there is no token left to remove.
bool made(const Call& call, const Outcome& o) {
    if (o.error == QKeychain::NoError) return true;
    return !call.holds && (o.error == QKeychain::EntryNotFound || o.no_keychain);
}

// What a job whose caller gave up while it ran did after all; `done` none
// when that is unknown.
void report_late(const Call& call, const Outcome& o, std::optional<bool> done) {
    std::string head =
        "keychain: a token " + call.what + " that was given up after " + seconds_text(call.limit);
    if (!done)
        diag::line(head + " may or may not have been done: " + o.text);
    else if (*done)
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

    // Queues the call's job (`make` creates and starts it on the keychain
    // thread) and waits for it to finish, at most its limit; see outcome_of.
    // The call's functions run on the keychain thread and may run after a
    // caller that gave up has returned, so they own what they use.
    Outcome run(std::shared_ptr<Call> call) {
        if (!QCoreApplication::instance())
            return {QKeychain::OtherError, "the keychain needs the application to be running", {}};
        auto result = call->done.get_future();
        enqueue(call);
        const auto limit = call->limit;
        if (result.wait_for(limit) == std::future_status::ready) return result.get();
        // Given up. A job still queued is taken out for good; one under way is
        // left to end and report itself. One that ended meanwhile counts.
        int seen = Call::Waiting;
        if (call->state.compare_exchange_strong(seen, Call::GivenUp))
            return {QKeychain::OtherError,
                    "the system keychain did not answer within " + seconds_text(limit),
                    {}};
        // Counted before the state says so, so that unsettled() never misses it.
        if (!call->what.empty()) ++unsettled_;
        if (seen != Call::Started || !call->state.compare_exchange_strong(seen, Call::Abandoned)) {
            if (!call->what.empty()) --unsettled_;
            return result.get();
        }
        std::string text = "the system keychain did not answer within " + seconds_text(limit);
        if (!call->what.empty())
            text += call->holds ? "; the token may still be saved when it answers"
                                : "; the token may still be removed when it answers";
        return {QKeychain::OtherError, std::move(text), {}};
    }

    // Queues the call's job, whose `then` hears its outcome; nobody waits.
    void submit(std::shared_ptr<Call> call) {
        if (!QCoreApplication::instance()) {
            call->then({QKeychain::OtherError, "the keychain needs the application to be running"});
            return;
        }
        enqueue(call);
    }

    // Hands the call to the keychain thread's queue.
    void enqueue(const std::shared_ptr<Call>& call) {
        {
            std::lock_guard lock(mu_);
            start_once();
        }
        QMetaObject::invokeMethod(
            context_,
            [this, call] {
                queue_.push_back(call);
                pump();
            },
            Qt::QueuedConnection);
    }

    // On the keychain thread, after `delay`: runs `work` once no job runs
    // or waits, so that a look that needs no job never comes between jobs.
    void when_idle(std::chrono::milliseconds delay, std::function<void()> work) {
        QTimer::singleShot(delay, context_, [this, delay, work = std::move(work)]() mutable {
            if (running_ || !queue_.empty()) {
                when_idle(delay, std::move(work));
                return;
            }
            work();
        });
    }

    bool unsettled() const { return unsettled_ > 0; }
    int read_backs() const { return read_backs_; }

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
            start(call->make(context_), [this, call](QKeychain::Job* j) {
                Outcome o = outcome_of(j, call->on_success);
                if (!call->what.empty() && is_no_answer(o)) {
                    read_back(call, o.text);
                    return;
                }
                const bool done = made(*call, o);
                settle(call, std::move(o), done);
            });
        }
    }

    // On the keychain thread: starts `job`, and runs `finished` once it ends
    // (then deletes it).
    void start(QKeychain::Job* job, std::function<void(QKeychain::Job*)> finished) {
        job->setAutoDelete(false);
        job->setInsecureFallback(false);
        QObject::connect(job, &QKeychain::Job::finished, context_,
                         [finished = std::move(finished)](QKeychain::Job* j) {
                             finished(j);
                             j->deleteLater();
                         });
        job->start();
    }

    // On the keychain thread: a change that D-Bus gave up on (`why`) is
    // decided by what the item holds once the keychain answers. Nothing else
    // runs meanwhile, so what is read is the change's own doing.
    void read_back(std::shared_ptr<Call> call, std::string why) {
        ++read_backs_;
        // After QtKeychain is done with the job that ended.
        QMetaObject::invokeMethod(
            context_,
            [this, call, why] {
                start(read_job(context_), [this, call, why](QKeychain::Job* j) {
                    Outcome r = outcome_of(j, take_password);
                    if (is_no_answer(r)) {
                        read_back(call, why);
                        return;
                    }
                    std::optional<std::string> held;
                    if (r.error == QKeychain::NoError)
                        held = r.data;
                    else if (r.error != QKeychain::EntryNotFound && !r.no_keychain) {
                        settle(call,
                               {QKeychain::OtherError,
                                "the system keychain did not answer (" + why +
                                    "), and what it holds could not be read back: " + r.text,
                                {}},
                               std::nullopt, why);
                        return;
                    }
                    const bool done = held == call->holds;
                    Outcome o;
                    if (!done) {
                        o.error = QKeychain::OtherError;
                        o.text = "the system keychain did not answer (" + why +
                                 "), and the token was not " + (call->holds ? "saved" : "removed");
                    }
                    settle(call, std::move(o), done, why);
                });
            },
            Qt::QueuedConnection);
    }

    // On the keychain thread: the call's job is over (`done` none when what
    // it did is unknown; `why` the failure a read-back decided). Its caller
    // gets the outcome, or, if it gave up meanwhile, the line and its
    // LateChange do; then the next call starts.
    void settle(const std::shared_ptr<Call>& call, Outcome o, std::optional<bool> done,
                const std::string& why = {}) {
        int started = Call::Started;
        if (call->state.compare_exchange_strong(started, Call::Finished)) {
            if (!why.empty() && done)
                diag::line("keychain: a token " + call->what + " got no answer (" + why +
                           "); read back, it " + (*done ? "was done" : "was not done"));
            else if (!why.empty())
                diag::line("keychain: a token " + call->what + " got no answer (" + why +
                           "), and what it did is unknown: " + o.text);
        }
        if (call->then) {
            // An exception must not cross Qt's event loop.
            try {
                call->then(o);
            } catch (const std::exception& e) {
                diag::line(std::string("keychain: ") + e.what());
            }
        } else if (!call->what.empty() && started != Call::Started) {
            report_late(*call, o, done);
            if (call->late) {
                // An exception must not cross Qt's event loop.
                try {
                    call->late(done);
                } catch (const std::exception& e) {
                    diag::line(std::string("keychain: ") + e.what());
                }
            }
            // Only now: a change that waited for this one may go ahead.
            --unsettled_;
        }
        call->done.set_value(std::move(o));
        running_ = false;
        // After QtKeychain is done with the job that ended.
        QMetaObject::invokeMethod(
            context_, [this] { pump(); }, Qt::QueuedConnection);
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
    std::atomic<int> unsettled_{0};
    std::atomic<int> read_backs_{0};
};

std::shared_ptr<Call> make_call(std::function<QKeychain::Job*(QObject* parent)> make,
                                std::function<void(QKeychain::Job*, Outcome&)> on_success,
                                std::chrono::milliseconds limit) {
    auto call = std::make_shared<Call>();
    call->make = std::move(make);
    call->on_success = std::move(on_success);
    call->limit = limit;
    return call;
}

// How often a locked keychain is looked at (without a prompt) while the read
// at start waits for it to be unlocked, and how soon a read that got no
// answer is asked again.
constexpr std::chrono::milliseconds kUnlockLook{std::chrono::seconds(3)};
constexpr std::chrono::milliseconds kAskAgain{std::chrono::seconds(1)};

// The read at start. Nobody waits for it: a prompt the user answers late
// ends it late. One that D-Bus gave up on (its own time-out: a stalled
// daemon, or a wallet whose open waits on its password prompt) is asked
// again until the keychain answers; one that found the keychain locked (its
// prompt dismissed, or none could be shown) is asked again once the item is
// unlocked. Runs on the keychain thread.
struct StartReader : std::enable_shared_from_this<StartReader> {
    StartReadSink sink;
    std::chrono::milliseconds limit;
    bool waited = false;

    void ask() {
        auto call = make_call(read_job, take_password, limit);
        call->then = [self = shared_from_this()](const Outcome& o) { self->heard(o); };
        KeychainThread::instance().submit(std::move(call));
    }

    void heard(const Outcome& o) {
        if (o.error == QKeychain::NoError || o.error == QKeychain::EntryNotFound) {
            if (waited)
                diag::line(o.error == QKeychain::NoError
                               ? "keychain: the device token was read after all; Sabrook uses "
                                 "it now"
                               : "keychain: the system keychain answered; it holds no device "
                                 "token");
            sink({true,
                  o.error == QKeychain::NoError ? std::optional(o.data) : std::nullopt,
                  {},
                  false});
            return;
        }
        const bool is_locked = o.error == QKeychain::AccessDenied && o.text == kLocked;
        if (!is_locked && !is_no_answer(o)) {
            diag::line("keychain read failed: " + o.text);
            sink({true, std::nullopt, {}, false});
            return;
        }
        if (!waited)
            diag::line("keychain read failed: " + o.text +
                       (is_locked ? "; the token is read once it is unlocked"
                                  : "; the token is read once it answers"));
        waited = true;
        sink({false, std::nullopt, o.text, is_locked});
        auto self = shared_from_this();
        if (!is_locked) {
            KeychainThread::instance().when_idle(kAskAgain, [self] { self->ask(); });
            return;
        }
        look_for_unlock();
    }

    void look_for_unlock() {
        KeychainThread::instance().when_idle(kUnlockLook, [self = shared_from_this()] {
            auto state = item_lock();
            if (state == ItemLock::Unlocked || state == ItemLock::Missing)
                self->ask();
            else
                self->look_for_unlock();
        });
    }
};

}  // namespace

void KeyringStore::read_at_start(StartReadSink sink) {
    auto reader = std::make_shared<StartReader>();
    reader->sink = std::move(sink);
    reader->limit = limit_;
    reader->ask();
}

std::optional<std::string> KeyringStore::get() {
    auto o = KeychainThread::instance().run(make_call(read_job, take_password, limit_));
    if (o.error == QKeychain::NoError) return o.data;
    if (o.error == QKeychain::EntryNotFound) return std::nullopt;
    diag::line("keychain read failed: " + o.text);
    return std::nullopt;
}

Result<> KeyringStore::set(const std::string& token, LateChange late) {
    auto call = make_call(
        [token](QObject* parent) -> QKeychain::Job* {
            auto* job = new QKeychain::WritePasswordJob(kKeychainService, parent);
            job->setKey(kKeychainAccount);
            job->setTextData(QString::fromStdString(token));
            return job;
        },
        [](QKeychain::Job*, Outcome&) {}, limit_);
    call->what = "save";
    call->holds = token;
    call->late = std::move(late);
    auto o = KeychainThread::instance().run(call);
    if (o.error != QKeychain::NoError) return fail(o.text);
    return {};
}

Result<> KeyringStore::clear(LateChange late) {
    auto call = make_call(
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
    call->what = "removal";
    call->late = std::move(late);
    auto o = KeychainThread::instance().run(call);
    // Where there is no keychain there is no stored token to remove.
    if (o.no_keychain) return {};
    if (o.error != QKeychain::NoError && o.error != QKeychain::EntryNotFound) return fail(o.text);
    return {};
}

bool KeyringStore::unsettled() const {
    return KeychainThread::instance().unsettled();
}

int KeyringStore::read_backs() {
    return KeychainThread::instance().read_backs();
}

}  // namespace settings
