// The handle through which the program drives the Messages relay: it follows
// the relay choice, runs the service exactly while the relay is on with a
// chat chosen, and answers the settings page and the status bar.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub.h"
#include "jsonio.h"
#include "relay/chatdb.h"
#include "relay/relay.h"
#include "relay/selftest.h"
#include "relay/sender.h"
#include "relay/service.h"
#include "result.h"
#include "runtime.h"
#include "settings.h"

namespace relay::ctl {

using ConfigChannel = rt::Latest<settings::RelayConfig>;

// What tests change; the program uses the defaults.
struct Options {
    service::Tuning tuning;
    bool keep_awake = true;
    service::Log log = service::stderr_line;
};

class Ctl {
  public:
    // Starts the supervisor at once with the stored choice. Never fails.
    static Ctl start(hub::Hub hub, settings::RelayConfig config, const std::filesystem::path& home,
                     const std::filesystem::path& data, Options opts = {});

    Ctl(Ctl&&) = default;
    Ctl& operator=(Ctl&&) = default;
    // Closes the channel: the supervisor drops any run and ends.
    ~Ctl() = default;

    // The relay choice: every send restarts a running service, even with an
    // unchanged value.
    ConfigChannel& config() const { return *config_; }

    // The one-line status, rendered under one hold of the status lock.
    std::string line() const;
    // {"enabled", "guid", "line", "selftest": {"checks": [...]} | null,
    // "supported": true}
    jsonio::json status_json(const settings::RelayConfig& config) const;
    // The group chats, newest activity first; blocks.
    Result<std::vector<chatdb::Chat>> chats() const;
    // Runs the self-test and keeps its checks in the status; blocks.
    Result<selftest::SelfTest> selftest() const;

    const std::filesystem::path& db_path() const { return db_path_; }
    const StatusPtr& status() const { return status_; }

  private:
    Ctl() = default;

    std::filesystem::path db_path_;
    std::shared_ptr<ConfigChannel> config_;
    StatusPtr status_;
    std::shared_ptr<const sender::Osascript> osascript_;
    std::jthread supervisor_;
};

// Follows the channel until the stop: runs the service while the choice is on
// with a chat, restarts it on every change, and resets the status while off.
void supervise(std::stop_token st, std::shared_ptr<const service::Env> env,
               std::shared_ptr<ConfigChannel> config);

}  // namespace relay::ctl
