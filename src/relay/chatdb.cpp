/*
 * Reads group chats and their messages out of an SQLite database and turns the rows into plain
 * values. open gives a Connection, and each query function prepares a Stmt on its handle, steps
 * through the rows and reads columns by getters that check the stored type. Errors travel upward
 * as Result values. fetch_after is the exception: it hands each row to read_row and turns a
 * failure there into a Skip, so one bad row does not end the call. The statements are locals of
 * the query functions, so they are finalized before the caller can drop the connection.
 */
#include "relay/chatdb.h"

#include <sqlite3.h>

#include <cstdio>
#include <string_view>

#include "diag.h"
#include "relay/typedstream.h"
#include "utf8.h"

namespace relay::chatdb {

namespace {

using namespace std::string_view_literals;

// The statements are sent byte for byte as written here, line breaks and
// indentation included.
constexpr std::string_view kListChats =
    "SELECT c.ROWID, c.guid, NULLIF(c.display_name, '') FROM chat c\n"
    "         WHERE c.guid LIKE '%;+;%'\n"
    "         ORDER BY (SELECT MAX(m.date) FROM chat_message_join j JOIN message m ON m.ROWID = "
    "j.message_id\n"
    "                   WHERE j.chat_id = c.ROWID) DESC NULLS LAST, c.ROWID DESC\n"
    "         LIMIT 200"sv;
// The count leaves out the terminating NUL. An edit that changes the length, even in the
// indentation, stops the build until this number is changed too.
static_assert(kListChats.size() == 296);

// ?1 is the chat's ROWID, not its guid. The inner join drops join rows whose handle no longer
// exists.
constexpr std::string_view kParticipants =
    "SELECT h.id FROM chat_handle_join j JOIN handle h ON h.ROWID = j.handle_id WHERE j.chat_id = "
    "?1 ORDER BY h.id"sv;
static_assert(kParticipants.size() == 109);

// read_row and fetch_after read these columns by position, 0 to 5, so their order must not change.
// The LEFT JOIN keeps messages without a handle, and the two COALESCE calls replace NULLs that the
// strict getters would reject. The comparison with ?2 is strict, so passing the last ROWID seen
// resumes without repeating that row.
constexpr std::string_view kFetchAfter =
    "SELECT m.ROWID, m.text, m.attributedBody, m.date, COALESCE(m.associated_message_type, 0), "
    "COALESCE(h.id, '')\n"
    "         FROM message m\n"
    "         JOIN chat_message_join j ON j.message_id = m.ROWID\n"
    "         JOIN chat c ON c.ROWID = j.chat_id\n"
    "         LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
    "         WHERE c.guid = ?1 AND m.is_from_me = 0 AND m.ROWID > ?2\n"
    "         ORDER BY m.ROWID LIMIT ?3"sv;
static_assert(kFetchAfter.size() == 389);

// MAX over an empty table is NULL, which Stmt::integer would refuse; COALESCE makes it 0.
constexpr std::string_view kMaxRowid = "SELECT COALESCE(MAX(ROWID), 0) FROM message"sv;

// The members are views and own nothing, so they must point at text that lives as long as the
// list, here string literals. missing_columns unpacks the two members by position.
struct Expected {
    std::string_view table;
    std::vector<std::string_view> columns;
};

const std::vector<Expected>& expected_columns() {
    // Never destroyed: a self-test whose result was dropped may still read
    // it while the process ends.
    static const auto& list = *new std::vector<Expected>{
        {"message",
         {"ROWID", "text", "attributedBody", "handle_id", "date", "is_from_me",
          "associated_message_type"}},
        {"chat", {"ROWID", "guid", "display_name"}},
        {"handle", {"ROWID", "id"}},
        {"chat_handle_join", {"chat_id", "handle_id"}},
        {"chat_message_join", {"chat_id", "message_id"}},
    };
    return list;
}

// Returns a copy, because the engine may overwrite its message on the next call on the same
// connection.
std::string errmsg(sqlite3* db) {
    return sqlite3_errmsg(db);
}

// Owns one prepared statement and finalizes it on destruction; copying is off because two owners
// would finalize it twice. The column getters may be called only after step() has returned true.
// Parameters are numbered from 1, columns from 0.
class Stmt {
  public:
    Stmt() = default;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt() { sqlite3_finalize(stmt_); }

