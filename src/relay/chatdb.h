// Reading the Messages database (chat.db), read-only. The only code that
// touches that file. Every caller opens a connection for one piece of work and
// drops it afterwards; a connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "result.h"

struct sqlite3;

namespace relay::chatdb {

// One open connection: read-only, no engine mutex, 2 s busy timeout.
class Connection {
  public:
    Connection() = default;
    explicit Connection(sqlite3* db) : db_(db) {}
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* handle() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// A group chat the user can pick.
struct Chat {
    std::string guid;
    std::optional<std::string> display_name;  // none when NULL or empty
    std::vector<std::string> participants;    // handle ids, in database order
    bool operator==(const Chat&) const = default;
};

// {"display_name": string|null, "guid": string, "participants": [string]}
void to_json(nlohmann::json& j, const Chat& chat);

// One fetched message: passed over, or to forward. Both carry the rowid so the
// reader's position moves past every row.
struct Row {
    struct Skip {
        std::int64_t rowid = 0;
        // Set when the row could not be read at all (bad type, invalid UTF-8,
        // NULL date): such a row is passed over rather than stalling the relay.
        std::optional<std::string> unreadable;
        bool operator==(const Skip&) const = default;
    };
    struct Message {
        std::int64_t rowid = 0;
        std::string handle;   // sender's handle id, "" when there is none
        std::string text;     // as stored or decoded, untrimmed
        std::string sent_at;  // RFC 3339 UTC
        bool operator==(const Message&) const = default;
    };

    std::variant<Skip, Message> value;

    std::int64_t rowid() const;
    const Message* message() const { return std::get_if<Message>(&value); }
    bool operator==(const Row&) const = default;
};

// Errors are the engine's message, or a column conversion failure, unchanged.
Result<Connection> open(const std::filesystem::path& path);

// Group chats (guid containing ";+;"), newest activity first, at most 200.
Result<std::vector<Chat>> list_chats(Connection& conn);

// Messages others sent to the chat `guid` with ROWID above `after`, in ROWID
// order, at most `limit`. A row that cannot be read becomes a Skip with
// `unreadable` set and one line on standard error.
Result<std::vector<Row>> fetch_after(Connection& conn, const std::string& guid, std::int64_t after,
                                     std::int64_t limit);

// The highest ROWID of the whole message table, 0 when it is empty.
Result<std::int64_t> max_rowid(Connection& conn);

// "table.column" for every expected column that is not declared, in a fixed
// order; empty when all are present.
Result<std::vector<std::string>> missing_columns(Connection& conn);

// A message date (seconds or nanoseconds since 2001-01-01 UTC) as
// YYYY-MM-DDTHH:MM:SSZ; "2001-01-01T00:00:00Z" when it cannot be shown.
std::string sent_at(std::int64_t date);

}  // namespace relay::chatdb
