// The program's two windows: the hub window ("main"), which shows the hub's
// own web app and keeps to the hub's origin, and the settings window
// ("settings"), which shows the embedded settings page. The windows are
// found by label, never held by callers; at most one of each exists.
//
// Every call may be made from any thread: the work is posted to the main
// thread, where all window operations happen. None of them reports an error
// to its caller; failures are handled (and where needed printed) inside.
#pragma once

#include <string>

namespace app {

// Shows the hub window, creating it when it is missing. An unparsable hub
// address shows the settings window instead; with no window yet, the hub is
// first probed with a GET (3 s), and no answer prints
// "hub {url} is not reachable" and shows the settings window. An existing
// window on another origin is navigated to the hub address; it is then shown
// and focused.
void open_main();

// Starts open_main and returns at once.
void spawn_open_main();

// Shows a page of the hub (a path, or a URL on the hub's origin) in the hub
// window, after open_main; a reference that leaves the hub's origin is
// dropped without a message.
void open_hub_page(std::string reference);

// Hands an http, https or mailto link to the desktop (`xdg-open`, started
// detached with the link as its only argument); any other text is dropped.
void open_in_browser(std::string url);

// Shows and focuses the settings window, creating it when it is missing.
void show_settings();

// Keeps `token`, an activation token from a launcher (a second start) or a
// status-bar host, for the next existing window that is shown and focused,
// for at most 30 s; an empty one leaves nothing kept. On Wayland a window
// takes the focus only with such a token; without one it asks for
// attention where the platform can.
void offer_activation_token(std::string token);

// Reloads the hub window's page when the hub window exists (a real load
// when its renderer died); otherwise nothing. The settings page is never
// reloaded by it.
void reload_main();

}  // namespace app
