// The user's idle time on Linux from the X11 screen-saver extension. Without
// an X display (Wayland only, or headless) the idle time is unknown, so no
// presence is sent.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "presence.h"

namespace gui {

class SystemIdle : public presence::IdleSource {
  public:
    SystemIdle() = default;
    ~SystemIdle() override;
    SystemIdle(const SystemIdle&) = delete;
    SystemIdle& operator=(const SystemIdle&) = delete;

    std::optional<std::chrono::nanoseconds> idle() override;

  private:
    std::mutex mu_;
    // The display connection, opened on first use on the asking thread
    // (Xlib's own, not Qt's); void to keep the X headers out of this one.
    void* display_ = nullptr;
};

}  // namespace gui
