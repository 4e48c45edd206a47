#include "gui/settings_window.h"

#include <QWebEngineProfile>

#include "app/navigation.h"

namespace app {

namespace {

// Off the record: the settings page keeps nothing on disk, and its profile is
// the only one that knows the program's private scheme. Made once and kept
// for the life of the process (pages must never outlive their profile).
QWebEngineProfile* settings_profile() {
    static QWebEngineProfile* profile = new QWebEngineProfile();
    return profile;
}

class SettingsPage : public QWebEnginePage {
  public:
    SettingsPage() : QWebEnginePage(settings_profile()) {}

  protected:
    // Locked to the embedded page: anything else is refused without a word.
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        return is_settings_page_url(url.toString(QUrl::FullyEncoded).toStdString());
    }
    // No window is ever opened from the settings page.
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

}  // namespace

QWebEnginePage* make_settings_page() {
    return new SettingsPage();
}

}  // namespace app
