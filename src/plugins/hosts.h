// Finding the host applications a plugin is for, their versions, and the
// version order used everywhere in the plugin manager.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "semver.h"

namespace plugins {

using SemVer = semver::Version;

// Total order: numbers, then pre-release precedence, then build metadata
// (none lowest), so versions differing only in build are not equal.
std::strong_ordering compare(const SemVer& a, const SemVer& b);
// A missing version ranks below every version.
std::strong_ordering compare(const std::optional<SemVer>& a, const std::optional<SemVer>& b);

// A strict semantic version, else up to three dot-separated numbers
// ("25.1" is 25.1.0, "2024.1.2.3" is 2024.1.2); none when neither fits.
std::optional<SemVer> parse_version(std::string_view text);

// Whether `a` ranks strictly above `b`; a text that does not parse ranks
// lowest, so newer("2.0", "abc") holds and newer("abc", anything) does not.
bool newer(std::string_view a, std::string_view b);

struct HostApp {
    std::filesystem::path path;
    std::optional<std::string> version_text;
    std::optional<SemVer> version;
};

// The application-name prefix a host key selects, or none.
std::optional<std::string> app_prefix(std::string_view host);

// The newest bundle of the host's application family directly in
// `apps_dir` or one folder below it; none when there is none. Never fails.
std::optional<HostApp> detect(std::string_view host, const std::filesystem::path& apps_dir);

// CFBundleShortVersionString of an Info.plist (XML or binary form), trimmed;
// none when the file cannot be read or does not hold the value as a string.
std::optional<std::string> plist_version(const std::filesystem::path& info_plist);

// The string value of `key` in the top-level dictionary of a property list
// held in `bytes` (XML or "bplist00").
std::optional<std::string> plist_string(std::string_view bytes, std::string_view key);

}  // namespace plugins
