// The settings window's page: the embedded settings page on a profile of its
// own, kept in memory only. That profile is the only one that serves the
// program's page files (sabrook://localhost), and that page the only one
// with the command channel.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>

namespace app {

// Registers the private scheme; must run before the Qt application exists.
void register_page_scheme();

// A new page for a new settings window, owned by the caller. It only ever
// shows the embedded page and opens no windows.
QWebEnginePage* make_settings_page();

// The settings window's web view, holding a new settings page. Its context
// menu is an application's, for text editing only (Undo, Redo, Cut, Copy,
// Paste, Select All): no Back, Forward, Reload, Save or View source.
QWebEngineView* make_settings_view();

// The embedded page's address.
inline constexpr const char* kSettingsPageUrl = "sabrook://localhost/index.html";

// Where the piece of a channel answer that starts at `from` ends: at most
// `piece` UTF-16 units on, and never between the two halves of a surrogate
// pair (the channel would encode each half alone), so a piece of one unit
// that starts a pair takes the whole pair.
qsizetype answer_piece_end(const QString& text, qsizetype from, qsizetype piece);

// The label the settings window is found by; also the caller's label in the
// access check.
inline constexpr const char* kSettingsLabel = "settings";

}  // namespace app
