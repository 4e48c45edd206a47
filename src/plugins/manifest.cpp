/*
 * Turns the bytes of a plugin manifest into a Manifest and downloads what it points to. Parsing
 * has two stages: read_manifest checks the JSON through Reader and fails as a whole at the first
 * fault, then parse_manifest quietly drops well-formed entries that keep refuses. Addresses for
 * the manifest and its artifacts are built from the hub URL, and both download functions start
 * from the same request in get. fetch returns the body in memory, while fetch_to_file writes it to
 * disk and removes the file on every failure it reports. Neither one compares digests, so that
 * step is left to the caller.
 */
#include "plugins/manifest.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "jsonio.h"
#include "l10n.h"

namespace plugins {

namespace {

using json = nlohmann::json;

// Errors name the line and column where the reader stood: the end of the
// value at fault, or of the object a field is missing from. Values are
// found by JSON pointer ("/plugins/0/install"); only an error pays for the
// walk that finds its place.
class Reader {
  public:
    // Holds only a view, so the text must outlive the reader, and it must be the same bytes the
    // JSON was parsed from or the reported places will be wrong.
    explicit Reader(std::string_view text) : text_(text) {}

    std::string at(const std::string& pointer) const {
        return " at " + jsonio::place(text_, jsonio::end_of(text_, pointer));
    }
    std::string type_error(const json& v, std::string_view expected,
                           const std::string& pointer) const {
        return "invalid type: " + jsonio::type_text(v) + ", expected " + std::string(expected) +
               at(pointer);
    }
    std::string missing(std::string_view key, const std::string& pointer) const {
        return "missing field `" + std::string(key) + "`" + at(pointer);
    }

    // A null is present but not a string, so it gives a type error here, unlike in the opt_
    // readers, which treat it as missing.
    Result<std::string> req_string(const json& obj, std::string_view key,
                                   const std::string& where) const {
        auto it = obj.find(key);
        if (it == obj.end()) return fail(missing(key, where));
        if (!it->is_string()) return fail(type_error(*it, "a string", child(where, key)));
        return it->get<std::string>();
    }

    // Optional texts, lists and flags where a null counts as missing.
    Result<std::optional<std::string>> opt_string(const json& obj, std::string_view key,
                                                  const std::string& where) const {
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
        if (!it->is_string()) return fail(type_error(*it, "a string", child(where, key)));
        return std::optional<std::string>(it->get<std::string>());
    }

    Result<std::optional<bool>> opt_bool(const json& obj, std::string_view key,
                                         const std::string& where) const {
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) return std::optional<bool>{};
        if (!it->is_boolean()) return fail(type_error(*it, "a boolean", child(where, key)));
        return std::optional<bool>(it->get<bool>());
    }

    // Missing or null gives an empty optional, but `[]` gives a set optional holding an empty
    // vector. Keep the two apart: for platforms, keep accepts the first and drops the second. A
    // null inside the list is an error.
    Result<std::optional<std::vector<std::string>>> opt_list(const json& obj, std::string_view key,
                                                             const std::string& where) const {
        using Out = std::optional<std::vector<std::string>>;
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) return Out{};
        if (!it->is_array()) return fail(type_error(*it, "a sequence", child(where, key)));
        std::vector<std::string> out;
        for (std::size_t i = 0; i < it->size(); ++i) {
            const json& v = (*it)[i];
            if (!v.is_string())
                return fail(type_error(v, "a string", child(where, key) + "/" + std::to_string(i)));
            out.push_back(v.get<std::string>());
        }
        return Out(std::move(out));
    }

    // Values are read in a fixed order and the first fault ends the read, so one error is reported
    // even when several fields are wrong. An absent admin leaves the default that MacSpec gives
    // it.
    Result<MacSpec> read_mac(const json& v, const std::string& where) const {
        if (!v.is_object()) return fail(type_error(v, "struct MacSpec", where));
        MacSpec m;
        auto dest = opt_string(v, "dest", where);
        if (!dest) return fail(dest.error());
        m.dest = *dest;
        if (auto it = v.find("admin"); it != v.end()) {
            // Unlike the other optional values, a null flag is a type error.
            if (!it->is_boolean()) return fail(type_error(*it, "a boolean", child(where, "admin")));
            m.admin = it->get<bool>();
        }
        auto pre = opt_list(v, "prerequisite", where);
        if (!pre) return fail(pre.error());
        m.prerequisite = *pre;
        auto un = opt_list(v, "uninstall", where);
        if (!un) return fail(un.error());
        m.uninstall = *un;
        return m;
    }

