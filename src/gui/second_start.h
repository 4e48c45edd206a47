// A second start of the program asks the running one to open its hub window
// (as a click on the dock icon would elsewhere) and ends. They meet on a
// local socket in the per-user runtime folder; the one message is "open".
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

// The second start's side: sends "open" and waits at most `wait` for the
// running program's "ok". False when nothing answered (none runs, or it is
// just ending), or when the socket is served by another user, who is sent
// nothing.
bool ask_running_to_open(const std::string& socket_path, std::chrono::milliseconds wait);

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
// "open" runs `open` and is answered "ok"; a peer of another user is closed
// unheard. A failure to listen prints one
// "second start: " line and gives nothing; the program runs on without it.
// The server belongs to the application object.
QLocalServer* listen_for_second_start(const std::string& socket_path, std::function<void()> open,
                                      DoorLimits limits = {});

}  // namespace app
