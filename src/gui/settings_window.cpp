#include "gui/settings_window.h"

#include <QBuffer>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFile>
#include <QMenu>
#include <QPointer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <memory>
#include <string>
#include <utility>

#include "app/acl.h"
#include "app/assets.h"
#include "app/commands.h"
#include "app/navigation.h"
#include "gui/shell.h"

namespace app {

namespace {

constexpr char kScheme[] = "sabrook";

// Serves the page files from memory. Chromium asks with the whole URL; the
// answer decides by the parsed address, and types what it actually serves.
class PageScheme : public QWebEngineUrlSchemeHandler {
  public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        if (job->requestMethod() != "GET") {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        auto response =
            assets::answer(job->requestUrl().toString(QUrl::FullyEncoded).toStdString());
        if (response.status != 200) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        auto* body = new QBuffer(job);
        body->setData(QByteArray::fromStdString(response.body));
        job->reply(QByteArray::fromStdString(response.media_type), body);
    }
};

// Off the record: the settings page keeps nothing on disk. Made once and kept
// for the life of the process (pages must never outlive their profile).
QWebEngineProfile* settings_profile() {
    static QWebEngineProfile* profile = [] {
        auto* p = new QWebEngineProfile();
        p->installUrlSchemeHandler(kScheme, new PageScheme(p));
        return p;
    }();
    return profile;
}

// The page's side of the channel: qwebchannel.js, then a shim that gives the
// page its one global, invoke(name, args) -> Promise. Arguments cross as
// JSON text so their types survive; calls made before the channel is up
// wait for it.
QString page_script() {
    QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    channel.open(QIODevice::ReadOnly);
    return QString::fromUtf8(channel.readAll()) + QStringLiteral(R"JS(
(function () {
  'use strict';
  const pending = new Map();
  let next = 1;
  // This document's own mark, sent with each call and given back with its
  // answer: a reload starts the ids at 1 again, and an answer to a call of
  // the old document must not settle a call of this one.
  const epoch = Array.from(crypto.getRandomValues(new Uint32Array(4)), function (n) {
    return n.toString(16).padStart(8, '0');
  }).join('');
  const ready = new Promise(function (resolve) {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      const bridge = channel.objects.sabrook;
      // A long answer comes in pieces, each but the last with more set.
      bridge.answered.connect(function (from, id, ok, piece, more) {
        if (from !== epoch) return;
        const call = pending.get(id);
        if (!call) return;
        call.pieces.push(piece);
        if (more) return;
        pending.delete(id);
        const text = call.pieces.join('');
        if (!ok) { call.reject(text); return; }
        try { call.resolve(JSON.parse(text)); } catch (e) { call.reject(String(e)); }
      });
      resolve(bridge);
    });
  });
  function invoke(name, args) {
    const text = JSON.stringify(args === undefined ? {} : args);
    return ready.then(function (bridge) {
      return new Promise(function (resolve, reject) {
        const id = next++;
        pending.set(id, { resolve: resolve, reject: reject, pieces: [] });
        bridge.call(epoch, id, String(name), text);
      });
    });
  }
  Object.defineProperty(window, 'invoke', { value: invoke, writable: false, configurable: false });
})();
)JS");
}

}  // namespace

// UTF-16 units per piece of an answer: the channel encodes and hands over
// one in about half a millisecond, where its cost for one whole 1.7 MB
// answer grew to some 50 ms.
constexpr qsizetype kAnswerPiece = 128 * 1024;

qsizetype answer_piece_end(const QString& text, qsizetype from, qsizetype piece) {
    qsizetype end = std::min(text.size(), from + std::max<qsizetype>(piece, 1));
    if (end < text.size() && text.at(end - 1).isHighSurrogate() && text.at(end).isLowSurrogate())
        end += end - 1 > from ? -1 : 1;
    return end;
}

// The object the page's channel talks to. Every call is checked against the
// access rules with this window's label and the page's current address,
// then handed to handle_command; answers that come from other threads are
// posted back here, and dropped if the page went away meanwhile.
class PageChannel : public QObject {
    Q_OBJECT
  public:
    explicit PageChannel(QWebEnginePage* page) : QObject(page), page_(page) {}

