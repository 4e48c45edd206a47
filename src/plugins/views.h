// What the program tells about each plugin of the manifest on this Mac, and
// the one action the user can take.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "plugins/manifest.h"

namespace plugins {

struct View {
    std::string host;
    std::string host_name;
    std::string available;
    std::optional<std::string> installed;
    bool present = false;
    bool host_found = false;
    std::optional<std::string> host_version;
    bool update_available = false;
    bool admin = false;
    bool is_unsigned = false;  // the manifest's "signed" is given and false
    std::string action;        // install, update, installed, manual, no_host, host_too_old
    std::string artifact;
    bool removable = false;
};

using Installed = std::map<std::string, std::string>;

View view(const Entry& entry, const Installed& installed, const std::filesystem::path& apps_dir,
          const std::filesystem::path& home);

// One view per entry in manifest order, with removal refused where Adobe's
// agent would also take away a present sibling of the same product name.
std::vector<View> views(const Manifest& manifest, const Installed& installed,
                        const std::filesystem::path& apps_dir, const std::filesystem::path& home);

// Hosts the plugin loop may update without asking: recorded, present,
// host found, no administrator rights needed.
std::vector<std::string> auto_targets(const std::vector<View>& views);

// The thirteen-key object the settings page reads (absent values as null).
nlohmann::json to_json(const View& v);

}  // namespace plugins
