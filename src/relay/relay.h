// The relay's live state: one record behind one mutex, shared by the
// controller (settings page, status bar) and every run of the relay service.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/selftest.h"

namespace relay {

struct RelayStatus {
    std::optional<std::string> inbound_error;  // the last failed poll cycle, until one succeeds
    std::optional<std::string> outbox_error;   // the last failed outbox poll, until one succeeds
    std::optional<std::vector<selftest::Check>> checks;  // the last self-test stored
    std::uint64_t forwarded = 0;                         // messages posted since the last reset
    bool running = false;                                // a service run has begun

    // The one-line state for the status bar and the settings page, in the
    // active language.
    std::string line() const;

    // Back to idle: errors cleared, count zeroed, not running; the stored
    // self-test stays so the page can still show it.
    void reset();
};

// The status record and its mutex. Every access holds the lock for one short
// step only, never across a wait.
class SharedStatus {
  public:
    SharedStatus() = default;
    SharedStatus(const SharedStatus&) = delete;
    SharedStatus& operator=(const SharedStatus&) = delete;

    // Runs `f(RelayStatus&)` under the lock and returns what it returns.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::forward<F>(f)(status_);
    }

    // A consistent copy of the whole record.
    RelayStatus snapshot() const;
    // The status line, rendered under one hold of the lock.
    std::string line() const;

  private:
    mutable std::mutex mutex_;
    RelayStatus status_;
};

using StatusPtr = std::shared_ptr<SharedStatus>;

}  // namespace relay
