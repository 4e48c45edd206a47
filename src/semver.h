// Semantic versions (Semantic Versioning 2.0.0): the one strict reader that
// the updater and the plugin manager share, precedence, and exact equality.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build metadata identifiers

    // The same version written the same way: identifiers compare as text,
    // so 1.0.0+1 and 1.0.0+01 differ.
    bool operator==(const Version&) const = default;
};

// Reads MAJOR.MINOR.PATCH with optional "-" pre-release and "+" build
// identifiers, exactly as Semantic Versioning 2.0.0 writes them: no blanks,
// no leading "v", no leading zeros in numbers. Linear in the text; none when
// it is not such a version.
std::optional<Version> parse(std::string_view text);

// Precedence: numbers, then pre-release identifiers; build metadata is
// ignored, so 1.0.0+a and 1.0.0+b have the same precedence.
std::weak_ordering precedence(const Version& a, const Version& b);

// Precedence, then build metadata as a last tie-break (none lowest; all-digit
// identifiers below others and by numeric value, equal values by their
// text), so the order is total and agrees with ==.
std::strong_ordering compare_with_build(const Version& a, const Version& b);

// The version written out, as parse reads it back.
std::string to_string(const Version& v);

}  // namespace semver
