// The shell's core without Qt: the shared application state and the set-up
// steps that build every long-lived object once and start the worker,
// presence and bridge tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/folders.h"
#include "bridge_http.h"
#include "http.h"
#include "hub.h"
#include "presence.h"
#include "relay/ctl.h"
#include "result.h"
#include "settings.h"

namespace runner {
class Runner;
}
namespace plugins {
class Plugins;
}

namespace app {

// An application update downloaded and verified, waiting to be installed.
struct StagedUpdate {
    std::string version;
    std::string archive;
};

// The one shared application state: every command, loop and handler of the
// shell reaches the long-lived objects through it.
struct AppState {
    std::shared_ptr<settings::AppCreds> creds;
    hub::Hub hub;
    std::shared_ptr<runner::Runner> runner;
    http::ClientPtr client;
    std::mutex focus_mutex;
    std::vector<std::optional<std::string>> focus_urls;
    relay::ctl::Ctl ctl;
    std::shared_ptr<plugins::Plugins> plugins;
    std::mutex staged_mutex;
    std::optional<StagedUpdate> staged_update;
};

// What the platform layer hands to set-up.
struct Platform {
    std::shared_ptr<settings::TokenStore> token_store;  // the system keychain
    std::shared_ptr<presence::IdleSource> idle;         // the user's idle time
    std::filesystem::path applications = "/Applications";
    std::uint16_t bridge_port = bridge::kPort;
    // The per-user folders (resolved by the caller, who also holds the
    // one-instance lock in them).
    Dirs dirs;
};

// The set-up steps, in order: settings and token; the shared HTTP
// client; the hub client; the upload queue with interrupted uploads queued
// again; the upload worker; the plugin manager; the relay controller; the
// application state; then the worker, presence and bridge tasks. The error
// is the text of a step that cannot go on.
Result<std::shared_ptr<AppState>> setup(const Platform& platform);

}  // namespace app
