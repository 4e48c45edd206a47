/*
 * Works out, for each manifest entry, what is on this Mac and which single action to offer, then
 * shapes the result for the settings page and the bridge. Each view combines the checked plan, the
 * detected host app, the recorded version and, for file plans, the disk. A second pass over the
 * finished views withdraws removal where agent plans share a product name, since that needs the
 * presence of every entry.
 */
#include "plugins/views.h"

#include <system_error>

#include "plugins/hosts.h"
#include "plugins/plan.h"
#include "plugins/plugins.h"

namespace plugins {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> upia_name(const Entry& e, const fs::path& home) {
    auto p = plan(e, home);
    if (p)
        if (auto* u = std::get_if<Upia>(&*p)) return u->name;
    return std::nullopt;
}

}  // namespace

View view(const Entry& entry, const Installed& installed, const fs::path& apps_dir,
          const fs::path& home) {
    View v;
    auto app = detect(entry.host, apps_dir);
    auto p = plan(entry, home);
    std::optional<std::string> recorded;
    if (auto it = installed.find(entry.host); it != installed.end()) recorded = it->second;

    // Only file plans have a destination to look for. For an agent plan or a refused entry, the
    // recorded version is the only evidence of presence.
    std::optional<fs::path> dest = p ? plan_dest(*p) : std::nullopt;
    if (dest) {
        std::error_code ec;
        v.present = fs::exists(*dest, ec);  // follows links: a dangling one is absent
    } else {
        v.present = recorded.has_value();
    }
    // A record whose destination is gone is not shown: with 1.0 recorded but the folder deleted,
    // installed stays empty and the action falls through to the host checks.
    if (v.present) v.installed = recorded;
    // A plugin present without a record has an unknown version, so it counts as updatable.
    v.update_available = v.present && (!recorded || newer(entry.version, *recorded));

    // The order matters: a refused plan gives "manual" even when a version is recorded, and a
    // present plugin is judged before its host, so it keeps its action when the host app is not
    // found.
    if (!p)
        v.action = "manual";
    else if (v.present && v.update_available)
        v.action = "update";
    else if (v.present)
        v.action = "installed";
    else if (!app)
        v.action = "no_host";
    else if (entry.min_host_version && app->version_text &&
             newer(*entry.min_host_version, *app->version_text))
        v.action = "host_too_old";
    else
        v.action = "install";

    v.host = entry.host;
    v.host_name = entry.host_name;
    v.available = entry.version;
    v.artifact = entry.artifact;
    v.host_found = app.has_value();
    if (app) v.host_version = app->version_text;
    v.admin = p && plan_admin(*p);
    // An entry that does not give "signed" is not reported as unsigned.
    v.is_unsigned = entry.is_signed.has_value() && !*entry.is_signed;
    v.removable = v.present;
    return v;
}

std::vector<View> views(const Manifest& manifest, const Installed& installed,
                        const fs::path& apps_dir, const fs::path& home) {
    std::vector<std::optional<std::string>> names;
    for (const auto& e : manifest.plugins) names.push_back(upia_name(e, home));
    std::vector<View> out;
    for (const auto& e : manifest.plugins) out.push_back(view(e, installed, apps_dir, home));
    for (std::size_t i = 0; i < out.size(); ++i) {
        // An entry without an agent name is skipped, so two empty names never count as a match. If
        // A and B both carry the name "Panel" and both are recorded, each blocks the other's
        // removal; if only B is, B stays removable.
        if (!names[i]) continue;
        for (std::size_t j = 0; j < out.size(); ++j)
            if (j != i && out[j].present && names[j] == names[i]) out[i].removable = false;
    }
    return out;
}

std::vector<std::string> auto_targets(const std::vector<View>& vs) {
    std::vector<std::string> out;
    // Requiring a recorded version leaves out plugins that were found on disk without a record,
    // although view() marks those "update" too.
    for (const auto& v : vs)
        if (v.action == "update" && v.installed && v.host_found && !v.admin) out.push_back(v.host);
    return out;
}

nlohmann::json to_json(const View& v) {
    auto opt = [](const std::optional<std::string>& s) {
        return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
    };
    nlohmann::json j = nlohmann::json::object();
    j["host"] = v.host;
    j["host_name"] = v.host_name;
    j["available"] = v.available;
    j["installed"] = opt(v.installed);
    j["present"] = v.present;
    j["host_found"] = v.host_found;
    // Can be null even when host_found is true, as a detected app may come without a version text.
    j["host_version"] = opt(v.host_version);
    j["update_available"] = v.update_available;
    j["admin"] = v.admin;
    j["unsigned"] = v.is_unsigned;
    j["action"] = v.action;
    j["artifact"] = v.artifact;
    j["removable"] = v.removable;
    return j;
}

std::vector<View> Plugins::views() const {
    // state() releases its mutex before the manifest's is taken, so the two are never held
    // together. The install lock is not taken here, which lets remove() call this while holding
    // it.
    PluginState s = state();
    std::optional<Manifest> m;
    {
        std::lock_guard lock(manifest_mutex_);
        m = manifest_;
    }
    if (!m) return {};
    return plugins::views(*m, s.installed, apps_dir_, home_dir_);
}

nlohmann::json Plugins::bridge_json() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& v : views()) {
        nlohmann::json j = nlohmann::json::object();
        j["host"] = v.host;
        j["host_name"] = v.host_name;
        j["installed"] = v.installed ? nlohmann::json(*v.installed) : nlohmann::json(nullptr);
        j["present"] = v.present;
        j["available"] = v.available;
        j["update_available"] = v.update_available;
        list.push_back(std::move(j));
    }
    nlohmann::json out = nlohmann::json::object();
    out["auto_update"] = state().auto_update;
    out["plugins"] = std::move(list);
    return out;
}

}  // namespace plugins
