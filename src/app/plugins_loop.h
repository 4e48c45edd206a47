// The plugin loop: at once and then 6 hours after each pass ended, fetch the
// hub's plugin manifest again; with automatic updates on, install the
// updates that need no administrator rights and say so; on or off, tell the
// user once per (host, offered version) about an update that does need them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "http.h"
#include "plugins/plugins.h"
#include "runtime.h"

namespace app {

inline constexpr std::chrono::seconds kPluginsEvery{21600};

struct PluginsSources {
    std::shared_ptr<plugins::Plugins> plugins;
    http::ClientPtr client;
    std::function<std::string()> hub_url;  // read anew for every use
    std::function<void(std::string)> notify;
};

PluginsSources plugins_sources(const std::shared_ptr<AppState>& state,
                               std::function<void(std::string)> notify);

class PluginsLoop {
  public:
    explicit PluginsLoop(PluginsSources sources, rt::LoopClock& clock = rt::steady_clock());

    // Passes 6 hours apart until `stop`; the first at once. An exception in
    // a pass is reported and the passes go on (rt::keep_running).
    void run(std::stop_token stop);
    // One pass: refresh, automatic installs, announcements.
    void pass();

  private:
    PluginsSources sources_;
    rt::LoopClock& clock_;
    // Every (host key, offered version) announced so far; only grows.
    std::vector<std::pair<std::string, std::string>> notified_;
    // Set while a pass runs: after one that threw, the next waits from here.
    std::optional<rt::Clock::time_point> pass_began_;
};

}  // namespace app
