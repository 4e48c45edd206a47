// The persisted plugin state (plugins.json): the auto-update switch and the
// version this program last installed for each host.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace plugins {

struct PluginState {
    bool auto_update = true;
    std::map<std::string, std::string> installed;  // host key -> version
};

// None when the text is not a well-formed state (duplicate keys, nulls,
// wrong types, trailing bytes); the caller then uses the default state.
std::optional<PluginState> parse_state(std::string_view text);

// Two-space pretty JSON, "auto_update" then "installed", no final newline.
std::string write_state(const PluginState& state);

}  // namespace plugins
