/*
 * Checks the reading of a Messages database: opening it, listing group chats, fetching the
 * messages after a position, checking the columns and converting dates. MessagesDb builds a small
 * database in a temporary folder and the code under test reads it through a connection of its own,
 * so the two meet only in the file. A fetch returns a row for each incoming message of the chat,
 * either a message or a skip, and the last rowid is the position for the next fetch. The lock
 * tests add a second connection or process that holds the file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "proc.h"
#include "relay/chatdb.h"
#include "relay/typedstream.h"
#include "support/messages_db.h"
#include "support/paths.h"

namespace relay::chatdb {
// GoogleTest finds this by the namespace of Row, so it has to stay in relay::chatdb. Without it a
// failed comparison would print raw bytes.
void PrintTo(const Row& r, std::ostream* os) {
    if (const auto* m = r.message())
        *os << "Message{" << m->rowid << ", \"" << m->handle << "\", \"" << m->text << "\", "
            << m->sent_at << "}";
    else
        *os << "Skip{" << r.rowid() << "}";
}
}  // namespace relay::chatdb

namespace chatdb = relay::chatdb;
using chatdb::Row;
using testsupport::MessagesDb;
using testsupport::TempDir;

namespace {

const std::string kGroup = "iMessage;+;chat100";

// A minimal archived string holding `text`, written from the archive layout.
std::string body(const std::string& text) {
    std::string b = std::string(
        "\x04\x0B"
        "streamtyped"
        "\x08"
        "NSString"
        "\x84\x01\x2B");
    // The length goes into a single byte and counts bytes, not characters: "from body" gives 9.
    // The texts passed in have to stay short, as a larger length would not fit.
    b.push_back(static_cast<char>(text.size()));
    return b + text;
}

// The default time is what the date 700000000 converts to, so tests that leave the date alone can
// leave this out as well.
Row msg(std::int64_t rowid, std::string text, std::string handle = "",
        std::string sent = "2023-03-08T20:26:40Z") {
    return Row{Row::Message{rowid, std::move(handle), std::move(text), std::move(sent)}};
}
// A skip without a reason: the row was read but holds nothing to pass on. Unreadable rows carry a
// reason and are checked field by field instead.
Row skip(std::int64_t rowid) {
    return Row{Row::Skip{rowid, std::nullopt}};
}

// ASSERT macros only work in functions that return void, so a failure is recorded with EXPECT and
// an empty connection is returned to let the caller go on.
chatdb::Connection open_ok(const std::filesystem::path& p) {
    auto c = chatdb::open(p);
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : chatdb::Connection{};
}

// Opens a new connection for each call, so a result never depends on what an earlier fetch left
// behind.
std::vector<Row> fetch(const std::filesystem::path& p, std::int64_t after = 0,
                       std::int64_t limit = 200, const std::string& guid = kGroup) {
    auto conn = open_ok(p);
    auto rows = chatdb::fetch_after(conn, guid, after, limit);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<Row>{};
}

class ChatDb : public ::testing::Test {
  protected:
    TempDir dir;
    // Built from dir and therefore declared after it. Nothing is created at this path until a test
    // does so.
    std::filesystem::path path = dir / "chat.db";
};

}  // namespace

TEST_F(ChatDb, OpenNeverCreatesTheFile) {
    auto c = chatdb::open(path);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ChatDb, OpenIsReadOnly) {
    MessagesDb db(path);
    auto conn = open_ok(path);
    char* err = nullptr;
    // The insert has to be refused by the connection itself, since the file and its folder are
    // writable to the test.
    EXPECT_NE(SQLITE_OK, sqlite3_exec(conn.handle(), "INSERT INTO chat (guid) VALUES ('x')",
                                      nullptr, nullptr, &err));
    EXPECT_THAT(err, ::testing::HasSubstr("readonly"));
    sqlite3_free(err);
}

TEST_F(ChatDb, NotADatabaseFailsOnFirstRead) {
    testsupport::write_file(path, std::string(4096, 'x'));
    // Opening succeeds because SQLite does not look at the content until the first query, so
    // callers must expect this error from any read.
    auto conn = open_ok(path);
    auto n = chatdb::max_rowid(conn);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "file is not a database");
}

TEST_F(ChatDb, StatementsAreSentByteForByte) {
    MessagesDb db(path);
    const auto chat = db.add_chat(kGroup, "Team");
    const auto alice = db.add_handle("+15550001");
    db.add_participant(chat, alice);
    db.add_text(chat, "hi", alice);
    auto conn = open_ok(path);
    std::vector<std::string> sent;
    // The callback receives the SQL as it was prepared, with ?1 still in place, each time a
    // statement starts to run. That makes the comparison independent of the bound values.
    sqlite3_trace_v2(
        conn.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* into, void*, void* sql) {
            static_cast<std::vector<std::string>*>(into)->push_back(static_cast<const char*>(sql));
            return 0;
        },
        &sent);
    // Three calls give four statements, because list_chats looks up the participants with a second
    // one. That one appears once, as only one chat is stored.
    ASSERT_TRUE(chatdb::list_chats(conn));
    ASSERT_TRUE(chatdb::fetch_after(conn, kGroup, 0, 10));
    ASSERT_TRUE(chatdb::max_rowid(conn));

    // Lines joined by one line feed, each indented by its count of spaces.
    auto lines = [](std::vector<std::pair<int, std::string>> parts) {
        std::string out;
        for (const auto& [indent, text] : parts)
            out += (out.empty() ? "" : "\n") + std::string(std::size_t(indent), ' ') + text;
        return out;
    };
    const std::vector<std::string> want = {
        lines({{0, "SELECT c.ROWID, c.guid, NULLIF(c.display_name, '') FROM chat c"},
               {9, "WHERE c.guid LIKE '%;+;%'"},
               {9,
                "ORDER BY (SELECT MAX(m.date) FROM chat_message_join j JOIN message m ON "
                "m.ROWID = j.message_id"},
               {19, "WHERE j.chat_id = c.ROWID) DESC NULLS LAST, c.ROWID DESC"},
               {9, "LIMIT 200"}}),
        "SELECT h.id FROM chat_handle_join j JOIN handle h ON h.ROWID = j.handle_id WHERE "
        "j.chat_id = ?1 ORDER BY h.id",
        lines({{0,
                "SELECT m.ROWID, m.text, m.attributedBody, m.date, "
                "COALESCE(m.associated_message_type, 0), COALESCE(h.id, '')"},
               {9, "FROM message m"},
               {9, "JOIN chat_message_join j ON j.message_id = m.ROWID"},
               {9, "JOIN chat c ON c.ROWID = j.chat_id"},
               {9, "LEFT JOIN handle h ON h.ROWID = m.handle_id"},
               {9, "WHERE c.guid = ?1 AND m.is_from_me = 0 AND m.ROWID > ?2"},
               {9, "ORDER BY m.ROWID LIMIT ?3"}}),
        "SELECT COALESCE(MAX(ROWID), 0) FROM message",
    };
    EXPECT_EQ(sent, want);
    // The lengths check the expected strings themselves, so a space lost from the list above shows
    // up even if the code lost the same one.
    EXPECT_EQ(want[0].size(), 296u);
    EXPECT_EQ(want[1].size(), 109u);
    EXPECT_EQ(want[2].size(), 389u);
}

TEST_F(ChatDb, FetchChoosesTextAndPassesOverNonMessages) {
    MessagesDb db(path);
    const auto chat = db.add_chat(kGroup, "Team");
    const auto alice = db.add_handle("+15550001");
    using M = MessagesDb::Message;
    struct Case {
        M m;
        std::optional<std::string> text;  // none: passed over
    };
    // The text column wins unless it is empty or NULL, and then the archived body is used. A text
    // of nothing but white space is passed over, yet "  hi  " keeps its spaces, so blanks are
    // tested for and not trimmed. The associated types mark the edges of two ranges: 2000 to 2006
    // and 3000 to 3006 are passed over, while their neighbours 1999, 2007, 2999 and 3007 come
    // through. A NULL type counts as an ordinary message.
    const Case cases[] = {
        {{"hello", body("ignored"), alice}, "hello"},
        {{"", body("hi"), alice}, "hi"},
        {{std::nullopt, body("from body"), alice}, "from body"},
        {{std::nullopt, std::nullopt, alice}, std::nullopt},
        {{"", std::nullopt, alice}, std::nullopt},
        {{std::nullopt, "not an archive", alice}, std::nullopt},
        {{"  hi  ", std::nullopt, alice}, "  hi  "},
        {{"   ", std::nullopt, alice}, std::nullopt},
        {{"\n", std::nullopt, alice}, std::nullopt},
        {{"\xE3\x80\x80", std::nullopt, alice}, std::nullopt},  // ideographic space
        {{std::nullopt, body(" \t "), alice}, std::nullopt},
        {{"t1999", {}, alice, 700000000, 0, 1999}, "t1999"},
        {{"t2000", {}, alice, 700000000, 0, 2000}, std::nullopt},
        {{"t2006", {}, alice, 700000000, 0, 2006}, std::nullopt},
        {{"t2007", {}, alice, 700000000, 0, 2007}, "t2007"},
        {{"t2999", {}, alice, 700000000, 0, 2999}, "t2999"},
        {{"t3000", {}, alice, 700000000, 0, 3000}, std::nullopt},
        {{"t3006", {}, alice, 700000000, 0, 3006}, std::nullopt},
        {{"t3007", {}, alice, 700000000, 0, 3007}, "t3007"},
        {{"tnull", {}, alice, 700000000, 0, std::nullopt}, "tnull"},
        // A NULL date does no harm in a row that is passed over anyway.
        {{"tapback", {}, alice, std::nullopt, 0, 2001}, std::nullopt},
    };
    std::vector<Row> want;
    for (const auto& c : cases) {
        const auto id = db.add_message(chat, c.m);
        // A row that is passed over still comes back with its rowid, so a reader can move its
        // position beyond it and does not fetch it again.
        want.push_back(c.text ? msg(id, *c.text, "+15550001") : skip(id));
    }
    EXPECT_EQ(fetch(path), want);
}

TEST_F(ChatDb, FetchFiltersBySenderChatAndPosition) {
    MessagesDb db(path);
    const auto chat = db.add_chat(kGroup);
    const auto other = db.add_chat("iMessage;+;chat200");
    const auto bob = db.add_handle("bob@example.com");
    const auto a = db.add_text(chat, "first", bob);
    MessagesDb::Message mine;
    mine.text = "mine";
    // Own messages and those of other chats are excluded by the query, so they do not even appear
    // as skips.
    mine.is_from_me = 1;
    db.add_message(chat, mine);
    db.add_text(other, "elsewhere", bob);
    const auto b = db.add_text(chat, "no handle");
    // No handle has the id 999. The outer join keeps the message and gives it an empty sender; an
    // inner join would lose it silently.
    const auto c = db.add_text(chat, "dangling handle", 999);

    EXPECT_EQ(fetch(path), (std::vector<Row>{msg(a, "first", "bob@example.com"),
                                             msg(b, "no handle"), msg(c, "dangling handle")}));
    // The position is exclusive: the message with rowid a itself is not returned again.
    EXPECT_EQ(fetch(path, a), (std::vector<Row>{msg(b, "no handle"), msg(c, "dangling handle")}));
    EXPECT_TRUE(fetch(path, c).empty());
    EXPECT_TRUE(fetch(path, 0, 200, "iMessage;+;nope").empty());
}

TEST_F(ChatDb, FetchWorksOffABacklogInBatches) {
    MessagesDb db(path);
    const auto chat = db.add_chat(kGroup);
    // One transaction for all the inserts, since a commit for each of the 250 would be slow.
    db.exec("BEGIN");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 250; ++i) ids.push_back(db.add_text(chat, "m" + std::to_string(i)));
    db.exec("COMMIT");

    auto first = fetch(path, 0, 200);
    ASSERT_EQ(first.size(), 200u);
    EXPECT_EQ(first.front().rowid(), ids[0]);
    EXPECT_EQ(first.back().rowid(), ids[199]);
    // Continues from the last rowid of the first batch. 250 messages less the 200 already read
    // leave 50, with none repeated or missed at the border.
    auto rest = fetch(path, first.back().rowid(), 200);
    ASSERT_EQ(rest.size(), 50u);
    EXPECT_EQ(rest.front().rowid(), ids[200]);
    EXPECT_EQ(rest.back().rowid(), ids[249]);
}

TEST_F(ChatDb, DatesInSecondsAndNanosecondsGiveTheSameTime) {
    MessagesDb db(path);
    const auto chat = db.add_chat(kGroup);
    MessagesDb::Message m;
    m.text = "s";
    m.date = 700000000;
    const auto s = db.add_message(chat, m);
    m.text = "ns";
    // The same moment as above times 1,000,000,000. The size of the number decides the unit; the
    // Dates test below has the exact border.
    m.date = 700000000000000000;
    const auto ns = db.add_message(chat, m);
    EXPECT_EQ(fetch(path), (std::vector<Row>{msg(s, "s"), msg(ns, "ns")}));
}

TEST_F(ChatDb, AnUnreadableRowIsPassedOverWithOneLine) {
    MessagesDb db(path);
    const auto chat = db.add_chat(kGroup);
    const auto before = db.add_text(chat, "before");
    int n = 0;
    // Inserts a message by raw SQL with one column replaced and the others valid, so the error can
    // only come from that column. It returns the new rowid.
    auto poison = [&](const std::string& column, const std::string& value) {
        std::vector<std::pair<std::string, std::string>> cols = {{"text", "'x'"},
                                                                 {"attributedBody", "NULL"},
                                                                 {"date", "700000000"},
                                                                 {"associated_message_type", "0"}};
        std::string names = "guid", values = "'poison" + std::to_string(++n) + "'";
        for (auto& [c, v] : cols) {
            names += ", " + c;
            values += ", " + (c == column ? value : v);
        }
        db.exec("INSERT INTO message (" + names + ") VALUES (" + values + ")");
        // Has to be read before the next insert, which would replace it with the rowid of the join
        // row.
        const auto id = sqlite3_last_insert_rowid(db.handle());
        db.exec("INSERT INTO chat_message_join (chat_id, message_id) VALUES (" +
                std::to_string(chat) + ", " + std::to_string(id) + ")");
        return id;
    };
    struct Case {
        std::string column, value, error;
    };
    // The index counts the columns of the fetch query from 0: text is 1, attributedBody 2, date 3
    // and the associated type 4. In X'C328' the first byte announces a two-byte character, but 28
    // cannot continue one. X'6869' would spell "hi", but a blob is refused where text is expected.
    const std::vector<Case> cases = {
        {"text", "CAST(X'C328' AS TEXT)", "invalid UTF-8"},
        {"text", "X'6869'", "Invalid column type Blob at index: 1"},
        {"attributedBody", "'a text'", "Invalid column type Text at index: 2"},
        {"associated_message_type", "'tapback'", "Invalid column type Text at index: 4"},
        {"date", "NULL", "Invalid column type Null at index: 3"},
        {"date", "1.5", "Invalid column type Real at index: 3"},
    };
    std::vector<std::int64_t> ids;
    for (const auto& c : cases) ids.push_back(poison(c.column, c.value));
    const auto after = db.add_text(chat, "after");

    // Captured around the fetch alone, so the lines counted below come from reading the rows.
    testing::internal::CaptureStderr();
    const auto rows = fetch(path);
    const std::string err = testing::internal::GetCapturedStderr();

    // The six bad rows stay in the result between the two good ones, so one bad row costs neither
    // the batch nor the messages after it.
    ASSERT_EQ(rows.size(), cases.size() + 2);
    EXPECT_EQ(rows.front(), msg(before, "before"));
    EXPECT_EQ(rows.back(), msg(after, "after"));
    std::vector<std::string> lines;
    // Only text that ends in a line feed counts as a line, so a message without one would fail the
    // count below.
    for (std::size_t i = 0, start = 0; i < err.size(); ++i)
        if (err[i] == '\n') {
            lines.push_back(err.substr(start, i - start));
            start = i + 1;
        }
    ASSERT_EQ(lines.size(), cases.size()) << err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].column + " = " + cases[i].value);
        // Row 0 is the message "before", so case i is found at i + 1.
        const auto* s = std::get_if<Row::Skip>(&rows[i + 1].value);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->rowid, ids[i]);
        ASSERT_TRUE(s->unreadable);
        EXPECT_THAT(*s->unreadable, ::testing::HasSubstr(cases[i].error));
        EXPECT_EQ(lines[i], "relay: skipping unreadable message " + std::to_string(ids[i]) + ": " +
                                *s->unreadable);
    }
}

TEST_F(ChatDb, ListsGroupChatsNewestFirst) {
    MessagesDb db(path);
    // The two quiet chats hold no messages and so have no latest date. They come after the dated
    // ones, the higher rowid first, which puts quiet2 ahead of quiet.
    const auto quiet = db.add_chat("iMessage;+;quiet", "Quiet");
    const auto old = db.add_chat("iMessage;+;old", "");
    // The minus sign in the guid keeps this chat out of the list, as the query asks for ;+; in it.
    db.add_chat("iMessage;-;+15550001", "Direct");
    const auto fresh = db.add_chat("any;+;fresh");
    const auto quiet2 = db.add_chat("SMS;+;quiet2", "Second quiet");
    MessagesDb::Message m;
    m.text = "x";
    // The date 100 puts this chat behind fresh, which gets 200, although both numbers are far
    // smaller than real ones.
    m.date = 100;
    db.add_message(old, m);
    m.date = 200;
    db.add_message(fresh, m);
    const auto zed = db.add_handle("zed@example.com");
    const auto amy = db.add_handle("+15550002");
    const auto ann = db.add_handle("ann@example.com");
    // Added out of order on purpose: the list sorts participants by id, and the plus sign sorts
    // before letters.
    db.add_participant(fresh, zed);
    db.add_participant(fresh, amy);
    db.add_participant(fresh, ann);
    db.add_participant(old, amy);
    (void)quiet;
    (void)quiet2;

    auto conn = open_ok(path);
    auto chats = chatdb::list_chats(conn);
    ASSERT_TRUE(chats) << chats.error();
    using C = chatdb::Chat;
    // The empty name of the chat "old" comes back as no name, the same as for "fresh", which was
    // added without one.
    EXPECT_EQ(
        *chats,
        (std::vector<C>{
            C{"any;+;fresh", std::nullopt, {"+15550002", "ann@example.com", "zed@example.com"}},
            C{"iMessage;+;old", std::nullopt, {"+15550002"}},
            C{"SMS;+;quiet2", "Second quiet", {}},
            C{"iMessage;+;quiet", "Quiet", {}},
        }));
    EXPECT_EQ(nlohmann::json(chats->front()).dump(),
              R"({"display_name":null,"guid":"any;+;fresh","participants":["+15550002",)"
              R"("ann@example.com","zed@example.com"]})");
    EXPECT_EQ(nlohmann::json(chats->back()).dump(),
              R"({"display_name":"Quiet","guid":"iMessage;+;quiet","participants":[]})");
}

TEST_F(ChatDb, ListsAtMostTwoHundredChats) {
    MessagesDb db(path);
    db.exec("BEGIN");
    // None of these has a message, so the rowid alone decides the order. chat201 comes first, and
    // chat1 is the one that falls off the end.
    for (int i = 1; i <= 201; ++i) db.add_chat("iMessage;+;chat" + std::to_string(i));
    db.exec("COMMIT");
    auto conn = open_ok(path);
    auto chats = chatdb::list_chats(conn);
    ASSERT_TRUE(chats) << chats.error();
    ASSERT_EQ(chats->size(), 200u);
    EXPECT_EQ(chats->front().guid, "iMessage;+;chat201");
    EXPECT_EQ(chats->back().guid, "iMessage;+;chat2");
}

TEST_F(ChatDb, MaxRowidCoversEveryChat) {
    MessagesDb db(path);
    auto conn = open_ok(path);
    // An empty table gives 0 and not an error, which suits fetch_after as a start, since it asks
    // for rowids above the position.
    EXPECT_EQ(chatdb::max_rowid(conn), 0);
    const auto a = db.add_chat(kGroup);
    const auto b = db.add_chat("iMessage;+;other");
    db.add_text(a, "one");
    const auto last = db.add_text(b, "two");
    // The connection was opened before these inserts and still sees them, because each query reads
    // the current state. The highest rowid belongs to the other chat, so the result is not tied to
    // one chat.
    EXPECT_EQ(chatdb::max_rowid(conn), last);
}

TEST_F(ChatDb, MissingColumns) {
    struct Case {
        std::initializer_list<std::string> without;
        std::vector<std::string> missing;
    };
    // The first list names tables or single columns to leave out of the database. A table that is
    // gone is reported as each of its needed columns, so "handle" becomes handle.ROWID and
    // handle.id.
    const Case cases[] = {
        {{}, {}},
        {{"message.associated_message_type", "handle"},
         {"message.associated_message_type", "handle.ROWID", "handle.id"}},
        {{"message.date", "message.is_from_me"}, {"message.date", "message.is_from_me"}},
        {{"message", "chat_message_join.message_id"},
         {"message.ROWID", "message.text", "message.attributedBody", "message.handle_id",
          "message.date", "message.is_from_me", "message.associated_message_type",
          "chat_message_join.message_id"}},
        {{"chat.ROWID", "chat_handle_join"},
         {"chat.ROWID", "chat_handle_join.chat_id", "chat_handle_join.handle_id"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto p = dir / ("v" + std::to_string(n++) + ".db");
        MessagesDb db(p, c.without);
        auto conn = open_ok(p);
        EXPECT_EQ(chatdb::missing_columns(conn), c.missing) << p;
    }
}

TEST_F(ChatDb, ColumnNamesCompareExactly) {
    MessagesDb db(path, {"handle"});
    // SQLite itself ignores case in column names, but the check does not: rowid and Id both count
    // as missing here.
    db.exec("CREATE TABLE handle (rowid INTEGER PRIMARY KEY, Id TEXT)");
    auto conn = open_ok(path);
    EXPECT_EQ(chatdb::missing_columns(conn),
              (std::vector<std::string>{"handle.ROWID", "handle.id"}));
}

TEST_F(ChatDb, QueriesAgainstAMissingTableFail) {
    MessagesDb db(path, {"handle"});
    // With a chat stored, list_chats has participants to look up. Of its two queries that is the
    // one that names the handle table.
    db.add_chat(kGroup);
    auto conn = open_ok(path);
    auto rows = chatdb::fetch_after(conn, kGroup, 0, 200);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), "no such table: handle");
    auto chats = chatdb::list_chats(conn);
    ASSERT_FALSE(chats);
    EXPECT_EQ(chats.error(), "no such table: handle");
}

TEST_F(ChatDb, WaitsForABriefLockAndFailsOnALongOne) {
    {
        MessagesDb db(path);
        db.add_text(db.add_chat(kGroup), "hello");
    }
    // A writer that takes the file for itself, as Messages does while it
    // checkpoints.
    auto lock = [&] {
        sqlite3* w = nullptr;
        sqlite3_open_v2(path.c_str(), &w, SQLITE_OPEN_READWRITE, nullptr);
        // Where a write-ahead log is in use, BEGIN EXCLUSIVE alone would still let readers in; the
        // exclusive locking mode is what shuts them out.
        sqlite3_exec(w, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr,
                     nullptr);
        return w;
    };

    sqlite3* brief = lock();
    std::jthread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(brief, "COMMIT", nullptr, nullptr, nullptr);
        // In exclusive locking mode the COMMIT does not give up the file lock, so closing the
        // connection is what lets the reader go on.
        sqlite3_close_v2(brief);
    });
    EXPECT_EQ(fetch(path).size(), 1u);
    // The first writer must be finished with the file before the second takes it, as lock does not
    // check whether it succeeded.
    release.join();

    sqlite3* held = lock();
    // Opening works even under the lock because it reads nothing. The wait and the error belong to
    // the query.
    auto conn = open_ok(path);
    auto rows = chatdb::fetch_after(conn, kGroup, 0, 200);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), "database is locked");
    sqlite3_close_v2(held);
    // The same connection works once the lock is gone, so a locked database does not call for
    // opening it again.
    EXPECT_EQ(chatdb::fetch_after(conn, kGroup, 0, 200).value_or(std::vector<Row>{}).size(), 1u);
}

TEST_F(ChatDb, AnotherProcessHoldingTheLockPastTheTimeout) {
    {
        MessagesDb db(path);
        db.add_text(db.add_chat(kGroup), "hello");
    }
    // The sqlite3 tool takes the file for itself and keeps it while a shell
    // command runs: for as long as this test process lives, so a slow start
    // under load never lets the lock go early. Stopping the thread kills it
    // (with its shell); a crashed test leaves it for a second at most. Its
    // busy timeout makes it wait out the probe below: without one, a probe
    // reading at the moment it begins makes BEGIN and INSERT fail at once,
    // and the tool then holds no lock the probe could ever see.
    std::atomic<bool> ended{false};
    std::jthread holder([&](std::stop_token st) {
        // The script goes to the tool as its input. The transaction is never committed, so the
        // inserted chat vanishes when the tool is killed. kill -0 sends no signal and only asks
        // whether the process still exists.
        proc::Command cmd{"sqlite3",
                          {path.string()},
                          ".timeout 60000\nPRAGMA locking_mode=EXCLUSIVE;\nBEGIN EXCLUSIVE;\n"
                          "INSERT INTO chat (guid) VALUES ('held');\n"
                          ".shell while kill -0 " +
                              std::to_string(::getpid()) + " 2>/dev/null; do sleep 1; done\n",
                          std::chrono::hours(1)};
        (void)proc::run(cmd, st);
        ended = true;
    });
    // Wait until the lock is really held (or the tool has ended without it).
    bool held = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // The probe sets no busy timeout, so it reports SQLITE_BUSY at once instead of waiting. If the
    // tool cannot start, ended stops the loop early and the assertion below fails without the full
    // 90 s.
    while (!held && !ended && std::chrono::steady_clock::now() < limit) {
        sqlite3* probe = nullptr;
        sqlite3_open_v2(path.c_str(), &probe, SQLITE_OPEN_READONLY, nullptr);
        held = sqlite3_exec(probe, "SELECT count(*) FROM chat", nullptr, nullptr, nullptr) ==
               SQLITE_BUSY;
        sqlite3_close_v2(probe);
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(held);

    auto conn = open_ok(path);
    auto rows = chatdb::fetch_after(conn, kGroup, 0, 200);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), "database is locked");
    auto chats = chatdb::list_chats(conn);
    ASSERT_FALSE(chats);
    EXPECT_EQ(chats.error(), "database is locked");
}

TEST(ChatDbSentAt, Dates) {
    struct Case {
        std::int64_t date;
        const char* text;
    };
    // Dates count from the start of 2001. Up to 100000000000 either way they are seconds; beyond
    // that, nanoseconds, so 100000000001 is just 100 s and gives 00:01:40. A result before year 0
    // falls back to the start of 2001. Fractions are cut towards zero: INT64_MIN is -9223372036.85
    // s and gives 00:12:44, where rounding down would give 00:12:43. The last two rows check the
    // calendar: 2000 has 366 days, and 421 days and 23 hours reach 26 February 2002.
    const Case cases[] = {
        {0, "2001-01-01T00:00:00Z"},
        {700000000, "2023-03-08T20:26:40Z"},
        {700000000000000000, "2023-03-08T20:26:40Z"},
        {100000000000, "5169-11-16T09:46:40Z"},
        {100000000001, "2001-01-01T00:01:40Z"},
        {-978307200, "1970-01-01T00:00:00Z"},
        {-978307201, "1969-12-31T23:59:59Z"},
        {-1000000000000000000, "1969-04-24T22:13:20Z"},
        {-100000000000, "2001-01-01T00:00:00Z"},  // year below 0
        {-63145526400, "0000-01-01T00:00:00Z"},
        {-63145526401, "2001-01-01T00:00:00Z"},  // one second before year 0
        {INT64_MAX, "2293-04-11T23:47:16Z"},
        {INT64_MIN, "1708-09-22T00:12:44Z"},
        {-31622400, "2000-01-01T00:00:00Z"},
        {36457200, "2002-02-26T23:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(chatdb::sent_at(c.date), c.text) << c.date;
}
