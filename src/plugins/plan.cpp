#include "plugins/plan.h"

#include "l10n.h"
#include "utf8.h"

namespace plugins {

namespace fs = std::filesystem;

namespace {

using Components = std::vector<std::string>;

std::string unsupported() {
    return l10n::t("plugins.error.unsupported");
}

// Control characters shown as U+FFFD, so a refused path prints safely.
std::string printable(std::string_view text) {
    std::string out;
    for (char32_t cp : utf8::decode(text)) {
        bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
        utf8::append(out, control ? char32_t(0xFFFD) : cp);
    }
    return out;
}

std::string bad_dest(std::string_view shown) {
    return l10n::t("plugins.error.bad_dest", {{"path", printable(shown)}});
}

// An absolute path's components the way the platform's path type splits
// them (empty and interior "." segments dropped); none when it is relative
// or holds "..".
std::optional<Components> components(std::string_view p) {
    if (p.empty() || p.front() != '/') return std::nullopt;
    Components out;
    std::size_t i = 0;
    while (i < p.size()) {
        auto j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view seg = p.substr(i, j - i);
        if (seg == "..") return std::nullopt;
        if (!seg.empty() && seg != ".") out.emplace_back(seg);
        i = j + 1;
    }
    return out;
}

bool starts_with(const Components& p, const Components& prefix) {
    if (p.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (p[i] != prefix[i]) return false;
    return true;
}

struct Dest {
    fs::path path;
    bool admin = false;
};

Result<Dest> check_dest(const MacSpec& mac, const fs::path& home) {
    if (!mac.dest) return fail(unsupported());
    const std::string& text = *mac.dest;
    fs::path expanded = (text.size() >= 2 && text.compare(0, 2, "~/") == 0)
                            ? home / fs::path(text.substr(2))
                            : fs::path(text);
    std::string shown = expanded.string();
    // A NUL would cut the path short at the system call; other control
    // characters have no place in a plugin folder's name either.
    if (has_control(shown)) return fail(bad_dest(shown));
    auto comps = components(shown);
    if (!comps) return fail(bad_dest(shown));
    for (const auto& root : plugin_roots(home)) {
        auto rc = components(root.string());
        if (!rc || !starts_with(*comps, *rc)) continue;
        // Strictly inside, and deep enough not to be a folder that holds
        // other plugins (such as <root>/CEP/extensions itself).
        if (comps->size() < rc->size() + kMinDepthBelowRoot) return fail(bad_dest(shown));
        std::string normal;
        for (const auto& c : *comps) normal += "/" + c;
        auto hc = components(home.string());
        bool in_home = hc && starts_with(*comps, *hc);
        return Dest{fs::path(normal), mac.admin || !in_home};
    }
    return fail(bad_dest(shown));
}

bool has_visible(std::string_view s) {
    for (char32_t cp : utf8::decode(s))
        if (!utf8::is_white_space(cp)) return true;
    return false;
}

// The preference domain becomes an argument of `defaults`, which reads a
// domain holding "/" as a file path: only a plain domain name is accepted.
bool csxs_domain_ok(std::string_view d) {
    constexpr std::string_view prefix = "com.adobe.CSXS.";
    if (d.substr(0, prefix.size()) != prefix) return false;
    for (char c : d.substr(prefix.size())) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::vector<fs::path> plugin_roots(const fs::path& home) {
    return {home / "Library/Application Support/Adobe",
            home / "Library/Application Support/Blackmagic Design",
            "/Library/Application Support/Adobe", "/Library/Application Support/Blackmagic Design"};
}

bool host_key_ok(std::string_view host) {
    if (host.empty() || host.front() == '.') return false;
    for (char c : host) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool has_control(std::string_view text) {
    for (char32_t cp : utf8::decode(text))
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return true;
    return false;
}

Result<Plan> plan(const Entry& entry, const fs::path& home) {
    // The host key names a folder under the download folder.
    if (!host_key_ok(entry.host)) return fail(unsupported());
    const std::string& method = entry.install.method;
    const MacSpec& mac = entry.install.macos;
    if (method == "upia") {
        const auto& un = mac.uninstall;
        if (!un || un->size() != 3 || (*un)[0] != UPIA_AGENT || (*un)[1] != "--remove" ||
            !has_visible((*un)[2]) || has_control((*un)[2]))
            return fail(unsupported());
        return Plan(Upia{(*un)[2]});
    }
    if (method == "copy-file") {
        auto d = check_dest(mac, home);
        if (!d) return fail(d.error());
        return Plan(CopyFile{d->path, d->admin});
    }
    if (method == "extract-folder") {
        auto d = check_dest(mac, home);
        if (!d) return fail(d.error());
        std::optional<std::string> domain;
        if (const auto& pre = mac.prerequisite) {
            if (pre->size() != 5 || (*pre)[0] != "defaults" || (*pre)[1] != "write" ||
                !csxs_domain_ok((*pre)[2]) || (*pre)[3] != "PlayerDebugMode" || (*pre)[4] != "1")
                return fail(unsupported());
            domain = (*pre)[2];
        }
        return Plan(ExtractFolder{d->path, d->admin, domain});
    }
    return fail(unsupported());
}

std::optional<fs::path> plan_dest(const Plan& p) {
    if (auto* e = std::get_if<ExtractFolder>(&p)) return e->dest;
    if (auto* c = std::get_if<CopyFile>(&p)) return c->dest;
    return std::nullopt;
}

bool plan_admin(const Plan& p) {
    if (auto* e = std::get_if<ExtractFolder>(&p)) return e->admin;
    if (auto* c = std::get_if<CopyFile>(&p)) return c->admin;
    return false;
}

}  // namespace plugins
