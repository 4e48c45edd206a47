// The settings window's page: the embedded settings page on a profile of its
// own, kept in memory only, the one profile that serves the program's page
// files and the one page that gets the command channel.
#pragma once

#include <QWebEnginePage>

namespace app {

// A new page for a new settings window. It only ever shows the embedded
// page (sabrook://localhost) and opens no windows.
QWebEnginePage* make_settings_page();

}  // namespace app
