#include <exception>
#include <mutex>
#include <system_error>

#include "l10n.h"
#include "plugins/plugins.h"

namespace plugins {

namespace fs = std::filesystem;

namespace {

std::string run_error(const std::string& detail) {
    return l10n::t("plugins.error.run", {{"detail", detail}});
}

// The installers return errors as values; anything thrown beneath them
// (an allocation failure) still ends the operation with a text.
template <class F>
Result<void> guarded(F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        return fail(std::string("the install step did not complete: ") + e.what());
    } catch (...) {
        return fail(std::string("the install step did not complete"));
    }
}

}  // namespace

Result<InstallResult> Plugins::install(const http::Client& client, std::string_view hub_url,
                                       std::string_view host) {
    std::lock_guard lock(install_lock_);
    auto e = entry(host);
    if (!e) return fail(e.error());
    auto p = plan(*e, home_dir_);
    if (!p) return fail(p.error());

    // The host key was checked by the plan, so the host folder is exactly
    // one plain folder inside the download folder.
    std::error_code ec;
    fs::create_directories(downloads_dir_, ec);
    if (ec) return fail(run_error(ec.message()));
    // The download lands under a name no host folder can have (host keys
    // never start with "."), and reaches its place only once its digest
    // is known to be right.
    fs::path incoming = downloads_dir_ / ("." + e->host + ".download");
    if (auto r = fetch_to_file(client, file_url(hub_url, e->artifact), incoming); !r)
        return fail(r.error());
    auto digest = sha256_file_hex(incoming);
    if (!digest || !digest_matches(*digest, e->sha256)) {
        fs::remove(incoming, ec);
        if (!digest) return fail(run_error(digest.error()));
        return fail(l10n::t("plugins.error.checksum", {{"artifact", e->artifact}}));
    }
    fs::path folder = downloads_dir_ / e->host;
    fs::create_directories(folder, ec);
    if (ec) {
        std::string why = ec.message();
        fs::remove(incoming, ec);
        return fail(run_error(why));
    }
    fs::path file = folder / e->artifact;
    fs::rename(incoming, file, ec);
    if (ec) {
        std::string why = ec.message();
        fs::remove(incoming, ec);
        return fail(run_error(why));
    }

    Plan job = *p;
    auto done = guarded([&] { return plugins::install(job, file, folder, tools_); });
    fs::remove(file, ec);  // whatever the outcome
    if (!done) return fail(done.error());

    std::string version = e->version;
    std::string key = e->host;
    if (auto r = update([&](PluginState& s) { s.installed[key] = version; }); !r)
        return fail(r.error());
    auto* x = std::get_if<ExtractFolder>(&*p);
    return InstallResult{e->host_name, e->version, x && x->csxs_domain.has_value()};
}

Result<std::string> Plugins::remove(std::string_view host) {
    std::lock_guard lock(install_lock_);
    auto e = entry(host);
    if (!e) return fail(e.error());
    for (const auto& v : views())
        if (v.host == host && v.present && !v.removable)
            return fail(l10n::t("plugins.error.shared_name", {{"host", e->host_name}}));
    auto p = plan(*e, home_dir_);
    if (!p) return fail(p.error());
    Plan job = *p;
    auto done = guarded([&] { return plugins::uninstall(job, tools_); });
    if (!done) return fail(done.error());
    std::string key = e->host;
    if (auto r = update([&](PluginState& s) { s.installed.erase(key); }); !r)
        return fail(r.error());
    return e->host_name;
}

}  // namespace plugins
