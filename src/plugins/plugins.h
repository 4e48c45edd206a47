// The editor plugin manager: the one object shared by the shell and the
// bridge. It holds the last fetched manifest, the persisted plugin state and
// the install lock that every install and removal holds from start to end.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "plugins/hosts.h"
#include "plugins/installers.h"
#include "plugins/manifest.h"
#include "plugins/plan.h"
#include "plugins/state.h"
#include "plugins/views.h"
#include "result.h"
#include "runtime.h"

namespace plugins {

struct InstallResult {
    std::string host_name;
    std::string version;
    bool debug_mode = false;  // PlayerDebugMode was turned on
};

class Plugins {
  public:
    // Reads the state file (missing or unreadable: the default state);
    // never fails and writes nothing.
    static std::shared_ptr<Plugins> load(std::filesystem::path state_path,
                                         std::filesystem::path apps_dir,
                                         std::filesystem::path home_dir,
                                         std::filesystem::path downloads_dir, Tools tools = {});

    // Fetches and parses the hub's manifest and keeps it; on failure the
    // manifest held before stays.
    Result<void> refresh(const http::Client& client, std::string_view hub_url);
    void set_manifest(Manifest manifest);
    // A copy of the first manifest entry for the host key.
    Result<Entry> entry(std::string_view host) const;

    PluginState state() const;
    // Applies the change to a copy, writes it, and keeps it only when the
    // write succeeded. The error is the system's text.
    Result<void> update(const std::function<void(PluginState&)>& change);
    Result<void> set_auto_update(bool enabled);

    std::vector<View> views() const;
    // The summary editor panels read from the bridge.
    nlohmann::json bridge_json() const;

    // Install (or update) and remove, one at a time in arrival order.
    Result<InstallResult> install(const http::Client& client, std::string_view hub_url,
                                  std::string_view host);
    Result<std::string> remove(std::string_view host);

    const std::filesystem::path& state_path() const { return state_path_; }
    const std::filesystem::path& apps_dir() const { return apps_dir_; }
    const std::filesystem::path& home_dir() const { return home_dir_; }
    const std::filesystem::path& downloads_dir() const { return downloads_dir_; }
    // Operations holding or waiting for the install lock (for tests).
    std::uint64_t lock_queue() const { return install_lock_.queued(); }

  private:
    Plugins(std::filesystem::path state_path, std::filesystem::path apps_dir,
            std::filesystem::path home_dir, std::filesystem::path downloads_dir, Tools tools,
            PluginState state);

    const std::filesystem::path state_path_;
    const std::filesystem::path apps_dir_;
    const std::filesystem::path home_dir_;
    const std::filesystem::path downloads_dir_;
    const Tools tools_;

    mutable std::mutex manifest_mutex_;
    std::optional<Manifest> manifest_;
    mutable std::mutex state_mutex_;
    PluginState state_;
    mutable rt::FifoMutex install_lock_;
};

}  // namespace plugins
