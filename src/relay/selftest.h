// Checks what the relay needs and cannot set up by itself: the Messages
// database, its layout, decoding of archived text, a group chat to relay, and
// permission to control Messages.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "relay/sender.h"
#include "result.h"

namespace relay::selftest {

struct Check {
    std::string id;  // "database", "schema", "decode", "chats" or "automation"
    std::string label;
    bool ok = false;
    std::string detail;
    std::optional<std::string> fix;
    bool operator==(const Check&) const = default;
};

// Always the five checks, in the order database, schema, decode, chats,
// automation.
struct SelfTest {
    std::vector<Check> checks;
    bool operator==(const SelfTest&) const = default;
};

// {"detail", "fix": string|null, "id", "label", "ok"}
void to_json(nlohmann::json& j, const Check& check);
// {"checks": [...]}
void to_json(nlohmann::json& j, const SelfTest& report);

// The heartbeat's form: [{"detail", "id", "ok"}, ...] (no label, no fix).
nlohmann::json checks_json(const std::vector<Check>& checks);

// Runs the five checks. Never fails; blocks on database reads and one
// `osascript` probe (killed after `probe_limit`).
SelfTest run(const std::filesystem::path& db_path, const sender::Osascript& osascript,
             std::chrono::milliseconds probe_limit = sender::kProbeLimit);

// Encodes and decodes texts of 5 to 400 bytes: the rendered detail, as the
// value on success or as the error on failure.
Result<std::string> decode_check();

}  // namespace relay::selftest
