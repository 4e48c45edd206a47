/*
 * Turns a table description into a chat database and fills it with rows through prepared inserts.
 * The constructor makes one CREATE TABLE statement from each entry of layout(), leaving out what
 * the test named. The add_ methods then bind their values by position through Insert, and the row
 * ids they return are what later calls take to tie handles and messages to a chat. They share the
 * one connection db_, so they have to run before close(). A statement that SQLite refuses to
 * prepare or run ends in an exception with SQLite's own text.
 */
#include "support/messages_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

struct Table {
    std::string name;
    std::vector<std::pair<std::string, std::string>> columns;  // name, declaration
    // One table constraint, written after the columns; empty when the table has none.
    std::string constraints;
};

// The shapes the Messages application uses, reduced to what the relay and
// the uniqueness rules need.
std::vector<Table> layout() {
    return {
        {"message",
         {{"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"guid", "TEXT UNIQUE NOT NULL"},
          {"text", "TEXT"},
          {"attributedBody", "BLOB"},
          {"handle_id", "INTEGER DEFAULT 0"},
          {"date", "INTEGER"},
          {"is_from_me", "INTEGER DEFAULT 0"},
          {"associated_message_type", "INTEGER DEFAULT 0"}},
         ""},
        {"chat",
         {{"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"guid", "TEXT UNIQUE NOT NULL"},
          {"display_name", "TEXT"}},
         ""},
        {"handle",
         {{"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE"},
          {"id", "TEXT NOT NULL"},
          {"service", "TEXT NOT NULL"}},
         "UNIQUE(id, service)"},
        {"chat_handle_join",
         {{"chat_id", "INTEGER"}, {"handle_id", "INTEGER"}},
         "UNIQUE(chat_id, handle_id)"},
        {"chat_message_join",
         {{"chat_id", "INTEGER"}, {"message_id", "INTEGER"}, {"message_date", "INTEGER DEFAULT 0"}},
         "PRIMARY KEY(chat_id, message_id)"},
    };
}

}  // namespace

MessagesDb::MessagesDb(std::filesystem::path path, std::initializer_list<std::string> without)
    : path_(std::move(path)) {
    // The file is created when missing but not emptied, and the tables are made without IF NOT
    // EXISTS, so a path that already holds them makes the constructor throw.
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
        throw std::runtime_error("cannot create test database");
    // In WAL mode readers on other connections can go on reading while this one writes. The mode
    // is kept in the file, so later connections get it too.
    exec("PRAGMA journal_mode=WAL");
    // Entries are compared whole and case-sensitively. One that matches no table or column is
    // ignored, so a misspelt name leaves the layout complete.
    auto dropped = [&](const std::string& what) {
        return std::find(without.begin(), without.end(), what) != without.end();
    };
    for (const auto& t : layout()) {
        if (dropped(t.name)) continue;
        // A dropped ROWID is still there implicitly, just not declared.
        std::string cols;
        for (const auto& [name, decl] : t.columns) {
            if (dropped(t.name + "." + name)) continue;
            cols += (cols.empty() ? "" : ", ") + name + " " + decl;
        }
        // A constraint that names a dropped column goes with it.
        bool keep = !t.constraints.empty();
        // The column name is looked for as plain text in the constraint. Dropping
        // "chat_message_join.message_id" takes the primary key with it, while dropping
        // "chat_message_join.message_date" keeps it. A new column whose name is part of another
        // name in the constraint would match as well.
        for (const auto& col : t.columns)
            if (dropped(t.name + "." + col.first) &&
                t.constraints.find(col.first) != std::string::npos)
                keep = false;
        if (keep) cols += ", " + t.constraints;
        // A table with each of its columns dropped would give "()", which SQLite rejects; drop the
        // table itself instead.
        const std::string sql = "CREATE TABLE " + t.name + " (" + cols + ")";
        exec(sql);
    }
}

MessagesDb::~MessagesDb() {
    close();
}

// Closing a null handle does nothing in SQLite, so the destructor may follow an explicit close().
void MessagesDb::close() {
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void MessagesDb::exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // The text is copied before SQLite's buffer is freed, since the exception needs it
        // afterwards.
        std::string text = err ? err : "unknown error";
        sqlite3_free(err);
        throw std::runtime_error(text + " in: " + sql);
    }
}

