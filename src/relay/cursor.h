// The inbound side's read position in the Messages database, kept in
// relay-cursor.json so that a restart forwards no message twice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "relay/chatdb.h"
#include "result.h"

namespace relay::chatdb {

struct Cursor {
    std::string guid;        // the chat this position belongs to
    std::int64_t rowid = 0;  // every message up to here was dealt with

    // The stored position of chat `guid`; nothing when the file is missing,
    // malformed or belongs to another chat.
    static std::optional<Cursor> load(const std::filesystem::path& path, const std::string& guid);
    // The same from the file's text.
    static std::optional<Cursor> parse(std::string_view text, const std::string& guid);
    // {"guid":…,"rowid":…} compactly, through the atomic write.
    std::error_code save(const std::filesystem::path& path) const;
    // The current end of the whole message table, so that only messages
    // arriving from now on are read.
    static Result<Cursor> start_now(Connection& conn, const std::string& guid);

    // The file's exact content.
    std::string to_text() const;
    bool operator==(const Cursor&) const = default;
};

}  // namespace relay::chatdb
