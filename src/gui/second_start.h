// A second start of the program asks the running one to open its hub window
// (as a click on the dock icon would elsewhere) and ends. They meet on a
// local socket in the per-user runtime folder; the one message is "open".
#pragma once

#include <chrono>
#include <string>

#include "app/folders.h"

namespace app {

// $XDG_RUNTIME_DIR (when absolute) or else the per-user data folder, joined
// with the identifier and ".sock".
std::string second_start_socket(const Dirs& dirs);

// The second start's side: sends "open" and waits at most `wait` for the
// running program's "ok". False when nothing answered (none runs, or it is
// just ending).
bool ask_running_to_open(const std::string& socket_path, std::chrono::milliseconds wait);

// The running program's side, on the main thread once set-up has run: each
// "open" runs open_main and is answered "ok". A failure to listen prints
// one "second start: " line; the program runs on without it.
void listen_for_second_start(const std::string& socket_path);

}  // namespace app