    Result<InstallSpec> read_install(const json& v, const std::string& where) const {
        if (!v.is_object()) return fail(type_error(v, "struct InstallSpec", where));
        InstallSpec s;
        auto method = req_string(v, "method", where);
        if (!method) return fail(method.error());
        s.method = *method;
        // An absent key leaves s.macos untouched, but a null is passed on and refused by read_mac,
        // which takes nothing but an object.
        if (auto it = v.find("macos"); it != v.end()) {
            auto mac = read_mac(*it, child(where, "macos"));
            if (!mac) return fail(mac.error());
            s.macos = *mac;
        }
        return s;
    }

    Result<Entry> read_entry(const json& v, const std::string& where) const {
        if (!v.is_object()) return fail(type_error(v, "struct Entry", where));
        Entry e;
        // Pairs each required key with the member it fills; the order decides which fault is
        // reported first. The first element spells out std::pair so that the braced ones after it
        // can take its type.
        for (auto [key, field] : {std::pair{"host", &e.host},
                                  {"host_name", &e.host_name},
                                  {"version", &e.version},
                                  {"artifact", &e.artifact},
                                  {"sha256", &e.sha256}}) {
            auto s = req_string(v, key, where);
            if (!s) return fail(s.error());
            *field = *s;
        }
        auto min = opt_string(v, "min_host_version", where);
        if (!min) return fail(min.error());
        e.min_host_version = *min;
        auto sig = opt_bool(v, "signed", where);
        if (!sig) return fail(sig.error());
        e.is_signed = *sig;
        auto plat = opt_list(v, "platforms", where);
        if (!plat) return fail(plat.error());
        e.platforms = *plat;
        auto it = v.find("install");
        if (it == v.end()) return fail(missing("install", where));
        auto inst = read_install(*it, child(where, "install"));
        if (!inst) return fail(inst.error());
        e.install = *inst;
        return e;
    }

  private:
    // Adds one step to a JSON pointer without escaping "/" or "~", which a pointer would need.
    // That holds because the keys passed in are fixed names containing neither.
    static std::string child(const std::string& where, std::string_view key) {
        return where + "/" + std::string(key);
    }

    std::string_view text_;
};

// The keys each object of a manifest knows, by where the object stands:
// only these are refused when given twice, other keys are ignored whatever
// they hold.
bool known_key(const jsonio::KeyPath& where, std::string_view key) {
    using Keys = std::vector<std::string_view>;
    static const std::pair<std::string_view, Keys> known[] = {
        {"", {"version", "plugins"}},
        {"/plugins/*",
         {"host", "host_name", "version", "min_host_version", "artifact", "sha256", "signed",
          "platforms", "install"}},
        {"/plugins/*/install", {"method", "macos"}},
        {"/plugins/*/install/macos", {"dest", "admin", "prerequisite", "uninstall"}},
    };
    // Name and place must match in the same row, and the search goes on after a row that matches
    // by name alone. "version" inside a plugin is found in the first row, fails on place there,
    // and is accepted by the second.
    for (const auto& [pattern, keys] : known)
        if (std::find(keys.begin(), keys.end(), key) != keys.end() && where.is(pattern))
            return true;
    return false;
}

// One malformed entry fails the whole manifest, even if keep would have dropped that entry for its
// platform.
Result<Manifest> read_manifest(std::string_view bytes) {
    auto doc = jsonio::parse(bytes, {.refuse_repeated = known_key});
    if (!doc) return fail(doc.error());
    Reader rd(bytes);
    const json& v = *doc;
    if (!v.is_object()) return fail(rd.type_error(v, "struct Manifest", ""));
    Manifest m;
    auto version = rd.req_string(v, "version", "");
    if (!version) return fail(version.error());
    m.version = *version;
    auto it = v.find("plugins");
    if (it == v.end()) return fail(rd.missing("plugins", ""));
    if (!it->is_array()) return fail(rd.type_error(*it, "a sequence", "/plugins"));
    for (std::size_t i = 0; i < it->size(); ++i) {
        auto e = rd.read_entry((*it)[i], "/plugins/" + std::to_string(i));
        if (!e) return fail(e.error());
        m.plugins.push_back(std::move(*e));
    }
    return m;
}

// Plain ranges keep the answer independent of the locale and of whether char is signed.
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// No platforms list means the entry suits every platform. A list must contain exactly "macos", in
// lower case, so an empty list drops the entry.
bool keep(const Entry& e) {
    if (e.platforms) {
        bool mac = false;
        for (const auto& p : *e.platforms) mac = mac || p == "macos";
        if (!mac) return false;
    }
    if (!artifact_name_ok(e.artifact)) return false;
    // A SHA-256 digest is 32 bytes, hence 64 hex digits. Either case passes, but a digest with a
    // trailing space has 65 characters and drops the entry.
    if (e.sha256.size() != 64) return false;
    for (char c : e.sha256)
        if (!is_hex(c)) return false;
    return true;
}

