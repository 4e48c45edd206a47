// The application updater: the release feed and its reading, the signed
// archive's checks, and the updater's own HTTPS connection. No Qt, no
// shared state: the update loop (src/app/update_loop.h) drives it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config.h"
#include "http.h"
#include "minisign.h"
#include "result.h"
#include "semver.h"

namespace update {

// What this build is: the values of the address placeholders, the
// architecture being the processor the program was built for.
inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = config::kUpdateArch;
inline constexpr std::string_view kBundleType = "app";

// The platform keys looked up in a feed's "platforms", in this order:
// "linux-ARCH-app", then "linux-ARCH".
std::array<std::string, 2> platform_keys();

struct Config {
    std::string feed_url;                 // https, from the build settings
    std::string public_key;               // Base64 of a minisign public-key file
    std::string current_version;          // the running program's version
    std::optional<std::string> extra_ca;  // a PEM file trusted besides the system's (tests)
    // The per-user folder, where a release that did not run here is
    // remembered so that only a newer one is offered; empty: none is.
    std::filesystem::path data;
    // Every request has a time limit, and nothing unverified is kept beyond
    // these sizes.
    std::chrono::milliseconds feed_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds download_timeout{std::chrono::minutes(10)};
    std::uint64_t max_feed_bytes = std::uint64_t(1) << 20;
    std::uint64_t max_archive_bytes = std::uint64_t(256) << 20;
};

// A release the feed announced, with the entry for this platform (chosen
// once the release is known to be newer).
struct Release {
    std::string version;  // written out without a leading "v"
    semver::Version semver;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // the archive
    std::string signature;  // Base64 of a minisign signature text
};

struct Entry {
    std::string url;
    std::string signature;
};

// The feed as read, before the platform entry is chosen.
struct Feed {
    std::string version;
    semver::Version semver;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Every entry of "platforms", or, without "platforms", the top-level
    // "url" and "signature". Only the entry this program uses must be an
    // https address: another platform's entry is none of its business.
    std::optional<std::map<std::string, Entry>> platforms;
    Entry top;
};

// The address with "{{current_version}}", "{{target}}", "{{arch}}" and
// "{{bundle_type}}" replaced, written as they are or percent-encoded; the
// version's control characters and "+" are percent-encoded.
std::string fill_placeholders(std::string_view address, std::string_view current_version);

// Nothing when `text` is an RFC 3339 date and time, else the reason.
std::optional<std::string> rfc3339_error(std::string_view text);

// Reads a feed's JSON text. The platform entry is not required here: a feed
// without one for this platform is an error only for a newer release.
Result<Feed> read_feed(std::string_view body);

// The release of a feed for this platform, or the error naming the keys, or
// the error of its address when that is not https.
Result<Release> pick_platform(const Feed& feed);

// Whether `release` is strictly newer than `current` by precedence (build
// metadata plays no part, so no release replaces its own version).
bool newer(const semver::Version& release, const semver::Version& current);

// The signature checks of an archive: the minisign signature by the
// configured key, and the trusted comment's "version:" field, which must be
// present and name the release's version.
Result<void> verify(const minisign::PublicKey& key, const Release& release,
                    std::string_view archive);

// "Download request failed with status: 404 Not Found".
std::string status_text(std::uint16_t status);

class Updater {
  public:
    // Checks the configuration: an https feed address, a readable public
    // key, a semantic current version.
    static Result<Updater> create(Config config);

    // The newer release of the feed, nothing when there is none.
    Result<std::optional<Release>> check(std::stop_token stop = {}) const;
    // The release's archive, downloaded whole and verified.
    Result<std::string> download(const Release& release, std::stop_token stop = {}) const;
    Result<void> verify(const Release& release, std::string_view archive) const;

    const Config& config() const { return config_; }
    const semver::Version& current() const { return current_; }
    const minisign::PublicKey& key() const { return key_; }

  private:
    Updater(Config config, http::ClientPtr client, minisign::PublicKey key,
            semver::Version current);
    Config config_;
    http::ClientPtr client_;
    minisign::PublicKey key_;
    semver::Version current_;
};

// The public key of a build setting: Base64 of the key file's text.
Result<minisign::PublicKey> read_configured_key(std::string_view base64);

}  // namespace update
