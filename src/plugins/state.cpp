/*
 * Converts the plugin state to and from JSON and keeps the manifest and state that a Plugins
 * object shares between its callers. The state file is read once, on loading; later reads come
 * from memory, and a change goes through update, which writes the file before replacing the state
 * in memory. Manifest and state have a mutex each, and readers copy under it, so fetching, parsing
 * and searching a manifest happen with neither held.
 */
#include "plugins/state.h"

#include <fstream>
#include <sstream>

#include "jsonio.h"
#include "l10n.h"
#include "plugins/plugins.h"
#include "store.h"

namespace plugins {

namespace fs = std::filesystem;

std::optional<PluginState> parse_state(std::string_view text) {
    auto doc = jsonio::parse(text, {.refuse_duplicate_keys = true});
    if (!doc || !doc->is_object()) return std::nullopt;
    PluginState s;
    // A missing key keeps its default, so "{}" gives auto_update true and no hosts, while one
    // value of the wrong type rejects the whole text.
    if (auto it = doc->find("auto_update"); it != doc->end()) {
        if (!it->is_boolean()) return std::nullopt;
        s.auto_update = it->get<bool>();
    }
    if (auto it = doc->find("installed"); it != doc->end()) {
        if (!it->is_object()) return std::nullopt;
        for (const auto& [host, version] : it->items()) {
            if (!version.is_string()) return std::nullopt;
            s.installed[host] = version.get<std::string>();
        }
    }
    return s;
}

std::string write_state(const PluginState& state) {
    jsonio::ordered_json installed = jsonio::ordered_json::object();
    for (const auto& [host, version] : state.installed) installed[host] = version;
    jsonio::ordered_json doc = jsonio::ordered_json::object();
    doc["auto_update"] = state.auto_update;
    doc["installed"] = std::move(installed);
    return jsonio::dump_pretty(doc);
}

// ---- the manager's registry ----

Plugins::Plugins(fs::path state_path, fs::path apps_dir, fs::path home_dir, fs::path downloads_dir,
                 Tools tools, PluginState state)
    : state_path_(std::move(state_path)),
      apps_dir_(std::move(apps_dir)),
      home_dir_(std::move(home_dir)),
      downloads_dir_(std::move(downloads_dir)),
      tools_(std::move(tools)),
      state_(std::move(state)) {}

std::shared_ptr<Plugins> Plugins::load(fs::path state_path, fs::path apps_dir, fs::path home_dir,
                                       fs::path downloads_dir, Tools tools) {
    PluginState state;
    std::ifstream in(state_path, std::ios::binary);
    if (in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        if (!in.bad())
            if (auto s = parse_state(ss.str())) state = std::move(*s);
    }
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<Plugins>(new Plugins(std::move(state_path), std::move(apps_dir),
                                                std::move(home_dir), std::move(downloads_dir),
                                                std::move(tools), std::move(state)));
}

Result<void> Plugins::refresh(const http::Client& client, std::string_view hub_url) {
    auto bytes = fetch(client, manifest_url(hub_url));
    if (!bytes) return fail(bytes.error());
    auto m = parse_manifest(*bytes);
    if (!m) return fail(m.error());
    set_manifest(std::move(*m));
    return {};
}

void Plugins::set_manifest(Manifest manifest) {
    std::lock_guard lock(manifest_mutex_);
    manifest_ = std::move(manifest);
}

Result<Entry> Plugins::entry(std::string_view host) const {
    std::optional<Manifest> m;
    {
        std::lock_guard lock(manifest_mutex_);
        m = manifest_;
    }
    // The search runs on the local copy, which is why the match can be moved out. The first of
    // several entries with the same host wins, and having no manifest yet gives the same error as
    // an unknown host.
    if (m)
        for (auto& e : m->plugins)
            if (e.host == host) return std::move(e);
    return fail(l10n::t("plugins.error.unknown_host", {{"host", std::string(host)}}));
}

PluginState Plugins::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

Result<void> Plugins::update(const std::function<void(PluginState&)>& change) {
    // Held across the callback and the write, so two changes cannot start from the same copy and
    // lose one. The callback must not call state() or update(): the mutex is not recursive.
    std::lock_guard lock(state_mutex_);
    PluginState next = state_;
    change(next);
    if (auto ec = store::atomic_write(state_path_, write_state(next))) return fail(ec.message());
    state_ = std::move(next);
    return {};
}

Result<void> Plugins::set_auto_update(bool enabled) {
    return update([enabled](PluginState& s) { s.auto_update = enabled; });
}

}  // namespace plugins
