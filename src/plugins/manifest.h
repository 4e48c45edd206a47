// The hub's catalogue of editor plugins: its records, the reader that drops
// entries this Mac cannot use or that would not be safe to handle, and the
// download primitive used for the catalogue and for plugin files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "result.h"

namespace plugins {

struct MacSpec {
    std::optional<std::string> dest;
    bool admin = false;
    std::optional<std::vector<std::string>> prerequisite;
    std::optional<std::vector<std::string>> uninstall;
};

struct InstallSpec {
    std::string method;
    MacSpec macos;  // every field missing when the manifest gives no "macos"
};

struct Entry {
    std::string host;
    std::string host_name;
    std::string version;
    std::string artifact;
    std::string sha256;
    std::optional<std::string> min_host_version;
    std::optional<bool> is_signed;  // the manifest's "signed"
    std::optional<std::vector<std::string>> platforms;
    InstallSpec install;
};

struct Manifest {
    std::string version;
    std::vector<Entry> plugins;
};

// Size limits: the catalogue is small; a plugin file may be large but not
// without bound, so a hostile or broken hub cannot fill the disk or memory.
inline constexpr std::uint64_t kManifestMaxBytes = std::uint64_t(4) << 20;
inline constexpr std::uint64_t kFileMaxBytes = std::uint64_t(512) << 20;
inline constexpr int kMaxRedirects = 10;

// Reads a manifest document; entries that fail the platform, artifact-name
// or digest-form filters are dropped silently. Errors are rendered texts.
Result<Manifest> parse_manifest(std::string_view bytes);

// The artifact-name filter: a plain file name inside the folder it joins.
bool artifact_name_ok(std::string_view name);

// "<hub without trailing slashes>/updates/plugins/manifest.json" and
// "<hub without trailing slashes>/updates/plugins/<artifact>".
std::string manifest_url(std::string_view hub_url);
std::string file_url(std::string_view hub_url, std::string_view artifact);

// GET without any header of our own (never the device token), 300 s, at
// most `max_bytes` of body, redirects followed but never from https to
// http; any final status outside 200..299 is an error. Errors are the
// rendered "could not download" text.
Result<std::string> fetch(const http::Client& client, const std::string& url,
                          std::uint64_t max_bytes = kManifestMaxBytes);

// The same, streaming the body into `to` (created or replaced). On failure
// the partial file is removed.
Result<void> fetch_to_file(const http::Client& client, const std::string& url,
                           const std::filesystem::path& to,
                           std::uint64_t max_bytes = kFileMaxBytes);

}  // namespace plugins
