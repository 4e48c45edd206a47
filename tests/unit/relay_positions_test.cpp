/*
 * Exercises the two pieces of relay state kept on disk, a chat position and a list of sent ids, by
 * writing JSON files in a temporary directory and reading them back. Loading is strict but quiet:
 * malformed content or a missing file gives no position or an empty list. Saving reports trouble
 * to the caller, through a result for the position and a log callback for the ids. The starting
 * position is read from a Messages database built for the test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "relay/cursor.h"
#include "relay/service.h"
#include "support/messages_db.h"
#include "support/paths.h"

using relay::chatdb::Cursor;
using relay::service::SentIds;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

TEST(RelayCursor, LoadsOnlyAValidPositionOfTheSameChat) {
    struct Case {
        std::string file;
        std::string guid;
        std::optional<std::int64_t> rowid;
    };
    // Both an object and a two-element array are accepted, and unknown keys are ignored. A
    // repeated key, a fraction such as 5.0, text after the JSON or a number one above the signed
    // 64-bit maximum rejects the whole file.
    const std::vector<Case> cases = {
        {R"({"guid":"X","rowid":5})", "X", 5},
        {R"({"guid":"X","rowid":5})", "Y", std::nullopt},
        {R"({"rowid":5,"guid":"X","extra":true})", "X", 5},
        {" \n{\"guid\":\"X\",\"rowid\":-3}\n ", "X", -3},
        {R"(["X",7])", "X", 7},
        {R"({"guid":"X"})", "X", std::nullopt},
        {R"({"guid":"X","rowid":"5"})", "X", std::nullopt},
        {R"({"guid":"X","rowid":5.0})", "X", std::nullopt},
        {R"({"guid":"X","rowid":9223372036854775808})", "X", std::nullopt},
        {R"({"guid":"X","rowid":5}x)", "X", std::nullopt},
        {R"({"guid":"X","rowid":5,"rowid":6})", "X", std::nullopt},
        {R"({"guid":"X","guid":"X","rowid":5})", "X", std::nullopt},
        {"", "X", std::nullopt},
        {"null", "X", std::nullopt},
    };
    TempDir dir;
    for (const auto& c : cases) {
        write_file(dir / "c.json", c.file);
        auto got = Cursor::load(dir / "c.json", c.guid);
        EXPECT_EQ(got ? std::optional(got->rowid) : std::nullopt, c.rowid) << c.file;
        if (got) {
            EXPECT_EQ(got->guid, c.guid);
        }
    }
    EXPECT_FALSE(Cursor::load(dir / "missing.json", "X"));
}

TEST(RelayCursor, SavesCompactlyAndReportsFailures) {
    TempDir dir;
    auto path = dir / "nested" / "relay-cursor.json";
    // A true result means failure, hence ASSERT_FALSE. Nothing else creates the nested folder, so
    // save must do it. The extra parentheses keep the comma in the braces from splitting the
    // macro's arguments.
    ASSERT_FALSE((Cursor{"X", 12}.save(path)));
    EXPECT_EQ(read_file(path), R"({"guid":"X","rowid":12})");
    // The quote is escaped, while the two UTF-8 bytes are written as they are. This shorter or
    // longer text must fully replace the earlier file.
    ASSERT_FALSE((Cursor{"a\"b;+;\xC3\xA9", -1}.save(path)));
    EXPECT_EQ(read_file(path), "{\"guid\":\"a\\\"b;+;\xC3\xA9\",\"rowid\":-1}");
    EXPECT_EQ(Cursor::load(path, "a\"b;+;\xC3\xA9")->rowid, -1);

    // A regular file stands where the parent folder should be, so the folder cannot be created
    // whatever the user's permissions.
    write_file(dir / "file", "x");
    EXPECT_TRUE((Cursor{"X", 1}.save(dir / "file" / "relay-cursor.json")));
}

TEST(RelayCursor, StartsAtTheHighestRowOfTheWholeTable) {
    TempDir dir;
    testsupport::MessagesDb db(dir / "chat.db");
    auto chat = db.add_chat("iMessage;+;A");
    auto other = db.add_chat("iMessage;+;B");
    {
        // With no messages at all the position is 0. The block closes this connection before rows
        // are added.
        auto conn = relay::chatdb::open(db.path());
        ASSERT_TRUE(conn);
        EXPECT_EQ(Cursor::start_now(*conn, "iMessage;+;A"), (Cursor{"iMessage;+;A", 0}));
    }
    db.add_text(chat, "one");
    // The newest row belongs to the other chat, yet it becomes the position for chat A, because
    // the highest row is not filtered by chat.
    auto last = db.add_text(other, "two");
    auto conn = relay::chatdb::open(db.path());
    ASSERT_TRUE(conn);
    EXPECT_EQ(Cursor::start_now(*conn, "iMessage;+;A"), (Cursor{"iMessage;+;A", last}));
}

TEST(RelaySentIds, LoadsArraysOfStringsOnly) {
    struct Case {
        std::string file;
        std::vector<std::string> ids;
    };
    // One element that is not a string empties the whole result: ["a",1] does not yield "a". Order
    // and duplicates survive loading.
    const std::vector<Case> cases = {
        {R"(["a","b","a"])", {"a", "b", "a"}},
        {"[]", {}},
        {R"({"ids":["a"]})", {}},
        {R"(["a",1])", {}},
        {R"(["a"] x)", {}},
        {"", {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        write_file(dir / "s.json", c.file);
        EXPECT_EQ(SentIds::load(dir / "s.json").ids, c.ids) << c.file;
    }
    auto missing = SentIds::load(dir / "none.json");
    EXPECT_TRUE(missing.ids.empty());
    // The path is kept even when the file is missing, so a later add knows where to write.
    EXPECT_EQ(missing.path, dir / "none.json");
}

TEST(RelaySentIds, KeepsTheNewestTwoHundredAndWritesCompactly) {
    TempDir dir;
    auto path = dir / "relay-sent.json";
    std::string text = "[";
    for (int i = 0; i < 250; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    write_file(path, text + "]");

    auto sent = SentIds::load(path);
    EXPECT_EQ(sent.ids.size(), 250u);  // no limit on loading
    // The list grows from 250 to 251 entries, then the 51 oldest, "0" to "50", are dropped,
    // leaving "51" to "250".
    sent.add("250");
    ASSERT_EQ(sent.ids.size(), 200u);
    EXPECT_EQ(sent.ids.front(), "51");
    EXPECT_EQ(sent.ids.back(), "250");
    EXPECT_EQ(SentIds::load(path).ids, sent.ids);
    EXPECT_EQ(read_file(path).find_first_of(" \n"), std::string::npos);

    SentIds small{dir / "small.json", {}};
    small.add("x");
    small.add("x");  // an addition does not look for an earlier copy
    EXPECT_EQ(read_file(dir / "small.json"), R"(["x","x"])");
    EXPECT_TRUE(small.contains("x"));
    EXPECT_FALSE(small.contains("X"));
}

TEST(RelaySentIds, FailedWriteIsReportedAndTheIdKept) {
    TempDir dir;
    write_file(dir / "file", "x");
    SentIds sent{dir / "file" / "relay-sent.json", {}};
    std::vector<std::string> lines;
    // The callback receives a view, so the text is copied to outlive the call.
    sent.add("7", [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(lines[0].rfind("relay: cannot save sent ids: ", 0), 0u);
    EXPECT_GT(lines[0].size(), std::string("relay: cannot save sent ids: ").size());
    EXPECT_EQ(sent.ids, std::vector<std::string>{"7"});
}