namespace {

// One INSERT for one row, used as a temporary: the setters return the object so that calls chain
// up to run(), and the destructor finalizes the statement at the end of the expression, also when
// run() throws. Positions start at 1, matching ?1 in the SQL.
class Insert {
  public:
    Insert(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~Insert() { sqlite3_finalize(st_); }
    Insert& text(int i, const std::optional<std::string>& v) {
        // SQLITE_TRANSIENT has SQLite copy the bytes, so the string need not outlive this call. An
        // empty string is stored as empty text; only a missing value becomes NULL.
        if (v)
            sqlite3_bind_text(st_, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st_, i);
        return *this;
    }
    Insert& blob(int i, const std::optional<std::string>& v) {
        if (v)
            sqlite3_bind_blob(st_, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st_, i);
        return *this;
    }
    Insert& integer(int i, const std::optional<std::int64_t>& v) {
        if (v)
            sqlite3_bind_int64(st_, i, *v);
        else
            sqlite3_bind_null(st_, i);
        return *this;
    }
    std::int64_t run() {
        // An INSERT yields no rows, so success is SQLITE_DONE at the first step. A broken UNIQUE
        // rule shows up here as an exception.
        if (sqlite3_step(st_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
        return sqlite3_last_insert_rowid(db_);
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

}  // namespace

// The helpers name their columns outright, so on a database built without one of them the insert
// throws; such rows go in through exec().
std::int64_t MessagesDb::add_chat(const std::string& guid,
                                  const std::optional<std::string>& display_name) {
    return Insert(db_, "INSERT INTO chat (guid, display_name) VALUES (?1, ?2)")
        .text(1, guid)
        .text(2, display_name)
        .run();
}

// The same id may be added once for each service; repeating the pair breaks UNIQUE(id, service)
// and throws.
std::int64_t MessagesDb::add_handle(const std::string& id, const std::string& service) {
    return Insert(db_, "INSERT INTO handle (id, service) VALUES (?1, ?2)")
        .text(1, id)
        .text(2, service)
        .run();
}

void MessagesDb::add_participant(std::int64_t chat, std::int64_t handle) {
    Insert(db_, "INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?1, ?2)")
        .integer(1, chat)
        .integer(2, handle)
        .run();
}

std::int64_t MessagesDb::add_message(std::int64_t chat, const Message& m) {
    // Shared by the databases of the whole process, so guids do not repeat between them: the third
    // message made, added to chat 2, is "msg-3-2".
    static int counter = 0;
    const std::int64_t id =
        Insert(db_,
               "INSERT INTO message (guid, text, attributedBody, handle_id, date, is_from_me, "
               "associated_message_type) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
            .text(1, "msg-" + std::to_string(++counter) + "-" + std::to_string(chat))
            .text(2, m.text)
            .blob(3, m.body)
            .integer(4, m.handle)
            .integer(5, m.date)
            .integer(6, m.is_from_me)
            .integer(7, m.associated_type)
            .run();
    // The message belongs to the chat only through this row. Without a transaction opened through
    // exec(), the two inserts commit one after the other, and a reader may see the message before
    // its link. A missing date stays NULL in message but becomes 0 here.
    Insert(db_,
           "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?1, ?2, ?3)")
        .integer(1, chat)
        .integer(2, id)
        .integer(3, m.date.value_or(0))
        .run();
    return id;
}

std::int64_t MessagesDb::add_text(std::int64_t chat, const std::string& text, std::int64_t handle) {
    // The date keeps its default, so texts added this way share one date and differ in order only
    // by ROWID.
    Message m;
    m.text = text;
    m.handle = handle;
    return add_message(chat, m);
}

}  // namespace testsupport
