// Desktop notifications: one D-Bus Notify call to the session's
// org.freedesktop.Notifications server per call, titled "Sabrook", with the
// program's desktop entry as a hint. The server's capabilities are asked
// once: only a server that reads bodies as markup gets them escaped.
#pragma once

#include <string>

namespace app {

// Shows `body` (already rendered from the catalog) as a new notification;
// nothing is merged or replaced. Callable from any thread; returns at once.
// A failure costs one "notification: " line on stderr and nothing else.
// Needs the QApplication to exist; the call itself runs on its thread.
void notify(std::string body);

}  // namespace app
