// A second start of the program asks the running one to open its hub window
// (as a click on the dock icon would elsewhere) and ends. They meet on a
// local socket in the per-user runtime folder; the message is "open", and
// with it, in the same write, the launcher's activation token when there is
// one ("token " and the token), so the window may take the focus.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "app/folders.h"

class QLocalServer;

namespace app {

// $XDG_RUNTIME_DIR joined with the identifier and ".sock", when that folder
// is an absolute path to a real folder of this user that no one else may
// write to; otherwise the folder "run" in the per-user data folder, made
// private (0700) first. In a folder others can write to, another user's
// socket could stand at the door's place.
std::string second_start_socket(const Dirs& dirs);

// The second start's side: sends "open" (with `token` when not empty) and
// waits at most `wait` for the running program's "ok". False when nothing
// answered (none runs, or it is just ending), or when the socket is served
// by another user, who is sent nothing.
bool ask_running_to_open(const std::string& socket_path, std::chrono::milliseconds wait,
                         const std::string& token = {});

// The activation token a launcher gave this start: $XDG_ACTIVATION_TOKEN
// (Wayland), else $DESKTOP_STARTUP_ID (X11); empty when neither is set or
// the text could not be a token (see activation_token_ok).
std::string launch_activation_token();

// Whether `token` may travel as a token: 1 to 255 printable ASCII characters
// without blanks.
bool activation_token_ok(const std::string& token);

// How long a peer may take to send its message, and how many peers are held
// at once. Any process of the user can connect; one that sends nothing must
// not keep a descriptor for ever, nor many of them run the program out of
// descriptors.
struct DoorLimits {
    std::chrono::milliseconds peer_deadline{std::chrono::seconds(5)};
    // When this many are held, the oldest is closed to make room.
    std::size_t max_peers = 8;
};

// The running program's side, on the main thread once set-up has run: each
// "open" runs `open` with the token that came with it (empty when none did)
// and is answered "ok"; a peer of another user is closed unheard. A failure
// to listen prints one "second start: " line and gives nothing; the program
// runs on without it. The server belongs to the application object.
QLocalServer* listen_for_second_start(const std::string& socket_path,
                                      std::function<void(const std::string& token)> open,
                                      DoorLimits limits = {});

}  // namespace app
