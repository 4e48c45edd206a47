/*
 * Runs the relay service's inbound, outbox and heartbeat loops against a fake hub, a small
 * Messages database and fake macOS tools. A test first prepares the Rig (stored files, tuning,
 * queued hub answers), then builds a RelayRun from the shared Env, which starts the loops;
 * destroying the run is how it is stopped. Messages flow from the database to the hub with the
 * cursor file marking the position, and from the hub's outbox through the sender to an
 * acknowledgement, with sent ids kept in a file. The tests watch those files, the hub's requests,
 * the log lines and the shared status.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "jsonio.h"
#include "relay/cursor.h"
#include "relay/service.h"
#include "support/fake_mac_tools.h"
#include "support/fake_relay_hub.h"
#include "support/late_token.h"
#include "support/messages_db.h"
#include "support/paths.h"

using namespace std::chrono_literals;
using relay::service::Env;
using RelayRun = relay::service::Run;
using testsupport::FakeRelayHub;
using testsupport::read_file;
using testsupport::wait_until;
using testsupport::write_file;

namespace {

const std::string kGuid = "iMessage;+;chat1";

// A sender that holds every send until released, for the stop and overdue
// cases that need to act while a send is under way.
class HeldSender : public relay::sender::Sender {
  public:
    // Notes the text before it blocks, so a test can wait for started() and know that the send is
    // under way. The state is mutable because the Sender interface makes send const.
    Result<void> send(const std::string&, const std::string& text) const override {
        std::unique_lock l(m_);
        started_.push_back(text);
        cv_.notify_all();
        // The predicate covers a release that came before the wait: such a send returns at once.
        cv_.wait(l, [&] { return released_; });
        ++finished_;
        cv_.notify_all();
        return {};
    }
    // Opens the gate for good, for sends still to come as well. A test has to call it before it
    // ends, or the held send waits for ever.
    void release() {
        std::lock_guard l(m_);
        released_ = true;
        cv_.notify_all();
    }
    std::size_t started() const {
        std::lock_guard l(m_);
        return started_.size();
    }
    // Gives up after 60 s and returns false, so a send that never ends fails the test instead of
    // hanging it.
    bool wait_finished(std::size_t n) const {
        std::unique_lock l(m_);
        return cv_.wait_for(l, 60s, [&] { return finished_ >= n; });
    }

  private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    mutable std::vector<std::string> started_;
    mutable std::size_t finished_ = 0;
    bool released_ = false;
};

// `env` is shared with the run, so change its paths, sender or tuning before the run is built. The
// folder comes first because the database file lies in it, and the log lines come before the Env
// that writes to them.
struct Rig {
    testsupport::TempDir dir;
    testsupport::FakeMacTools tools;
    testsupport::MessagesDb db{dir / "chat.db"};
    FakeRelayHub hub;
    testsupport::Lines lines;
    std::shared_ptr<Env> env;
    std::int64_t chat = 0;
    std::int64_t handle = 0;
    std::int64_t old_message = 0;

    Rig() {
        chat = db.add_chat(kGuid, "Team");
        handle = db.add_handle("+15550001");
        db.add_participant(chat, handle);
        // The last row when the rig is ready, and so the position that a first run should start
        // from.
        old_message = db.add_text(chat, "already here", handle);

        // One runner serves both the sends and the self-test's probe. It starts a process that
        // meets the fake osascript, so the tests see the real arguments.
        auto osa = std::make_shared<relay::sender::RealOsascript>();
        env = std::make_shared<Env>(Env{
            .db_path = db.path(),
            .cursor_path = dir / "data" / "relay-cursor.json",
            .sent_path = dir / "data" / "relay-sent.json",
            .tuning = {},
            .hub = hub.client(),
            .sender = std::make_shared<relay::sender::AppleScriptSender>(osa),
            .osascript = osa,
            .status = std::make_shared<relay::SharedStatus>(),
            .keep_awake = false,
            .log = lines.sink(),
        });
        // The loops spin every 10 ms, but heartbeats are 10 s apart, so a test normally sees just
        // the first beat unless it shortens the interval.
        auto& t = env->tuning;
        t.outbox_wait = 0;
        t.outbox_timeout = 10s;
        t.poll_interval = 10ms;
        t.heartbeat_interval = 10s;
        t.outbox_spacing = 10ms;
        t.outbox_retry = 10ms;
        t.ack_backoff = 1ms;
    }

    relay::RelayStatus status() const { return env->status->snapshot(); }
    std::string cursor_text() const { return read_file(env->cursor_path); }
    // Builds the expected text with the service's own Cursor, so a comparison covers both the guid
    // and the rowid.
    std::string cursor_at(std::int64_t rowid) const {
        return relay::chatdb::Cursor{kGuid, rowid}.to_text();
    }
    // Plays the part of an earlier run: rows above this rowid count as new.
    void store_cursor(std::int64_t rowid) { write_file(env->cursor_path, cursor_at(rowid)); }
    bool selftest_stored() const { return status().checks.has_value(); }
    // Keeps real sends and drops the self-test's probe, telling them apart by the script's first
    // line. The size check guards the index for runs with fewer arguments.
    std::vector<std::vector<std::string>> sends() const {
        std::vector<std::vector<std::string>> out;
        for (auto& run : tools.osascript_runs())
            if (run.size() > 1 && run[1] == "on run argv") out.push_back(run);
        return out;
    }
};

// The exact bytes the hub should get, with the keys in alphabetical order. The text is not escaped
// here, so pass only texts without quotes, backslashes or control characters. The fixed sent_at
// fits the rows that add_text makes.
std::string inbound_body(const std::string& handle, std::int64_t rowid, const std::string& text) {
    return "{\"guid\":\"" + kGuid + "\",\"handle\":\"" + handle +
           "\",\"rowid\":" + std::to_string(rowid) +
           ",\"sent_at\":\"2023-03-08T20:26:40Z\",\"text\":\"" + text + "\"}";
}

// Takes raw JSON, so a test can also pass something that is not a list.
FakeRelayHub::Answer outbox(const std::string& messages) {
    return FakeRelayHub::Answer{200, "{\"messages\":" + messages + "}", false};
}

}  // namespace

// ---------------------------------------------------------------------------
// Inbound

TEST(RelayInbound, FirstRunStartsAtTheEndAndForwardsWhatArrivesLater) {
    Rig rig;
    // A position stored for another chat is no position at all.
    write_file(rig.env->cursor_path, R"({"guid":"iMessage;+;other","rowid":0})");
    RelayRun run(rig.env, kGuid);
    // The start position must be on disk before the next row is added. A row added sooner could be
    // taken for an old one and skipped.
    ASSERT_TRUE(wait_until([&] { return rig.cursor_text() == rig.cursor_at(rig.old_message); }));

    // The spaces must reach the hub untouched.
    auto fresh = rig.db.add_text(rig.chat, "  hello  ", rig.handle);
    ASSERT_TRUE(wait_until([&] { return rig.cursor_text() == rig.cursor_at(fresh); }));
    EXPECT_EQ(rig.hub.bodies("relay/inbound"),
              std::vector<std::string>{inbound_body("+15550001", fresh, "  hello  ")});
    // Awaited rather than read at once, as the count may follow the saved cursor.
    EXPECT_TRUE(wait_until([&] { return rig.status().forwarded == 1; }));
    auto s = rig.status();
    EXPECT_TRUE(s.running);
    EXPECT_FALSE(s.inbound_error);
}

TEST(RelayInbound, RefusedRowsArePassedOverAndRetryableOnesPostedAgain) {
    Rig rig;
    rig.store_cursor(rig.old_message);
    auto a = rig.db.add_text(rig.chat, "one", rig.handle);
    auto b = rig.db.add_text(rig.chat, "two", rig.handle);
    auto c = rig.db.add_text(rig.chat, "three", rig.handle);
    auto d = rig.db.add_text(rig.chat, "four", rig.handle);
    // a posted, b refused for good, c fails twice with one text and then with
    // another, d posted after c went through.
    rig.hub.push_inbound({});
    rig.hub.push_inbound(FakeRelayHub::error(422, "bad row"));
    rig.hub.push_inbound(FakeRelayHub::error(503, "busy"));
    rig.hub.push_inbound(FakeRelayHub::error(503, "busy"));
    rig.hub.push_inbound(FakeRelayHub::error(429, "slow down"));
    RelayRun run(rig.env, kGuid);

    // The cursor reaches d only after everything before it is settled, so the posts can be checked
    // without more waiting.
    ASSERT_TRUE(wait_until([&] { return rig.cursor_text() == rig.cursor_at(d); }));
    std::vector<std::int64_t> posted;
    for (auto& body : rig.hub.bodies("relay/inbound"))
        posted.push_back(jsonio::parse(body)->at("rowid").get<std::int64_t>());
    // c shows up four times: refused with 503, 503 and 429, then accepted. b shows up once,
    // because a 422 won't get better by trying again. d never overtakes c, which keeps the chat in
    // order.
    EXPECT_EQ(posted, (std::vector<std::int64_t>{a, b, c, c, c, c, d}));
    EXPECT_EQ(rig.lines.count("relay: hub refused row " + std::to_string(b) +
                              ": hub answered 422: bad row"),
              1u);
    // The same error in two cycles running is printed once.
    EXPECT_EQ(rig.lines.count("relay: hub answered 503: busy"), 1u);
    EXPECT_EQ(rig.lines.count("relay: hub answered 429: slow down"), 1u);
    // Messages posted in a cycle that then failed still count.
    EXPECT_TRUE(wait_until([&] { return rig.status().forwarded == 3; }));
    EXPECT_FALSE(rig.status().inbound_error);
}

TEST(RelayInbound, UnreadableRowIsPassedOverWithoutStallingTheChat) {
    Rig rig;
    rig.store_cursor(rig.old_message);
    testsupport::MessagesDb::Message poison;
    poison.text = "no date";
    poison.handle = rig.handle;
    // A null date makes the row unreadable, although its text is fine.
    poison.date = std::nullopt;
    auto bad = rig.db.add_message(rig.chat, poison);
    auto good = rig.db.add_text(rig.chat, "after", rig.handle);
    RelayRun run(rig.env, kGuid);
    // `good` has the higher rowid, so a cursor there proves that the bad row was passed over and
    // not left to block the chat.
    ASSERT_TRUE(wait_until([&] { return rig.cursor_text() == rig.cursor_at(good); }));
    EXPECT_GT(good, bad);
    EXPECT_EQ(rig.hub.bodies("relay/inbound"),
              std::vector<std::string>{inbound_body("+15550001", good, "after")});
    EXPECT_FALSE(rig.status().inbound_error);
}

TEST(RelayInbound, RetryableFailureLeavesTheErrorAndKeepsThePosition) {
    Rig rig;
    rig.store_cursor(rig.old_message);
    auto a = rig.db.add_text(rig.chat, "one", rig.handle);
    rig.db.add_text(rig.chat, "two", rig.handle);
    // The first row is accepted and then the hub stays down. A thousand failures at one per 10 ms
    // outlast the checks below, so the error can't clear in between.
    rig.hub.push_inbound({});
    for (int i = 0; i < 1000; ++i) rig.hub.push_inbound(FakeRelayHub::error(500, "down"));
    RelayRun run(rig.env, kGuid);
    ASSERT_TRUE(wait_until([&] { return rig.status().inbound_error.has_value(); }));
    // One snapshot, so the error and the count belong to the same moment.
    auto s = rig.status();
    EXPECT_EQ(*s.inbound_error, "hub answered 500: down");
    EXPECT_EQ(s.forwarded, 1u);
    // The position moved past the row that went through and stops before the one that failed, so
    // the next cycle starts with "two".
    EXPECT_EQ(rig.cursor_text(), rig.cursor_at(a));
}

TEST(RelayInbound, UnreadableDatabaseIsReportedOnce) {
    Rig rig;
    // Set before the run is built, because the loops read the Env.
    rig.env->db_path = rig.dir / "missing" / "chat.db";
    RelayRun run(rig.env, kGuid);
    ASSERT_TRUE(wait_until([&] { return rig.status().inbound_error.has_value(); }));
    EXPECT_EQ(rig.status().inbound_error->rfind("cannot read Messages: ", 0), 0u);
    // Several outbox polls give the inbound loop time to fail again and again. They also show that
    // the outbox goes on while the database can't be read.
    ASSERT_TRUE(wait_until([&] { return rig.hub.count("relay/outbox") > 3; }));
    EXPECT_EQ(rig.lines.count_prefix("relay: cannot read Messages: "), 1u);
    // Without a readable database there is no end to start from, so no position may be written. A
    // made-up one could skip or repeat messages later.
    EXPECT_FALSE(std::filesystem::exists(rig.env->cursor_path));
}

TEST(RelayInbound, StartPositionThatCannotBeSavedIsKeptUntilItCanBe) {
    Rig rig;
    // A file where the data folder should be makes every save fail.
    write_file(rig.dir / "data", "not a folder");
    RelayRun run(rig.env, kGuid);
    ASSERT_TRUE(wait_until([&] { return rig.status().inbound_error.has_value(); }));
    EXPECT_EQ(rig.status().inbound_error->rfind("cannot save cursor: ", 0), 0u);

    // Arriving while the position lives only in memory: forwarded, not skipped.
    auto fresh = rig.db.add_text(rig.chat, "meanwhile", rig.handle);
    ASSERT_TRUE(wait_until([&] { return rig.hub.count("relay/inbound") == 1; }));
    EXPECT_EQ(rig.hub.bodies("relay/inbound")[0], inbound_body("+15550001", fresh, "meanwhile"));

    // With the file gone the next save can create the folder. The row was already posted, so only
    // the position is still owed.
    std::filesystem::remove(rig.dir / "data");
    ASSERT_TRUE(wait_until([&] { return rig.cursor_text() == rig.cursor_at(fresh); }));
    EXPECT_TRUE(wait_until([&] { return !rig.status().inbound_error; }));
    // Still one post: the position in memory had moved on while it couldn't be saved, so the row
    // isn't sent twice.
    EXPECT_EQ(rig.hub.count("relay/inbound"), 1u);
}

TEST(RelayInbound, StopAbandonsAPostAndWritesNoPosition) {
    Rig rig;
    rig.store_cursor(rig.old_message);
    rig.db.add_text(rig.chat, "one", rig.handle);
    rig.hub.push_inbound({200, "", true});  // never answers
    {
        RelayRun run(rig.env, kGuid);
        ASSERT_TRUE(wait_until([&] { return rig.hub.count("relay/inbound") == 1; }));
    }
    std::this_thread::sleep_for(50ms);
    // Without an answer nobody knows whether the hub took the row. The old position stays, so a
    // later run finds the row again instead of losing it.
    EXPECT_EQ(rig.cursor_text(), rig.cursor_at(rig.old_message));
    EXPECT_EQ(rig.status().forwarded, 0u);
    EXPECT_TRUE(rig.status().running);  // left for the supervisor to reset
}

// ---------------------------------------------------------------------------
// Outbox

TEST(RelayOutbox, SendsStoresAndAcknowledges) {
    Rig rig;
    // The id is a number here but is stored as the string "7", the form that later lookups use.
    rig.hub.push_outbox(outbox(R"([{"id":7,"text":"hi \"there\"\n-x"}])"));
    RelayRun run(rig.env, kGuid);
    ASSERT_TRUE(wait_until([&] { return rig.hub.count("relay/outbox/7/ack") == 1; }));
    EXPECT_EQ(rig.hub.bodies("relay/outbox/7/ack")[0], R"({"error":null,"ok":true})");
    EXPECT_EQ(read_file(rig.env->sent_path), R"(["7"])");
    ASSERT_EQ(rig.sends().size(), 1u);
    // Text and chat id travel as arguments after "--", not inside the script, so quotes and line
    // breaks need no escaping and can't change what the script does. The guid's service part
    // "iMessage" has become "any".
    EXPECT_EQ(rig.sends()[0], (std::vector<std::string>{
                                  "-e", "on run argv", "-e",
                                  "tell application \"Messages\" to send (item 1 of argv) to chat "
                                  "id (item 2 of argv)",
                                  "-e", "end run", "--", "hi \"there\"\n-x", "any;+;chat1"}));
    EXPECT_EQ(rig.hub.requests("relay/outbox")[0].target, "/api/v1/relay/outbox?wait=0");
}

TEST(RelayOutbox, ATextHoldingNulIsRefusedNotSentShort) {
    Rig rig;
    rig.hub.push_outbox(outbox(R"([{"id":9,"text":"pay 100\u0000 not 1000"}])"));
    RelayRun run(rig.env, kGuid);
    ASSERT_TRUE(wait_until([&] { return rig.hub.count("relay/outbox/9/ack") == 1; }));
    // Counting from 1, the text is argument 8: three pairs of "-e" and a script line make six, and
    // "--" is the seventh. The hub gets the reason, and with nothing sent no id is stored.
    EXPECT_EQ(rig.hub.bodies("relay/outbox/9/ack")[0],
              R"({"error":"cannot run osascript: argument 8 holds a NUL byte","ok":false})");
    EXPECT_TRUE(rig.sends().empty());
    EXPECT_FALSE(std::filesystem::exists(rig.env->sent_path));
}

TEST(RelayOutbox, EachKindOfElementGetsItsOutcome) {
    Rig rig;
    // An id from an earlier run: it must be acknowledged as done without being sent a second time.
    write_file(rig.env->sent_path, R"(["seen"])");
    rig.tools.osascript("fail", "Messages got an error: boom");
    rig.hub.push_outbox(outbox(R"([{"text":"no id"}, 5, {"id":"a b","text":"bad id"},
        {"id":"seen","text":"again"}, {"id":"sp","text":"   "}, {"id":"num","text":5},
        {"id":"bad","text":"boom"}])"));
    RelayRun run(rig.env, kGuid);
    // "bad" is last in the list, so its acknowledgement shows that the elements before it are
    // finished.
    ASSERT_TRUE(wait_until([&] { return rig.hub.count("relay/outbox/bad/ack") == 1; }));

    // The missing id, the bare number 5 and the id with a space. They can't be acknowledged, since
    // the id is part of the acknowledgement's path.
    EXPECT_EQ(rig.lines.count("relay: outbox message without a usable id"), 3u);
    struct Case {
        std::string id, ack;
    };
    for (const Case& c : std::vector<Case>{
             {"seen", R"({"error":null,"ok":true})"},
             {"sp", R"({"error":"empty message","ok":false})"},
             {"num", R"({"error":"empty message","ok":false})"},
             {"bad", R"({"error":"Messages got an error: boom","ok":false})"},
         })
        EXPECT_EQ(rig.hub.bodies("relay/outbox/" + c.id + "/ack"), std::vector<std::string>{c.ack})
            << c.id;
    // Four acknowledgements for seven elements, and below only one send: "seen" was sent before,
    // and "sp" and "num" hold no usable text.
    EXPECT_EQ(rig.hub.count("relay/outbox/"), 4u);
    ASSERT_EQ(rig.sends().size(), 1u);
    EXPECT_EQ(rig.sends()[0][7], "boom");
    // A failed send isn't recorded, so the file still holds just the old id.
    EXPECT_EQ(read_file(rig.env->sent_path), R"(["seen"])");
}

TEST(RelayOutbox, AcknowledgementsAreRetriedOrGivenUp) {
    Rig rig;
    // Both ids count as sent already, so the test exercises the acknowledgements alone and no
    // osascript send takes part.
    write_file(rig.env->sent_path, R"(["7","8"])");
    // The five 500s use up every attempt for message 7, which is then given up. The 409 goes to
    // message 8 and is final at the first try.
    for (int i = 0; i < 5; ++i) rig.hub.push_ack(FakeRelayHub::error(500, "boom"));
    rig.hub.push_ack(FakeRelayHub::error(409, "gone"));
    rig.hub.push_outbox(outbox(R"([{"id":7,"text":"x"},{"id":8,"text":"y"}])"));
    RelayRun run(rig.env, kGuid);
    ASSERT_TRUE(wait_until([&] { return rig.hub.count("relay/outbox/8/ack") == 1; }));
    // The hub counts the request before the service has handled its answer, so the log line needs
    // a wait of its own.
    ASSERT_TRUE(
        wait_until([&] { return rig.lines.count_prefix("relay: hub refused the ack") == 1; }));
    EXPECT_EQ(rig.hub.count("relay/outbox/7/ack"), 5u);
    for (int attempt = 1; attempt <= 5; ++attempt)
        EXPECT_EQ(rig.lines.count("relay: ack for 7 failed (hub answered 500: boom), attempt " +
                                  std::to_string(attempt)),
                  1u);
    EXPECT_EQ(rig.lines.count("relay: hub refused the ack for 8: hub answered 409: gone"), 1u);
}

TEST(RelayOutbox, WithoutAnAcknowledgedElementTheNextPollWaits) {
    struct Case {
        std::string name;
        std::vector<FakeRelayHub::Answer> acks;
        std::string messages;
    };
    for (const Case& c : std::vector<Case>{
             {"no usable id", {}, R"([{"id":null,"text":"x"}])"},
             {"refused ack", {FakeRelayHub::error(409, "no")}, R"([{"id":"s","text":"x"}])"},
             {"not a list", {}, R"({"id":1})"},
         }) {
        Rig rig;
        // Marks "s" as sent, so the refused case reaches the acknowledgement without a send.
        write_file(rig.env->sent_path, R"(["s"])");
        // With 60 s between polls, a second poll within the test can only mean that the pause was
        // skipped.
        rig.env->tuning.outbox_spacing = 60s;
        for (auto& a : c.acks) rig.hub.push_ack(a);
        rig.hub.push_outbox(outbox(c.messages));
        RelayRun run(rig.env, kGuid);
        // The reply was taken and worked off: the poll arrived and, where
        // there is something to see, its outcome too. (A fixed wait alone
        // could pass before the first poll on a loaded machine.)
        ASSERT_TRUE(wait_until([&] {
            // "relay/outbox?" matches the polls and "relay/outbox/" the acknowledgements. The
            // reply that is not a list leaves neither a log line nor an acknowledgement, so for
            // that case the poll itself has to do.
            return rig.hub.count("relay/outbox?") > 0 &&
                   (!rig.lines.all().empty() || rig.hub.count("relay/outbox/") > 0 ||
                    c.name == "not a list");
        })) << c.name;
        // No second poll follows at once.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(rig.hub.count("relay/outbox?"), 1u) << c.name;
    }
    // An acknowledged element lets the next poll follow at once.
    Rig rig;
    write_file(rig.env->sent_path, R"(["s"])");
    rig.env->tuning.outbox_spacing = 60s;
    rig.hub.push_outbox(outbox(R"([{"id":"s","text":"x"}])"));
    RelayRun run(rig.env, kGuid);
    // The pause is still 60 s, so the second poll shows that progress skips it: more messages may
    // be waiting at the hub.
    EXPECT_TRUE(wait_until([&] { return rig.hub.count("relay/outbox?") == 2; }));
}

TEST(RelayOutbox, FailedPollShowsAsOutboxErrorUntilOneSucceeds) {
    Rig rig;
    // A long retry keeps the error standing; with the rig's 10 ms the next good poll could clear
    // it before it is read.
    rig.env->tuning.outbox_retry = 60s;
    rig.hub.push_outbox(FakeRelayHub::error(502, "gateway"));
    auto run = std::make_unique<RelayRun>(rig.env, kGuid);
    ASSERT_TRUE(wait_until([&] { return rig.status().outbox_error.has_value(); }));
    EXPECT_EQ(*rig.status().outbox_error, "hub answered 502: gateway");
    // A failed poll goes to the status and not to the log.
    EXPECT_TRUE(rig.lines.all().empty());
    // A new run starts with the errors cleared.
    run.reset();
    rig.env->tuning.outbox_retry = 10ms;
    run = std::make_unique<RelayRun>(rig.env, kGuid);
    // Read without a wait, so the errors have to be cleared by the time the constructor returns.
    EXPECT_FALSE(rig.status().outbox_error);
}

TEST(RelayOutbox, StopDuringASendNeitherStoresNorAcknowledges) {
    Rig rig;
    auto held = std::make_shared<HeldSender>();
    rig.env->sender = held;
    rig.hub.push_outbox(outbox(R"([{"id":"m1","text":"hello"}])"));
    {
        RelayRun run(rig.env, kGuid);
        ASSERT_TRUE(wait_until([&] { return held->started() == 1; }));
    }
    held->release();
    ASSERT_TRUE(held->wait_finished(1));
    // Time for a late store or acknowledgement to show up, should the finished send still cause
    // one.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(std::filesystem::exists(rig.env->sent_path));
    EXPECT_EQ(rig.hub.count("relay/outbox/"), 0u);
}

TEST(RelayOutbox, OverdueSendShowsUntilItEnds) {
    Rig rig;
    auto held = std::make_shared<HeldSender>();
    rig.env->sender = held;
    // Short enough to pass while the send is held. The limit only reports the delay; it doesn't
    // end the send or acknowledge it.
    rig.env->tuning.send_overdue = 1s;
    rig.hub.push_outbox(outbox(R"([{"id":"m1","text":"hello"}])"));
    RelayRun run(rig.env, kGuid);
    ASSERT_TRUE(wait_until([&] { return rig.status().outbox_error.has_value(); }));
    EXPECT_EQ(*rig.status().outbox_error, "sending to Messages is taking longer than 1 s");
    EXPECT_EQ(rig.hub.count("relay/outbox/"), 0u);
    held->release();
    ASSERT_TRUE(wait_until([&] { return rig.hub.count("relay/outbox/m1/ack") == 1; }));
    // Neither this nor the file is awaited: the error must be cleared and the id stored before the
    // acknowledgement goes out. In the other order, a crash in between could leave a sent message
    // without a record.
    EXPECT_FALSE(rig.status().outbox_error);
    EXPECT_EQ(read_file(rig.env->sent_path), R"(["m1"])");
}

TEST(RelayOutbox, StopAbandonsTheLongPoll) {
    Rig rig;
    // Far beyond the test, so the poll can't end by its own timeout and the stop has to break it
    // off.
    rig.env->tuning.outbox_timeout = 600s;
    rig.hub.push_outbox({200, "", true});
    {
        RelayRun run(rig.env, kGuid);
        ASSERT_TRUE(wait_until([&] { return rig.hub.count("relay/outbox?") == 1; }));
    }  // the test's own time limit catches a stop that waits for the poll
    SUCCEED();
}

// ---------------------------------------------------------------------------
// Heartbeat, self-test and keeping awake

TEST(RelayHeartbeat, FirstBeatCarriesTheSelfTest) {
    Rig rig;
    RelayRun run(rig.env, kGuid);
    // The heartbeat interval is 10 s, so this is the run's first beat, and it has to wait for the
    // self-test to have its checks.
    ASSERT_TRUE(wait_until([&] { return rig.hub.count("relay/heartbeat") == 1; }));
    auto body = *jsonio::parse(rig.hub.bodies("relay/heartbeat")[0]);
    EXPECT_EQ(body["guid"], kGuid);
    const auto& health = body["relay_health"];
    ASSERT_EQ(health["checks"].size(), 5u);
    std::vector<std::string> ids;
    // The order of the checks is part of what is tested; other tests reach for them by index, 0
    // for the database and 4 for automation.
    for (auto& c : health["checks"]) {
        ids.push_back(c["id"]);
        EXPECT_EQ(c.size(), 3u);  // id, ok and detail only
        EXPECT_TRUE(c["ok"].get<bool>()) << c.dump();
    }
    EXPECT_EQ(ids,
              (std::vector<std::string>{"database", "schema", "decode", "chats", "automation"}));
    EXPECT_TRUE(health["error"].is_null());
    EXPECT_TRUE(health["ok"].get<bool>());
    EXPECT_TRUE(rig.selftest_stored());
}

TEST(RelayHeartbeat, ReportsErrorsAndFailedChecks) {
    Rig rig;
    rig.env->db_path = rig.dir / "missing" / "chat.db";
    // Many quick beats are needed, since the first may leave before the inbound loop has found its
    // error.
    rig.env->tuning.heartbeat_interval = 10ms;
    // Only the first beat is refused. Those after it show that a failed beat is logged and the
    // loop goes on.
    rig.hub.push_heartbeat(FakeRelayHub::error(500, "hb down"));
    RelayRun run(rig.env, kGuid);
    ASSERT_TRUE(wait_until(
        [&] { return rig.lines.count("relay: heartbeat: hub answered 500: hb down") == 1; }));
    ASSERT_TRUE(wait_until([&] {
        for (auto& b : rig.hub.bodies("relay/heartbeat")) {
            auto h = (*jsonio::parse(b))["relay_health"];
            if (h["error"].is_string()) return true;
        }
        return false;
    }));
    // The error may be missing from early beats, but the failed database check is in every one, so
    // no beat may claim good health.
    for (auto& b : rig.hub.bodies("relay/heartbeat")) {
        auto h = (*jsonio::parse(b))["relay_health"];
        EXPECT_FALSE(h["ok"].get<bool>());
        EXPECT_EQ(h["checks"][0]["ok"], false);
        if (h["error"].is_string()) {
            EXPECT_EQ(h["error"].get<std::string>().rfind("cannot read Messages: ", 0), 0u);
        }
    }
}

TEST(RelayHeartbeat, FailingCheckAloneSpoilsHealth) {
    Rig rig;
    // The database stays readable, so no loop reports an error and the failed automation check is
    // the one thing that can turn "ok" to false.
    rig.tools.osascript("denied");
    RelayRun run(rig.env, kGuid);
    ASSERT_TRUE(wait_until([&] { return rig.hub.count("relay/heartbeat") == 1; }));
    auto h = (*jsonio::parse(rig.hub.bodies("relay/heartbeat")[0]))["relay_health"];
    EXPECT_FALSE(h["ok"].get<bool>());
    EXPECT_TRUE(h["error"].is_null());
    EXPECT_EQ(h["checks"][4]["id"], "automation");
    EXPECT_EQ(h["checks"][4]["ok"], false);
}

// ---------------------------------------------------------------------------
// A token that comes after the run began

namespace {

// A rig whose token's read at start ends when the test says, with every
// loop's own pause far longer than any test: only the token can make a loop
// go again. The first poll cycle finds a message to post.
struct LateRig : Rig {
    // Declared in the order of use: the credentials read from the store, and the watched ones wrap
    // the credentials and count who looks for the token.
    std::shared_ptr<testsupport::LateStore> store = std::make_shared<testsupport::LateStore>();
    std::shared_ptr<settings::AppCreds> creds;
    std::shared_ptr<testsupport::WatchedCreds> watched;

    // The base Rig is complete by now, so its hub has a URL. The Env's client is replaced here,
    // before a run can copy or use it.
    LateRig() {
        creds = testsupport::late_creds(dir / "config", hub.url(), store);
        watched = std::make_shared<testsupport::WatchedCreds>(creds);
        env->hub = hub.client(watched);
        auto& t = env->tuning;
        t.poll_interval = t.heartbeat_interval = t.outbox_retry = std::chrono::minutes(10);
        // One below the existing message, so that "already here" counts as new and the first cycle
        // has something to post.
        store_cursor(old_message - 1);
    }
    // The poll, outbox and heartbeat loops have each looked for the token.
    bool every_loop_looked() const { return watched->lookers() >= 3; }
    // At least one request of each kind; a loop may already have made another by the time this
    // looks.
    bool all_went() const {
        return hub.count("relay/inbound") >= 1 && hub.count("relay/outbox") >= 1 &&
               hub.count("relay/heartbeat") >= 1;
    }
    // Searches inside the lines, because the heartbeat puts its own prefix before the words. Each
    // match adds 1 to the count.
    std::size_t said_not_signed_in() const {
        std::size_t n = 0;
        for (const auto& l : lines.all()) n += l.find("not signed in") != std::string::npos;
        return n;
    }
};

}  // namespace

// The token's read at start ends after the run began (a keychain that is
// locked or slow to answer). Until then nothing reaches the hub and nothing
// says "not signed in", neither the status nor the log; once it ends every
// loop goes at once: the waiting message is posted, the outbox polled, and
// the first beat reports good health.
TEST(RelayLateToken, EveryLoopGoesAsSoonAsTheReadAtStartEnds) {
    LateRig rig;
    RelayRun run(rig.env, kGuid);
    // Waits for the self-test too, since the first beat carries its checks. After that the token
    // is all that holds the beat back.
    ASSERT_TRUE(wait_until([&] { return rig.every_loop_looked() && rig.selftest_stored(); }));
    EXPECT_EQ(rig.hub.count("relay/"), 0u);
    EXPECT_EQ(rig.said_not_signed_in(), 0u);
    EXPECT_EQ(rig.status().inbound_error, std::nullopt);
    EXPECT_EQ(rig.status().outbox_error, std::nullopt);

    rig.store->answer("tok");
    ASSERT_TRUE(wait_until([&] { return rig.all_went(); }));
    // The cursor began just below this row, so the post shows that the waiting message was neither
    // lost nor skipped.
    EXPECT_EQ(rig.hub.bodies("relay/inbound")[0],
              inbound_body("+15550001", rig.old_message, "already here"));
    // The very first beat is checked, so no earlier one can have reported bad health for the time
    // without a token.
    auto health = (*jsonio::parse(rig.hub.bodies("relay/heartbeat")[0]))["relay_health"];
    EXPECT_TRUE(health["ok"].get<bool>()) << health.dump();
    EXPECT_TRUE(health["error"].is_null()) << health.dump();
    EXPECT_EQ(rig.said_not_signed_in(), 0u);
}

// A read that ends without a token is a verdict: every loop says so. A
// token saved afterwards makes each go again at once, and the beat it
// carries does not report the "not signed in" that it ends.
TEST(RelayLateToken, ATokenSavedAfterTheLoopsFoundNoneIsUsedAtOnce) {
    LateRig rig;
    // Answered before the run starts, so the loops meet a finished read without a token and not a
    // read still pending.
    rig.store->answer(std::nullopt);
    RelayRun run(rig.env, kGuid);
    // Each loop has its own sign: the heartbeat its log line, the inbound and outbox loops their
    // status errors. All three must have given up before the token is saved.
    ASSERT_TRUE(wait_until([&] {
        auto s = rig.status();
        return rig.lines.count("relay: heartbeat: not signed in") == 1 &&
               s.inbound_error == "not signed in" && s.outbox_error == "not signed in";
    }));
    // This line is the inbound loop's, as a failed outbox poll shows only in the status.
    EXPECT_EQ(rig.lines.count("relay: not signed in"), 1u);
    EXPECT_EQ(rig.hub.count("relay/"), 0u);

    // The loops' own pauses are 10 minutes, so only the change of the token can wake them in time.
    ASSERT_TRUE(rig.creds->save(rig.hub.url(), "tok"));
    ASSERT_TRUE(wait_until([&] { return rig.all_went(); }));
    auto health = (*jsonio::parse(rig.hub.bodies("relay/heartbeat")[0]))["relay_health"];
    EXPECT_TRUE(health["ok"].get<bool>()) << health.dump();
    EXPECT_TRUE(health["error"].is_null()) << health.dump();
    // Each loop clears its error after its own success, which can come a little later than the
    // request the hub saw.
    ASSERT_TRUE(wait_until([&] {
        auto s = rig.status();
        return !s.inbound_error && !s.outbox_error;
    }));
}

TEST(RelayAwake, CaffeinateHoldsTheMachineAwakeOrIsReportedMissing) {
    {
        Rig rig;
        rig.env->keep_awake = true;
        {
            RelayRun run(rig.env, kGuid);
            ASSERT_TRUE(wait_until([&] { return !rig.tools.caffeinate_runs().empty(); }));
        }
        // "-i" prevents idle sleep, and "-w" with this process's id makes caffeinate end when the
        // process does, so even a crash doesn't leave the Mac awake.
        EXPECT_EQ(rig.tools.caffeinate_runs()[0],
                  (std::vector<std::string>{"-i", "-w", std::to_string(::getpid())}));
        EXPECT_TRUE(rig.lines.all().empty());
    }
    Rig rig;
    rig.env->keep_awake = true;
    // The second half: a missing tool must cost the relay no more than a log line.
    rig.tools.remove("caffeinate");
    RelayRun run(rig.env, kGuid);
    // Read without a wait, so the failure has to be logged before the constructor returns.
    EXPECT_EQ(rig.lines.count("relay: cannot keep the Mac awake: No such file or directory"), 1u);
    auto fresh = rig.db.add_text(rig.chat, "still works", rig.handle);
    ASSERT_TRUE(wait_until([&] { return rig.cursor_text() == rig.cursor_at(fresh); }));
}

TEST(RelayRetryClass, SortsHubErrors) {
    using E = hub::HubError;
    // True means try again later, false means pass the row over, as with the 422 above. Errors
    // without a status, such as a missing token or a broken network, say nothing against the
    // message and are retried.
    EXPECT_TRUE(relay::service::retry_class(E::not_signed_in()));
    EXPECT_TRUE(relay::service::retry_class(E::bad_url("x")));
    EXPECT_TRUE(relay::service::retry_class(E::network("x")));
    EXPECT_TRUE(relay::service::retry_class(E::decode("x")));
    // The retried 4xx codes are 401, 403, 404, 408 and 429. The refused list below holds their
    // neighbours, such as 407, 409, 428 and 430, and 499 just under the retried 500, so a range
    // check in place of single codes would fail here.
    for (int s : {301, 401, 403, 404, 408, 429, 500, 503})
        EXPECT_TRUE(relay::service::retry_class(E::status_error(std::uint16_t(s), ""))) << s;
    for (int s : {400, 402, 405, 407, 409, 422, 428, 430, 499})
        EXPECT_FALSE(relay::service::retry_class(E::status_error(std::uint16_t(s), ""))) << s;
}