    // Fills an object the caller owns, since a Stmt can be neither copied nor moved; the returned
    // pointer is just `into` again. Pass a fresh Stmt: a statement already held would be
    // overwritten without being finalized.
    static Result<Stmt*> prepare(sqlite3* db, std::string_view sql, Stmt& into) {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &into.stmt_,
                               nullptr) != SQLITE_OK)
            return fail(errmsg(db));
        into.db_ = db;
        return &into;
    }

    // True for a row, false when done.
    Result<bool> step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        // A lock that outlasts the busy timeout set in open() also ends up here, as an error and
        // not as the end of the rows.
        return fail(errmsg(db_));
    }

    Result<void> bind_text(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes the engine take its own copy, so `v` need not live until step().
        if (sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK)
            return fail(errmsg(db_));
        return {};
    }
    Result<void> bind_int(int i, std::int64_t v) {
        if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) return fail(errmsg(db_));
        return {};
    }
    // Both calls are needed: sqlite3_reset lets the statement run again but keeps the old
    // bindings. Its return code only repeats a failure that step() has already reported, so it is
    // ignored.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    // Each column is read with one fixed type; anything else is a conversion
    // failure rather than a silent coercion.
    Result<std::int64_t> integer(int i) const {
        if (int t = sqlite3_column_type(stmt_, i); t != SQLITE_INTEGER) return fail(bad_type(i, t));
        return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
    }
    Result<std::optional<std::string>> opt_text(int i) const {
        const int t = sqlite3_column_type(stmt_, i);
        if (t == SQLITE_NULL) return std::optional<std::string>();
        if (t != SQLITE_TEXT) return fail(bad_type(i, t));
        // The text is fetched before its byte count, so that the count belongs to the UTF-8 form.
        // Using the count also keeps bytes after an embedded NUL.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        std::string s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
        // SQLite does not check that stored text is valid UTF-8, so it is checked here before the
        // string goes any further.
        if (!utf8::valid(s))
            return fail("Conversion error from type Text at index: " + std::to_string(i) +
                        ", name: " + name(i) + ", invalid UTF-8");
        return std::optional<std::string>(std::move(s));
    }
    // For columns that must have a value: NULL becomes the same kind of error as a wrong type.
    Result<std::string> text(int i) const {
        auto v = opt_text(i);
        if (!v) return fail(v.error());
        if (!*v) return fail(bad_type(i, SQLITE_NULL));
        return std::move(**v);
    }
    Result<std::optional<std::string>> opt_blob(int i) const {
        const int t = sqlite3_column_type(stmt_, i);
        if (t == SQLITE_NULL) return std::optional<std::string>();
        if (t != SQLITE_BLOB) return fail(bad_type(i, t));
        // The engine returns a null pointer for a blob of length zero; that gives an empty string,
        // distinct from the none that stands for NULL.
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        return std::optional<std::string>(
            std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
    }

  private:
    std::string name(int i) const {
        const char* n = sqlite3_column_name(stmt_, i);
        return n ? n : "?";
    }
    std::string bad_type(int i, int t) const {
        const char* type = t == SQLITE_NULL      ? "Null"
                           : t == SQLITE_INTEGER ? "Integer"
                           : t == SQLITE_FLOAT   ? "Real"
                           : t == SQLITE_TEXT    ? "Text"
                                                 : "Blob";
        return "Invalid column type " + std::string(type) + " at index: " + std::to_string(i) +
               ", name: " + name(i);
    }

    // Borrowed, and used only to fetch error texts; the connection must outlive the statement.
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// Both ranges include their ends: 2006 is passed over, 2007 is not, and neither is the 0 that the
// query supplies for a NULL type.
bool passed_over_type(std::int64_t t) {
    // Tapbacks and their removal: reactions to a message, not messages.
    return (t >= 2000 && t <= 2006) || (t >= 3000 && t <= 3006);
}

// One result row of the fetch, or the reason it cannot be read.
Result<Row> read_row(const Stmt& st, std::int64_t rowid) {
    auto stored = st.opt_text(1);
    if (!stored) return fail(stored.error());
    auto body = st.opt_blob(2);
    if (!body) return fail(body.error());
    auto assoc = st.integer(4);
    if (!assoc) return fail(assoc.error());

    // A non-empty text column wins and the body is then not decoded, even if the text is only
    // spaces; such a row is skipped below. NULL or empty text falls back to the body.
    std::optional<std::string> text;
    if (*stored && !(*stored)->empty())
        text = std::move(**stored);
    else if (*body)
        text = typedstream::decode_attributed_body(**body);

    // Trimming serves only this test; a forwarded text keeps its outer whitespace. The handle and
    // date are read afterwards, so a row skipped here is not reported as unreadable because of a
    // NULL date.
    if (!text || passed_over_type(*assoc) || utf8::trim(*text).empty())
        return Row{Row::Skip{rowid, std::nullopt}};

    auto handle = st.text(5);
    if (!handle) return fail(handle.error());
    auto date = st.integer(3);
    if (!date) return fail(date.error());
    return Row{Row::Message{rowid, std::move(*handle), std::move(*text), sent_at(*date)}};
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 0000-03-01. With years starting in March, the leap day comes last and month
    // lengths follow one formula. For 2001-01-01, z is 11323 and becomes 730791, giving era 5, doe
    // 306, yoe 0, doy 306 and mp 10, hence day 1, month 1, year 2001.
    z += 719468;
    // An era is 400 years, or 146097 days. Subtracting 146096 first makes the division round down
    // for negative z: -1 gives era -1, not 0.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year that began in the previous calendar
    // year, so one is added back.
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

Connection::Connection(Connection&& other) noexcept : db_(other.db_) {
    // Without this both objects would close the same handle.
    other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // Closing a null handle does nothing, so an empty or moved-from Connection needs no
        // special case here or in the destructor.
        sqlite3_close_v2(db_);
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

Connection::~Connection() {
    sqlite3_close_v2(db_);
}

void to_json(nlohmann::json& j, const Chat& chat) {
    j = nlohmann::json::object();
    // The key is present even without a name, with null as its value.
    j["display_name"] = chat.display_name ? nlohmann::json(*chat.display_name) : nullptr;
    j["guid"] = chat.guid;
    j["participants"] = chat.participants;
}

std::int64_t Row::rowid() const {
    return std::visit([](const auto& r) { return r.rowid; }, value);
}

Result<Connection> open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes ownership before the result is checked, because a failed open usually still yields a
    // handle that must be closed. The error text is copied out before `conn` is destroyed.
    Connection conn(db);
    if (rc != SQLITE_OK) {
        // There is no handle when the engine could not allocate one, so the text has to come from
        // the code alone.
        if (!db) return fail(sqlite3_errstr(rc));
        return fail(errmsg(db));
    }
    if (sqlite3_busy_timeout(db, 2000) != SQLITE_OK) return fail(errmsg(db));
    return conn;
}

// Works in two passes: it collects the chats first, then runs one reused participants statement
// for each of them. Unlike fetch_after, it gives up the whole list on the first column that cannot
// be read.
Result<std::vector<Chat>> list_chats(Connection& conn) {
    struct Found {
        std::int64_t rowid;
        std::string guid;
        std::optional<std::string> name;
    };
    std::vector<Found> found;
    {
        Stmt st;
        if (auto p = Stmt::prepare(conn.handle(), kListChats, st); !p) return fail(p.error());
        for (;;) {
            auto more = st.step();
            if (!more) return fail(more.error());
            if (!*more) break;
            auto rowid = st.integer(0);
            if (!rowid) return fail(rowid.error());
            auto guid = st.text(1);
            if (!guid) return fail(guid.error());
            auto name = st.opt_text(2);
            if (!name) return fail(name.error());
            found.push_back({*rowid, std::move(*guid), std::move(*name)});
        }
    }

    Stmt st;
    if (auto p = Stmt::prepare(conn.handle(), kParticipants, st); !p) return fail(p.error());
    std::vector<Chat> chats;
    chats.reserve(found.size());
    for (auto& f : found) {
        // A statement that has been stepped refuses new bindings until it is reset. On the first
        // pass this has no effect.
        st.reset();
        if (auto b = st.bind_int(1, f.rowid); !b) return fail(b.error());
        Chat chat{std::move(f.guid), std::move(f.name), {}};
        for (;;) {
            auto more = st.step();
            if (!more) return fail(more.error());
            if (!*more) break;
            auto id = st.text(0);
            if (!id) return fail(id.error());
            chat.participants.push_back(std::move(*id));
        }
        chats.push_back(std::move(chat));
    }
    return chats;
}

// `limit` counts skipped rows too, so a result of nothing but skips can still have messages after
// it. To continue, pass the last row's rowid as `after`.
Result<std::vector<Row>> fetch_after(Connection& conn, const std::string& guid, std::int64_t after,
                                     std::int64_t limit) {
    Stmt st;
    if (auto p = Stmt::prepare(conn.handle(), kFetchAfter, st); !p) return fail(p.error());
    if (auto b = st.bind_text(1, guid); !b) return fail(b.error());
    if (auto b = st.bind_int(2, after); !b) return fail(b.error());
    if (auto b = st.bind_int(3, limit); !b) return fail(b.error());

    std::vector<Row> rows;
    for (;;) {
        auto more = st.step();
        if (!more) return fail(more.error());
        if (!*more) break;
        // Read outside read_row because a Skip needs the rowid; if this fails, the whole call
        // fails.
        auto rowid = st.integer(0);
        if (!rowid) return fail(rowid.error());
        auto row = read_row(st, *rowid);
        if (!row) {
            // One unreadable row must not hold the relay back for ever: pass
            // it over and say so once.
            diag::line("relay: skipping unreadable message " + std::to_string(*rowid) + ": " +
                       row.error());
            rows.push_back(Row{Row::Skip{*rowid, row.error()}});
            continue;
        }
        rows.push_back(std::move(*row));
    }
    return rows;
}

Result<std::int64_t> max_rowid(Connection& conn) {
    Stmt st;
    if (auto p = Stmt::prepare(conn.handle(), kMaxRowid, st); !p) return fail(p.error());
    auto more = st.step();
    if (!more) return fail(more.error());
    if (!*more) return fail("query returned no rows");
    return st.integer(0);
}

// A table that does not exist yields no rows rather than an error, so all its expected columns are
// reported as missing.
Result<std::vector<std::string>> missing_columns(Connection& conn) {
    std::vector<std::string> missing;
    for (const auto& [table, columns] : expected_columns()) {
        // The table names are our own fixed list, never outside input.
        const std::string sql = "SELECT name FROM pragma_table_info('" + std::string(table) + "')";
        Stmt st;
        if (auto p = Stmt::prepare(conn.handle(), sql, st); !p) return fail(p.error());
        std::vector<std::string> names;
        for (;;) {
            auto more = st.step();
            if (!more) return fail(more.error());
            if (!*more) break;
            auto name = st.text(0);
            if (!name) return fail(name.error());
            names.push_back(std::move(*name));
        }
        for (auto column : columns) {
            bool present = false;
            // The comparison is exact, including upper and lower case.
            for (const auto& n : names) present = present || n == column;
            if (!present) missing.push_back(std::string(table) + "." + std::string(column));
        }
    }
    return missing;
}

// The size of the value decides its unit: beyond 100'000'000'000 either way it is nanoseconds,
// otherwise seconds. For example, 700'000'000'000'000'000 becomes 700'000'000 s, then
// 1'678'307'200 s since 1970, shown as 2023-03-08T20:26:40Z.
std::string sent_at(std::int64_t date) {
    constexpr std::int64_t kNanosAbove = 100'000'000'000;
    constexpr std::int64_t kEpoch2001 = 978'307'200;
    constexpr std::int64_t kMin = -377'705'116'800;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t kMax = 253'402'300'799;   // 9999-12-31T23:59:59Z
    constexpr const char* kFallback = "2001-01-01T00:00:00Z";

    // |date| is compared without negating it, which would overflow at INT64_MIN.
    const bool nanos = date > kNanosAbove || date < -kNanosAbove;
    const std::int64_t secs = nanos ? date / 1'000'000'000 : date;
    // Cannot overflow: `secs` is at most 100'000'000'000 in size on either branch.
    const std::int64_t u = secs + kEpoch2001;
    if (u < kMin || u > kMax) return kFallback;

    std::int64_t days = u / 86400;
    std::int64_t rem = u % 86400;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. For u = -1,
    // days 0 and rem -1 become days -1 and rem 86399, which is 1969-12-31T23:59:59Z.
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    civil_from_days(days, y, m, d);
    if (y < 0 || y > 9999) return kFallback;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(y), m, d, static_cast<long long>(rem / 3600),
                  static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
    return buf;
}

}  // namespace relay::chatdb
