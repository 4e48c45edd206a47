// The program's shared state and the set-up that builds every long-lived
// object once and starts their tasks, without any Qt: the Qt layer
// (src/gui/) calls `setup` once its event loop is ready.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/folders.h"
#include "bridge.h"
#include "http.h"
#include "hub.h"
#include "plugins/plugins.h"
#include "presence.h"
#include "relay/ctl.h"
#include "result.h"
#include "runner.h"
#include "settings.h"
#include "update.h"

namespace app {

// A value behind its own mutex, held only to copy, replace or take it, never
// across a wait.
template <class T>
class Guarded {
  public:
    T copy() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void replace(T value) {
        std::lock_guard lock(mu_);
        value_ = std::move(value);
    }
    T take() {
        std::lock_guard lock(mu_);
        return std::exchange(value_, T{});
    }
    // Calls `read` with the value under the lock (for copying a part of it).
    template <class F>
    void with(F&& read) const {
        std::lock_guard lock(mu_);
        read(static_cast<const T&>(value_));
    }

  private:
    mutable std::mutex mu_;
    T value_{};
};

// An application update that was downloaded and verified and waits to be
// installed (filled by the update loop; never written to disk).
struct StagedUpdate {
    std::string version;      // as the status-bar menu shows it
    update::Release release;  // what the install checks again
    // The downloaded archive's bytes, shared so that copying the slot (the
    // status-bar loop does every few seconds) never copies them.
    std::shared_ptr<const std::string> archive;
};
using StagedSlot = Guarded<std::optional<StagedUpdate>>;

// The one shared state of the program, built at the end of set-up. Nothing in
// it is replaced later except the contents of its two guarded values.
struct AppState {
    std::shared_ptr<settings::AppCreds> creds;
    hub::Hub hub;
    std::shared_ptr<runner::Runner> runner;
    http::ClientPtr client;
    // The hub page address of each focus entry of the status-bar menu, in
    // menu order.
    Guarded<std::vector<std::optional<std::string>>> focus_urls;
    relay::ctl::Ctl ctl;
    std::shared_ptr<plugins::Plugins> plugins;
    StagedSlot staged_update;
};

// What the platform layer provides, and what tests replace.
struct Seams {
    std::shared_ptr<settings::TokenStore> tokens;
    std::shared_ptr<presence::IdleSource> idle;
    std::uint16_t bridge_port = bridge::kPort;
};

// The shared state and the tasks set-up started. The program keeps this for
// its whole life and never joins a task; a test drops it, which stops and
// joins every task that can be stopped.
struct Running {
    std::shared_ptr<AppState> state;
    std::vector<std::jthread> tasks;  // upload worker, presence, bridge
};

// Builds every long-lived object once, in a fixed order, and starts the
// upload worker, presence and bridge tasks. The token's read is started,
// not waited for: everything runs signed out until it ends (a locked
// keychain can hold it for as long as its prompt is unanswered). Fails only
// when a per-user folder or the home folder is unknown, or the HTTP client
// cannot be built.
Result<std::unique_ptr<Running>> setup(const Seams& seams);

}  // namespace app
