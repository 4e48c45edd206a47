// A Messages database (chat.db) built for tests: the real table shapes, WAL
// mode, written through its own read-write connection, which stays open like
// the Messages application's does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct sqlite3;

namespace testsupport {

class MessagesDb {
  public:
    // Creates the file with all five tables. `without` drops tables or
    // columns from the layout: entries "table" or "table.column".
    explicit MessagesDb(std::filesystem::path path,
                        std::initializer_list<std::string> without = {});
    ~MessagesDb();
    MessagesDb(const MessagesDb&) = delete;
    MessagesDb& operator=(const MessagesDb&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::int64_t add_chat(const std::string& guid,
                          const std::optional<std::string>& display_name = std::nullopt);
    std::int64_t add_handle(const std::string& id, const std::string& service = "iMessage");
    void add_participant(std::int64_t chat, std::int64_t handle);

    struct Message {
        std::optional<std::string> text;
        std::optional<std::string> body;  // attributedBody bytes
        std::int64_t handle = 0;
        std::optional<std::int64_t> date = 700000000;
        int is_from_me = 0;
        std::optional<std::int64_t> associated_type = 0;
    };
    // Adds a message to the chat and returns its ROWID.
    std::int64_t add_message(std::int64_t chat, const Message& m);
    // Shorthand: a plain text message from `handle`.
    std::int64_t add_text(std::int64_t chat, const std::string& text, std::int64_t handle = 0);

    // Raw SQL for shapes the helpers do not cover; throws on failure.
    void exec(const std::string& sql);
    sqlite3* handle() const { return db_; }

    // Closes the writer (the file stays).
    void close();

  private:
    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
};

}  // namespace testsupport
