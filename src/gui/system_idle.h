// The user's idle time on Linux from the X11 screen-saver extension. Without
// an X display that lets us in (Wayland only, headless, or a DISPLAY that
// refuses us) the idle time is unknown, so no presence is sent.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "presence.h"

namespace gui {

// How long after a display that did not open it is tried again, at first;
// each further failure doubles the wait, up to kIdleRetryMax.
inline constexpr std::chrono::milliseconds kIdleRetryFirst{30'000};
inline constexpr std::chrono::milliseconds kIdleRetryMax{600'000};

class SystemIdle : public presence::IdleSource {
  public:
    explicit SystemIdle(std::chrono::milliseconds first_retry = kIdleRetryFirst);
    ~SystemIdle() override;
    SystemIdle(const SystemIdle&) = delete;
    SystemIdle& operator=(const SystemIdle&) = delete;

    // Opens the display on first use, quietly; one line on standard error,
    // once, when a display is named but gives no idle time.
    std::optional<std::chrono::nanoseconds> idle() override;

  private:
    std::mutex mu_;
    // The display connection (Xlib's own, not Qt's); void to keep the X
    // headers out of this one.
    void* display_ = nullptr;
    const std::chrono::milliseconds first_retry_;
    std::chrono::milliseconds retry_;
    std::optional<std::chrono::steady_clock::time_point> next_try_;
    bool told_ = false;
};

}  // namespace gui
