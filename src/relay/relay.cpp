/*
 * Renders the relay's status record as one line and guards it with a mutex, so readers get a whole
 * copy or a finished line.
 */
#include "relay/relay.h"

#include <algorithm>

#include "l10n.h"

namespace relay {

std::string RelayStatus::line() const {
    if (!running) return l10n::t("relay.line.off");
    // The first match wins: an inbound error hides an outbox error, and either one hides failed
    // checks.
    if (inbound_error) return l10n::t("relay.line.error", {{"error", *inbound_error}});
    if (outbox_error) return l10n::t("relay.line.error", {{"error", *outbox_error}});
    if (checks &&
        std::any_of(checks->begin(), checks->end(), [](const selftest::Check& c) { return !c.ok; }))
        return l10n::t("relay.line.needs_setup");
    return l10n::t("relay.line.running", {{"forwarded", std::to_string(forwarded)}});
}

void RelayStatus::reset() {
    inbound_error.reset();
    outbox_error.reset();
    forwarded = 0;
    running = false;
}

RelayStatus SharedStatus::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

std::string SharedStatus::line() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_.line();
}

}  // namespace relay
