// Turns a manifest entry into a checked install plan: a known method, a
// known command form, and a destination strictly inside one of the plugin
// folders. Nothing else from the manifest ever reaches the installers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plugins/manifest.h"
#include "result.h"

namespace plugins {

inline constexpr std::string_view UPIA_AGENT =
    "/Library/Application Support/Adobe/Adobe Desktop Common/RemoteComponents/UPI/"
    "UnifiedPluginInstallerAgent/UnifiedPluginInstallerAgent.app/Contents/MacOS/"
    "UnifiedPluginInstallerAgent";

struct Upia {
    std::string name;  // the product name the agent removes by
    bool operator==(const Upia&) const = default;
};
struct ExtractFolder {
    std::filesystem::path dest;
    bool admin = false;
    std::optional<std::string> csxs_domain;
    bool operator==(const ExtractFolder&) const = default;
};
struct CopyFile {
    std::filesystem::path dest;
    bool admin = false;
    bool operator==(const CopyFile&) const = default;
};
using Plan = std::variant<Upia, ExtractFolder, CopyFile>;

// A destination must lie at least this many components below its plugin
// folder, so no install or removal ever replaces a folder holding others.
inline constexpr std::size_t kMinDepthBelowRoot = 3;

// The four plugin folders, in the order they are tried.
std::vector<std::filesystem::path> plugin_roots(const std::filesystem::path& home);

// A host key names a folder: ASCII letters, digits, ".", "_", "-", not
// starting with ".".
bool host_key_ok(std::string_view host);

// Whether the text holds a control character (C0, DEL or C1).
bool has_control(std::string_view text);

// The checked plan, or the rendered "unsupported" / "bad destination" text.
Result<Plan> plan(const Entry& entry, const std::filesystem::path& home);

// The destination of a file plan; none for an agent plan.
std::optional<std::filesystem::path> plan_dest(const Plan& p);
// The administrator flag of a file plan; false for an agent plan.
bool plan_admin(const Plan& p);

}  // namespace plugins