// Strips every trailing slash, so "hub//" and "hub" give the same addresses once a path starting
// with "/" is added.
std::string base(std::string_view hub_url) {
    while (!hub_url.empty() && hub_url.back() == '/') hub_url.remove_suffix(1);
    return std::string(hub_url);
}

std::string fetch_error(const std::string& detail) {
    return l10n::t("plugins.error.fetch", {{"detail", detail}});
}

std::string status_error(const http::Response& r, const std::string& url) {
    return "HTTP status " + std::to_string(r.status) + " for url (" + http::redact_url(url) + ")";
}

}  // namespace

// Only ASCII letters, digits, ".", "_" and "-" pass, so a name can't hold a path separator.
// Refusing a leading dot rules out "." and ".." as well as hidden files, while "a..b" is still
// accepted.
bool artifact_name_ok(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Succeeds with an empty plugin list when every entry is dropped; the caller gets no word of which
// ones went.
Result<Manifest> parse_manifest(std::string_view bytes) {
    auto m = read_manifest(bytes);
    if (!m) return fail(l10n::t("plugins.error.manifest", {{"detail", m.error()}}));
    std::vector<Entry> kept;
    for (auto& e : m->plugins)
        if (keep(e)) kept.push_back(std::move(e));
    m->plugins = std::move(kept);
    return m;
}

std::string manifest_url(std::string_view hub_url) {
    return base(hub_url) + "/updates/plugins/manifest.json";
}

// The artifact goes in as it stands, with no percent-encoding or check. Names that passed
// artifact_name_ok need none, so give it only those.
std::string file_url(std::string_view hub_url, std::string_view artifact) {
    return base(hub_url) + "/updates/plugins/" + std::string(artifact);
}

namespace {

// Holds the settings both downloads share; each caller adds its own size cap before sending.
http::Request get(const std::string& url) {
    http::Request req;
    req.method = "GET";
    req.url = url;
    req.timeout = std::chrono::seconds(300);
    req.max_redirects = kMaxRedirects;
    return req;
}

}  // namespace

Result<std::string> fetch(const http::Client& client, const std::string& url,
                          std::uint64_t max_bytes) {
    http::Request req = get(url);
    req.max_body = max_bytes;
    auto resp = client.send(req);
    if (!resp) return fail(fetch_error(resp.error().text));
    // Anything outside 200 to 299 is a failure, including a redirect status that is still there
    // when send returns.
    if (resp->status < 200 || resp->status > 299)
        return fail(fetch_error(status_error(*resp, url)));
    return std::move(resp->body);
}

// On success the file stays at `to`, with its content not yet checked against a digest. On failure
// whatever is at `to` is removed, including a file that was there before the call.
Result<void> fetch_to_file(const http::Client& client, const std::string& url,
                           const std::filesystem::path& to, std::uint64_t max_bytes) {
    http::Request req = get(url);
    req.max_body = max_bytes;
    req.download_to = to;
    // The cap holds however the body arrives: abort as soon as it is passed.
    auto too_big = std::make_shared<std::atomic<bool>>(false);
    // The callback owns a share of the flag, so the flag lives as long as any copy of the
    // callback, and being atomic it may be set from another thread. Exactly max_bytes is allowed;
    // one byte more stops the transfer.
    req.progress = [too_big, max_bytes](std::uint64_t, std::uint64_t received) {
        if (received > max_bytes) {
            too_big->store(true);
            return false;
        }
        return true;
    };
    auto resp = client.send(req);
    // The error_code form doesn't throw and its result is ignored, so a file that was never
    // created can't hide the error being reported.
    auto drop = [&] {
        std::error_code ec;
        std::filesystem::remove(to, ec);
    };
    // Tested before resp so that a transfer stopped by the callback is reported as too large, not
    // with whatever error text the client gives for an aborted request.
    if (too_big->load()) {
        drop();
        return fail(fetch_error("the file is larger than " + std::to_string(max_bytes) +
                                " bytes (" + http::redact_url(url) + ")"));
    }
    if (!resp) {
        drop();
        return fail(fetch_error(resp.error().text));
    }
    if (resp->status < 200 || resp->status > 299) {
        drop();
        return fail(fetch_error(status_error(*resp, url)));
    }
    // The body must be the only thing in the file, read to its end.
    std::error_code ec;
    auto size = std::filesystem::file_size(to, ec);
    if (ec) {
        drop();
        return fail(fetch_error(ec.message()));
    }
    // Measures what is really on disk, so the cap doesn't depend on the progress callback having
    // seen the last bytes.
    if (size > max_bytes) {
        drop();
        return fail(fetch_error("the file is larger than " + std::to_string(max_bytes) +
                                " bytes (" + http::redact_url(url) + ")"));
    }
    return {};
}

}  // namespace plugins
