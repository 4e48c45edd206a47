// The presence heartbeat: while a device token is stored and the user is
// active, tell the hub about once a minute that they are at their desk.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "hub.h"
#include "runtime.h"

namespace presence {

// Time since the user's last input event; none when it cannot be told
// (then nothing is ever sent).
class IdleSource {
  public:
    virtual ~IdleSource() = default;
    virtual std::optional<std::chrono::nanoseconds> idle() = 0;
};

// Seconds as a platform reports them: negative, infinite or NaN gives none;
// the fraction is kept to the nanosecond; a value too large to hold gives the
// largest duration (never active).
std::optional<std::chrono::nanoseconds> idle_from_seconds(double seconds);

// The user counts as present while idle below this.
inline constexpr std::chrono::seconds kActiveBelow{300};
// At most one send in this span.
inline constexpr std::chrono::seconds kMinSpacing{60};

// The request body, {"source":"desktop"}.
hub::json body();

// The monotonic clock and the tick's sleep; tests drive a fake.
using Clock = rt::LoopClock;

// The steady clock and rt::sleep_for.
inline Clock& system_clock() {
    return rt::steady_clock();
}

// Runs until `stop` is requested: each cycle reads the token, then the idle
// time, sends when active and due, and sleeps one tick, cut short when the
// token changes. Failures are reported on stderr after "presence: " and
// never end the task.
void run(hub::Hub hub, std::chrono::milliseconds tick, std::shared_ptr<IdleSource> idle,
         std::stop_token stop, Clock& clock = system_clock());

}  // namespace presence
