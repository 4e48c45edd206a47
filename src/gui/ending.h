// How the program ends: a SIGTERM (what a logout sends) is a Quit, and the
// upload queue's file is brought up to date before the process goes.
#pragma once

#include <chrono>
#include <memory>

namespace runner {
class Runner;
}

namespace app {

// From now on a SIGTERM ends the event loop with code 0, as the Quit item
// does. Once, on the main thread, after the Qt application exists.
void quit_on_sigterm();

// The longest the end of the program waits for the queue's last write.
inline constexpr std::chrono::seconds kLastWriteLimit{10};

// Writes the upload queue's file when it is behind the queue (a write
// failed, or offsets wait for the next one). A write that fails or does not
// end within kLastWriteLimit is said in one line; the program ends anyway.
void write_queue_before_exit(const std::shared_ptr<runner::Runner>& runner);

}  // namespace app