    // `epoch` marks the calling document; its answer carries it back.
    Q_INVOKABLE void call(const QString& epoch, int id, const QString& name, const QString& args) {
        const std::string command = name.toStdString();
        const std::string page_url = page_->url().toString(QUrl::FullyEncoded).toStdString();
        if (auto refusal = acl::check(kSettingsLabel, page_url, command)) {
            emit answered(epoch, id, false, QString::fromStdString(*refusal), false);
            return;
        }
        QPointer<PageChannel> self(this);
        auto answer = [self, epoch, id](Result<std::string> result) {
            const bool ok = result.has_value();
            QString text = QString::fromStdString(ok ? *result : result.error());
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, epoch, id, ok, text] {
                    if (self) self->send(epoch, id, ok, text, 0);
                },
                Qt::QueuedConnection);
        };
        if (!handle_command(app::state(), CommandCall{command, args.toStdString(), answer}))
            emit answered(epoch, id, false, QStringLiteral("Command %1 not found").arg(name),
                          false);
    }

  signals:
    // One answer, or one piece of it, to call `id` of the document marked
    // `epoch`: `more` is set on every piece but the last.
    void answered(const QString& epoch, int id, bool ok, const QString& piece, bool more);

  private:
    // Emits the answer from `from` on, one piece per turn of the event loop:
    // the channel encodes what is emitted as JSON on this (the main) thread,
    // and a 1.7 MB list emitted whole held it for about 50 ms.
    void send(const QString& epoch, int id, bool ok, const QString& text, qsizetype from) {
        const qsizetype end = answer_piece_end(text, from, kAnswerPiece);
        const bool more = end < text.size();
        emit answered(epoch, id, ok, from == 0 && !more ? text : text.sliced(from, end - from),
                      more);
        if (more)
            QMetaObject::invokeMethod(
                this, [this, epoch, id, ok, text, end] { send(epoch, id, ok, text, end); },
                Qt::QueuedConnection);
    }

    QWebEnginePage* page_;
};

namespace {

class SettingsPage : public QWebEnginePage {
  public:
    SettingsPage() : QWebEnginePage(settings_profile()) {
        auto* channel = new QWebChannel(this);
        channel->registerObject(QStringLiteral("sabrook"), new PageChannel(this));
        setWebChannel(channel);
        QWebEngineScript script;
        script.setName(QStringLiteral("sabrook-invoke"));
        script.setSourceCode(page_script());
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        scripts().insert(script);
    }

  protected:
    // Locked to the embedded page: anything else is refused without a word.
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        return is_settings_page_url(url.toString(QUrl::FullyEncoded).toStdString());
    }
    // No window is ever opened from the settings page.
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

// The page's own actions for editing text, in menu order; NoWebAction
// stands for a separator.
constexpr QWebEnginePage::WebAction kEditing[] = {
    QWebEnginePage::Undo,        QWebEnginePage::Redo,      QWebEnginePage::NoWebAction,
    QWebEnginePage::Cut,         QWebEnginePage::Copy,      QWebEnginePage::Paste,
    QWebEnginePage::NoWebAction, QWebEnginePage::SelectAll,
};

// The settings page is part of the application, not a browser tab: its
// context menu edits text and does nothing else.
class SettingsView : public QWebEngineView {
  public:
    SettingsView() {
        setPage(new SettingsPage());
        page()->setParent(this);
    }

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override {
        auto* menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        for (auto action : kEditing) {
            if (action == QWebEnginePage::NoWebAction)
                menu->addSeparator();
            else
                menu->addAction(page()->action(action));
        }
        menu->popup(event->globalPos());
    }
};

}  // namespace

void register_page_scheme() {
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure, so the page is a secure context; local, so no web page can load
    // or link to it.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QWebEnginePage* make_settings_page() {
    return new SettingsPage();
}

QWebEngineView* make_settings_view() {
    return new SettingsView();
}

}  // namespace app

#include "settings_window.moc"
