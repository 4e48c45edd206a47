/*
 * Drives the relay controller from outside: the tests send it a relay choice through its config
 * channel and watch the status line, the status record, the fake hub's requests and the cursor
 * file for the effect. A Rig holds the temp home folder with its Messages database, the fake macOS
 * tools and the hub, and has to outlive the controller started from it. The controller works in
 * the background, so expected changes are awaited with wait_until, while things that must not
 * happen get a short fixed sleep before the check.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonio.h"
#include "relay/ctl.h"
#include "relay/cursor.h"
#include "support/fake_mac_tools.h"
#include "support/fake_relay_hub.h"
#include "support/messages_db.h"
#include "support/paths.h"

using namespace std::chrono_literals;
using relay::ctl::Ctl;
using testsupport::FakeRelayHub;
using testsupport::read_file;
using testsupport::wait_until;

namespace {

const std::string kGuid = "iMessage;+;chat1";
const std::string kOther = "iMessage;+;chat2";

settings::RelayConfig choice(bool enabled, std::optional<std::string> guid) {
    settings::RelayConfig c;
    c.enabled = enabled;
    c.guid = std::move(guid);
    return c;
}

// The members build on one another in the order they are declared: the folder, then the path
// inside it, then the database file, so keep that order.
struct Rig {
    testsupport::TempDir dir;
    testsupport::FakeMacTools tools;
    // A member only so that the folder exists before `db`, the next member, creates its file
    // there.
    bool made = std::filesystem::create_directories(dir / "home" / "Library" / "Messages");
    testsupport::MessagesDb db{dir / "home" / "Library" / "Messages" / "chat.db"};
    FakeRelayHub hub;
    testsupport::Lines lines;
    std::int64_t chat = 0;
    std::int64_t handle = 0;

    // Only the first chat gets a participant and a message. "before" is the row that a first run
    // must not forward, and the second chat stays empty.
    Rig() {
        chat = db.add_chat(kGuid, "Team");
        db.add_chat(kOther);
        handle = db.add_handle("+15550001");
        db.add_participant(chat, handle);
        db.add_text(chat, "before", handle);
    }

    // Short pauses keep the loops quick. The heartbeat interval keeps its default, so in these
    // tests a new heartbeat marks a new run.
    Ctl start(settings::RelayConfig config) {
        relay::ctl::Options opts;
        opts.tuning.outbox_wait = 0;
        opts.tuning.poll_interval = 10ms;
        opts.tuning.outbox_spacing = 20ms;
        opts.tuning.outbox_retry = 20ms;
        opts.tuning.ack_backoff = 1ms;
        // Otherwise each run would also start caffeinate, which these tests don't look at.
        opts.keep_awake = false;
        opts.log = lines.sink();
        return Ctl::start(hub.client(), std::move(config), dir / "home", dir / "data", opts);
    }

    // Counts the osascript calls that match the self-test's probe, which tells how many self-tests
    // ran and leaves out real sends.
    std::size_t probes() const {
        std::size_t n = 0;
        for (auto& run : tools.osascript_runs())
            if (run == relay::sender::probe_args()) ++n;
        return n;
    }
    std::vector<std::string> heartbeat_guids() const {
        std::vector<std::string> out;
        for (auto& b : hub.bodies("relay/heartbeat")) out.push_back((*jsonio::parse(b))["guid"]);
        return out;
    }
};

}  // namespace

TEST(RelayCtl, StartsOffWithTheInitialRecord) {
    Rig rig;
    auto ctl = rig.start(choice(false, kGuid));
    EXPECT_EQ(ctl.line(), "iMessage relay: off");
    EXPECT_EQ(jsonio::dump(ctl.status_json(choice(false, kGuid))),
              R"({"enabled":false,"guid":"iMessage;+;chat1","line":"iMessage relay: off",)"
              R"("selftest":null,"supported":true})");
    // The enabled and guid fields come from the choice passed in, not from the one the controller
    // was started with; the line still tells what is really running.
    EXPECT_EQ(jsonio::dump(ctl.status_json(choice(true, std::nullopt))),
              R"({"enabled":true,"guid":null,"line":"iMessage relay: off",)"
              R"("selftest":null,"supported":true})");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.hub.count("relay/"), 0u);  // no run: nothing reaches the hub
    EXPECT_EQ(ctl.db_path(), rig.db.path());
}

TEST(RelayCtl, FollowsTheRelayChoice) {
    Rig rig;
    auto ctl = rig.start(choice(false, std::nullopt));

    ctl.config().send(choice(true, kGuid));
    // Waiting for the beat makes sure the run is up and has its start position before the new
    // message is added; a row added earlier could count as old.
    ASSERT_TRUE(wait_until([&] { return rig.hub.count("relay/heartbeat") == 1; }));
    EXPECT_EQ(ctl.line(), "iMessage relay: running, 0 forwarded");
    auto fresh = rig.db.add_text(rig.chat, "new", rig.handle);
    ASSERT_TRUE(wait_until([&] { return ctl.line() == "iMessage relay: running, 1 forwarded"; }));

    // Saving the same choice restarts the run: a new self-test and heartbeat,
    // the count goes on.
    ctl.config().send(choice(true, kGuid));
    ASSERT_TRUE(wait_until([&] { return rig.hub.count("relay/heartbeat") == 2; }));
    // One probe for each of the two runs.
    EXPECT_EQ(rig.probes(), 2u);
    EXPECT_EQ(ctl.line(), "iMessage relay: running, 1 forwarded");

    // Another chat: the new run starts from the end of the database for it.
    ctl.config().send(choice(true, kOther));
    ASSERT_TRUE(wait_until([&] { return rig.heartbeat_guids().size() == 3; }));
    EXPECT_EQ(rig.heartbeat_guids().back(), kOther);
    // The start position is the end of the whole database, not of the chat: `fresh` belongs to the
    // first chat, yet its rowid is stored under the second chat's guid.
    ASSERT_TRUE(wait_until([&] {
        return read_file(rig.dir / "data" / "relay-cursor.json") ==
               relay::chatdb::Cursor{kOther, fresh}.to_text();
    }));

    // Off: the run ends, the record is reset and the checks stay for the page.
    ctl.config().send(choice(false, kOther));
    ASSERT_TRUE(wait_until([&] { return ctl.line() == "iMessage relay: off"; }));
    auto s = ctl.status()->snapshot();
    EXPECT_EQ(s.forwarded, 0u);
    EXPECT_FALSE(s.running);
    auto record = ctl.status_json(choice(false, kOther));
    ASSERT_TRUE(record["selftest"].is_object());
    EXPECT_EQ(record["selftest"]["checks"].size(), 5u);
    // Counted after the line says off, so a beat sent later can only come from a run that failed
    // to end.
    auto beats = rig.hub.count("relay/heartbeat");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.hub.count("relay/heartbeat"), beats);

    // On without a chat is off as well.
    ctl.config().send(choice(true, std::nullopt));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ctl.line(), "iMessage relay: off");
    EXPECT_EQ(rig.hub.count("relay/heartbeat"), beats);
}

TEST(RelayCtl, LineShowsErrorsAndMissingSetup) {
    // The denied osascript fails the automation check for the whole test, so the line can fall
    // back to "needs setup" whenever no error stands.
    Rig rig;
    rig.tools.osascript("denied");
    rig.hub.push_outbox(FakeRelayHub::error(503, "later"));
    auto ctl = rig.start(choice(true, kGuid));
    ASSERT_TRUE(
        wait_until([&] { return ctl.line() == "iMessage relay: needs setup, open Settings"; }));
    ASSERT_TRUE(wait_until([&] { return rig.hub.count("relay/heartbeat") == 1; }));
    // One error would be cleared by the next good poll. A thousand of them at a 20 ms retry last
    // for about 20 s, long enough for wait_until to see the line.
    for (int i = 0; i < 1000; ++i) rig.hub.push_outbox(FakeRelayHub::error(503, "later"));
    ASSERT_TRUE(
        wait_until([&] { return ctl.line() == "iMessage relay: hub answered 503: later"; }));
    // The failed check is still in the record, so a hub error takes the line ahead of missing
    // setup.
    auto record = ctl.status_json(choice(true, kGuid));
    EXPECT_EQ(record["line"], "iMessage relay: hub answered 503: later");
    EXPECT_EQ(record["selftest"]["checks"][4]["id"], "automation");
    EXPECT_EQ(record["selftest"]["checks"][4]["ok"], false);
}

TEST(RelayCtl, ListsChatsOrExplainsTheMissingPermission) {
    Rig rig;
    auto ctl = rig.start(choice(false, std::nullopt));
    auto chats = ctl.chats();
    ASSERT_TRUE(chats) << chats.error();
    ASSERT_EQ(chats->size(), 2u);
    EXPECT_EQ((*chats)[0].guid, kGuid);  // the chat with a message comes first
    EXPECT_EQ((*chats)[0].participants, std::vector<std::string>{"+15550001"});

    // A home folder without Library/Messages, so the database can't be opened. The message must
    // name the failure first and then the way to the permission.
    testsupport::TempDir empty;
    auto nowhere =
        Ctl::start(rig.hub.client(), choice(false, std::nullopt), empty.path(), empty / "data");
    auto err = nowhere.chats();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().rfind("Cannot read the Messages database: ", 0), 0u);
    EXPECT_NE(err.error().find(". Open System Settings, then Privacy & Security, then Full Disk "
                               "Access. Switch Sabrook on, then quit and reopen Sabrook."),
              std::string::npos);
}

TEST(RelayCtl, SelfTestIsStoredInTheStatus) {
    Rig rig;
    auto ctl = rig.start(choice(false, std::nullopt));
    // Works with the relay off: the report goes to the caller and into the shared status, and the
    // line stays "off" because no run was started.
    auto report = ctl.selftest();
    ASSERT_TRUE(report);
    ASSERT_EQ(report->checks.size(), 5u);
    auto record = ctl.status_json(choice(false, std::nullopt));
    jsonio::json expected = {{"checks", report->checks}};
    EXPECT_EQ(record["selftest"], expected);
    EXPECT_EQ(ctl.line(), "iMessage relay: off");
}

TEST(RelayCtl, DroppingTheControllerEndsARunningRelay) {
    Rig rig;
    rig.hub.push_outbox({200, "", true});  // a long poll that never answers
    {
        auto ctl = rig.start(choice(true, kGuid));
        ASSERT_TRUE(wait_until([&] { return rig.hub.count("relay/outbox?") == 1; }));
    }
    auto beats = rig.hub.count("relay/heartbeat");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.hub.count("relay/heartbeat"), beats);
}
