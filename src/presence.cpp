#include "presence.h"

#include <cmath>
#include <limits>

#include "diag.h"

namespace presence {

std::optional<std::chrono::nanoseconds> idle_from_seconds(double seconds) {
    if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0) return std::nullopt;
    double nanos = seconds * 1e9;
    // Beyond what a duration holds: far past any threshold, never active.
    if (nanos >= double(std::numeric_limits<std::chrono::nanoseconds::rep>::max()))
        return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(std::llround(nanos));
}

hub::json body() {
    return hub::json{{"source", "desktop"}};
}

void run(hub::Hub hub, std::chrono::milliseconds tick, std::shared_ptr<IdleSource> idle,
         std::stop_token stop, Clock& clock) {
    // When the last send went, if one did (no optional: g++ 12 then warns
    // of a read before it is set).
    bool sent = false;
    rt::Clock::time_point last_sent{};
    const auto& changes = hub.creds()->token_changes();
    while (!stop.stop_requested()) {
        const auto seen = changes.count();
        if (hub.creds()->token()) {
            auto now = clock.now();
            auto idle_for = idle ? idle->idle() : std::nullopt;
            bool active = idle_for && *idle_for < kActiveBelow;
            // A clock that went backwards counts as no time passed.
            bool due = !sent || (now > last_sent && now - last_sent >= kMinSpacing);
            if (active && due) {
                sent = true;
                last_sent = now;
                if (auto r = hub.post_json("presence", body()); !r) {
                    diag::line("presence: " + r.error().text());
                    sent = false;
                }
            }
        }
        // A token that comes meanwhile counts at once.
        if (!clock.sleep_or_change(stop, tick, changes, seen)) break;
    }
}

}  // namespace presence
