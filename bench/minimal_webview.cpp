// The yardstick for windows_bench: the least a QtWebEngine program needs to
// show the settings page. One window, one off-the-record profile, the page
// files read from ui/ as they are, and a page-side stand-in for the command
// call that answers get_catalog and get_settings at once and every other
// command with an empty list, so the page renders the same way.
//   minimal_webview UI_FOLDER CATALOG_JSON
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace {

QString folder;

class Files : public QWebEngineUrlSchemeHandler {
  public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        QString name = job->requestUrl().path();
        if (name.isEmpty() || name == "/") name = "/index.html";
        QFile file(folder + name);
        if (!file.open(QIODevice::ReadOnly)) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        auto* body = new QBuffer(job);
        body->setData(file.readAll());
        QByteArray type = name.endsWith(".css")  ? "text/css"
                          : name.endsWith(".js") ? "text/javascript"
                                                 : "text/html";
        job->reply(type, body);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    folder = QString::fromLocal8Bit(argv[1]);
    QFile catalog(QString::fromLocal8Bit(argv[2]));
    if (!catalog.open(QIODevice::ReadOnly)) return 2;
    const QString messages = QString::fromUtf8(catalog.readAll());

    QWebEngineUrlScheme scheme("sabrook");
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(scheme);

    QApplication app(argc, argv);
    auto* profile = new QWebEngineProfile();
    profile->installUrlSchemeHandler("sabrook", new Files(profile));
    auto* page = new QWebEnginePage(profile);
    QWebEngineScript script;
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setSourceCode(QStringLiteral(R"JS(
(function () {
  const messages = %1;
  const answers = {
    get_catalog: { locale: 'en', messages: messages },
    get_settings: { has_token: false, hub_url: 'https://hub.example' },
    relay_status: { enabled: false, guid: null, line: '', selftest: null, supported: false },
    plugins_status: { auto_update: false, error: null, items: [] },
  };
  window.invoke = function (name) {
    return Promise.resolve(name in answers ? answers[name] : []);
  };
})();
)JS")
                             .arg(messages));
    page->scripts().insert(script);
    QWebEngineView view;
    view.setPage(page);
    view.resize(560, 720);
    view.load(QUrl("sabrook://localhost/index.html"));
    view.show();
    return app.exec();
}
