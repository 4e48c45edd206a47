/*
 * Runs the relay's self-test against databases built for each case and a fake osascript program,
 * then compares the complete reports. A report lists its checks in a fixed order: database,
 * schema, decode, chats, automation. When the database cannot be read, schema and chats are marked
 * as skipped, while decode and automation still run because they do not depend on it. Texts and
 * suggested fixes are compared exactly, so a change of wording in the self-test needs the same
 * change here. The last tests cover decoding on its own and the two JSON forms of the checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/selftest.h"
#include "support/fake_mac_tools.h"
#include "support/messages_db.h"
#include "support/paths.h"

namespace relay::selftest {
// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// Check. A failed comparison then prints readable JSON.
void PrintTo(const Check& c, std::ostream* os) {
    *os << nlohmann::json(c).dump();
}
}  // namespace relay::selftest

namespace selftest = relay::selftest;
using selftest::Check;
using testsupport::FakeMacTools;
using testsupport::MessagesDb;
using testsupport::TempDir;

namespace {

const std::string kFda =
    "Open System Settings, then Privacy & Security, then Full Disk Access. Switch Sabrook on, "
    "then quit and reopen Sabrook.";
const std::string kAutomation =
    "Open System Settings, then Privacy & Security, then Automation. Under Sabrook, switch "
    "Messages on. If Sabrook is not listed, run this check again and choose Allow when macOS "
    "asks.";

// The results expected from checks that pass. The values are id, label, outcome, detail and an
// optional fix, which is empty on success.
Check database_ok{"database", "Messages database", true, "Opened read-only.", std::nullopt};
Check schema_ok{"schema", "Database layout", true, "All expected columns are present.",
                std::nullopt};
Check decode_ok{"decode", "Reading message text", true,
                "Messages of 5 to 400 bytes decode correctly.", std::nullopt};
Check automation_ok{"automation", "Sending through Messages", true, "Sabrook may control Messages.",
                    std::nullopt};

// Only the outcome, detail and fix of the chats check vary between cases, so the id and label are
// set here.
Check chats(bool ok, std::string detail, std::optional<std::string> fix = std::nullopt) {
    return {"chats", "Group chats", ok, std::move(detail), std::move(fix)};
}

// Uses the real process runner, so starting the program and reading its answer are tested too;
// only the osascript program itself is fake. The 20 seconds limit the probe.
selftest::SelfTest run(const std::filesystem::path& db) {
    return selftest::run(db, relay::sender::RealOsascript(), std::chrono::seconds(20));
}

// No database is created here, so each test chooses what, if anything, exists at the path. The
// path is built from dir, so dir must be declared before it.
class SelfTestRun : public ::testing::Test {
  protected:
    FakeMacTools tools;
    TempDir dir;
    std::filesystem::path path = dir / "chat.db";
};

}  // namespace

TEST_F(SelfTestRun, AllGood) {
    MessagesDb db(path);
    db.add_chat("iMessage;+;chat1", "Team");
    auto report = run(path);
    EXPECT_EQ(report.checks,
              (std::vector<Check>{database_ok, schema_ok, decode_ok,
                                  chats(true, "1 group chat found."), automation_ok}));
    // A full self-test starts osascript exactly once, with the probe script, so it sends no
    // message.
    EXPECT_EQ(tools.osascript_runs(),
              std::vector<std::vector<std::string>>{relay::sender::probe_args()});
}

TEST_F(SelfTestRun, NoDatabaseFile) {
    auto report = run(path);
    // A skipped check counts as not passed but carries no fix, since the database check already
    // tells the user what to do.
    const Check skipped_schema{"schema", "Database layout", false,
                               "Skipped until the database can be read.", std::nullopt};
    const Check skipped_chats = chats(false, "Skipped until the database can be read.");
    EXPECT_EQ(report.checks,
              (std::vector<Check>{
                  {"database", "Messages database", false,
                   "There is no Messages database for this Mac user.",
                   "Open Messages and sign in with the Apple ID that is in the group, then run "
                   "this check again."},
                  skipped_schema,
                  decode_ok,
                  skipped_chats,
                  automation_ok}));
    // SQLite can create a missing file when it opens one, so this makes sure that the self-test
    // leaves nothing behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SelfTestRun, DatabaseThatCannotBeRead) {
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string error;
    };
    const Case cases[] = {
        {"not a database", [&] { testsupport::write_file(path, std::string(4096, 'x')); },
         "file is not a database"},
        {"a folder", [&] { std::filesystem::create_directories(path); }, "disk I/O error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves a regular file at the path, which would keep the second from
        // creating a folder there.
        std::filesystem::remove_all(path);
        c.make();
        auto report = run(path);
        // Stops the test here if the count is wrong, because the lines below index into the list.
        // Entries 1 and 3 are schema and chats.
        ASSERT_EQ(report.checks.size(), 5u);
        EXPECT_EQ(report.checks[0], (Check{"database", "Messages database", false,
                                           "Cannot read the Messages database: " + c.error, kFda}));
        EXPECT_EQ(report.checks[1].detail, "Skipped until the database can be read.");
        EXPECT_EQ(report.checks[3].detail, "Skipped until the database can be read.");
    }
}

TEST_F(SelfTestRun, LayoutAndChats) {
    struct Case {
        std::string name;
        // Names what the database is built without, either a column as "table.column" or a whole
        // table. The strings stay alive because initialising the array of cases directly extends
        // their lifetime; a Case copied to outlive that array would hold a dangling list.
        std::initializer_list<std::string> without;
        int group_chats;
        Check schema, chats;
    };
    // A missing table is reported through its columns, so leaving out handle gives handle.ROWID
    // and handle.id. With 201 group chats the report says 200, which shows that the listing is
    // capped.
    const Case cases[] = {
        {"missing columns",
         {"message.date", "message.is_from_me"},
         1,
         {"schema", "Database layout", false, "Missing columns: message.date, message.is_from_me.",
          "This macOS version changed Messages. Update Sabrook."},
         // The chat list orders by message date, so it cannot run either.
         chats(false, "Cannot list chats: no such column: m.date", kFda)},
        {"no group chat",
         {},
         0,
         schema_ok,
         chats(false, "No group chats found.", "Create or join the group in Messages first.")},
        {"many group chats", {}, 201, schema_ok, chats(true, "200 group chats found.")},
        {"no handle table",
         {"handle"},
         1,
         {"schema", "Database layout", false, "Missing columns: handle.ROWID, handle.id.",
          "This macOS version changed Messages. Update Sabrook."},
         chats(false, "Cannot list chats: no such table: handle", kFda)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own layout, so it gets a new file: v0.db, v1.db and so on.
        const auto p = dir / ("v" + std::to_string(n++) + ".db");
        MessagesDb db(p, c.without);
        // A direct chat, marked by the minus sign, is present in every case and must not be
        // counted. The case with no group chat would otherwise report one.
        db.add_chat("iMessage;-;+15550001");
        // One transaction around the inserts avoids a separate commit for each of up to 201 chats.
        db.exec("BEGIN");
        for (int i = 0; i < c.group_chats; ++i) db.add_chat("iMessage;+;chat" + std::to_string(i));
        db.exec("COMMIT");
        auto report = run(p);
        EXPECT_EQ(report.checks,
                  (std::vector<Check>{database_ok, c.schema, decode_ok, c.chats, automation_ok}));
    }
}

TEST_F(SelfTestRun, Automation) {
    struct Case {
        std::string mode, arg;
        Check check;
    };
    // The refusal is recognised from the error text whatever its letter case, as "Not Authorized
    // by the user" shows. Other errors are quoted after "Messages did not answer: ", and a silent
    // failure leaves nothing after that prefix.
    const Case cases[] = {
        {"ok", "", automation_ok},
        {"denied",
         "",
         {"automation", "Sending through Messages", false,
          "macOS has not allowed Sabrook to control Messages.", kAutomation}},
        {"fail",
         "Messages is busy",
         {"automation", "Sending through Messages", false,
          "Messages did not answer: Messages is busy", kAutomation}},
        {"fail",
         "Not Authorized by the user",
         {"automation", "Sending through Messages", false,
          "macOS has not allowed Sabrook to control Messages.", kAutomation}},
        {"silent",
         "",
         {"automation", "Sending through Messages", false,
          "Messages did not answer: ", kAutomation}},
    };
    MessagesDb db(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.arg);
        tools.osascript(c.mode, c.arg);
        // Automation is the last check, so back() picks it out of the report.
        EXPECT_EQ(run(path).checks.back(), c.check);
    }

    // With the program gone, the failure comes from starting it, and the system's own error text
    // ends up in the detail.
    tools.remove("osascript");
    EXPECT_EQ(run(path).checks.back(),
              (Check{"automation", "Sending through Messages", false,
                     "Messages did not answer: cannot run osascript: No such file or directory",
                     kAutomation}));
}

TEST_F(SelfTestRun, AProbeThatNeverAnswersIsStopped) {
    tools.osascript("hang", "60");
    // Calls the self-test directly to replace the helper's 20-second limit with one second, which
    // also appears in the expected message.
    auto report = selftest::run(path, relay::sender::RealOsascript(), std::chrono::seconds(1));
    EXPECT_EQ(report.checks.back(),
              (Check{"automation", "Sending through Messages", false,
                     "Messages did not answer: osascript did not finish within 1 s and was "
                     "stopped",
                     kAutomation}));
}

// The decode check works without a database or osascript, and on success returns the sentence that
// the report shows as its detail.
TEST(SelfTestDecode, AllLengthsRoundTrip) {
    EXPECT_EQ(selftest::decode_check(), "Messages of 5 to 400 bytes decode correctly.");
}

TEST(SelfTestJson, KeysInOrderAndNullFix) {
    const selftest::SelfTest report{
        {database_ok, Check{"chats", "Group chats", false, "No group chats found.", "Create."}}};
    // The JSON library sorts object keys, so "detail" comes first whatever the order of the
    // fields. An absent fix is written as null rather than left out.
    EXPECT_EQ(nlohmann::json(report).dump(),
              R"({"checks":[{"detail":"Opened read-only.","fix":null,"id":"database",)"
              R"("label":"Messages database","ok":true},{"detail":"No group chats found.",)"
              R"("fix":"Create.","id":"chats","label":"Group chats","ok":false}]})");
    // This shorter form drops the label and the fix.
    EXPECT_EQ(selftest::checks_json(report.checks).dump(),
              R"([{"detail":"Opened read-only.","id":"database","ok":true},)"
              R"({"detail":"No group chats found.","id":"chats","ok":false}])");
    // An empty list must give an array; a default-constructed JSON value would print null instead.
    EXPECT_EQ(selftest::checks_json({}).dump(), "[]");
}
