// The program's loops when the keychain gives the device token only after
// they started: a private gnome-keyring on this test's own session bus,
// locked at start (as before a login or after a screen lock) and unlocked
// once the loops run; the program's set-up, its status-bar loop and relay,
// and a hub on a loopback port.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/tray_loop.h"
#include "bridge_http.h"
#include "core_app.h"
#include "gui/keyring_store.h"
#include "jsonio.h"
#include "support/http_server.h"
#include "support/keyring.h"
#include "support/messages_db.h"
#include "support/paths.h"
#include "support/qt_wait.h"
#include "support/tus_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpRequest;
using testsupport::HttpResponse;

const std::string kGuid = "iMessage;+;chat1";
const std::string kToken = "tok-late-1";

void ensure_app() {
    static char name[] = "late_token_test";
    testsupport::ensure_core_app(name);
}

// The hub: answers the status bar's and the relay's calls and keeps each
// request with the token it carried.
struct Hub {
    struct Seen {
        std::string target;
        std::optional<std::string> auth;
        std::string body;
    };
    std::mutex m;
    std::vector<Seen> seen;
    testsupport::HttpServer server{[this](const HttpRequest& r) {
        {
            std::lock_guard lock(m);
            seen.push_back({r.target, r.header("Authorization"), r.body});
        }
        if (r.target == "/api/v1/me")
            return HttpResponse{200, {}, R"({"user":{"display_name":"Ada"},"needs_you_count":3})"};
        if (r.target == "/api/v1/focus")
            return HttpResponse{200, {}, R"({"items":[{"title":"Grade","url":"/p/1"}]})"};
        if (r.target.rfind("/api/v1/relay/outbox", 0) == 0)
            return HttpResponse{200, {}, R"({"messages":[]})"};
        return HttpResponse{200, {}, "{}"};
    }};
    std::vector<Seen> all() {
        std::lock_guard lock(m);
        return seen;
    }
    // The requests to `path` that carried the token.
    std::vector<Seen> signed_in(const std::string& path) {
        std::vector<Seen> out;
        for (auto& s : all())
            if (s.target.rfind("/api/v1/" + path, 0) == 0 && s.auth == "Bearer " + kToken)
                out.push_back(s);
        return out;
    }
};

// The status-bar item: keeps every menu it was given.
class Menu final : public app::TrayMenu {
  public:
    Result<Applied> apply(const std::vector<tray::Entry>& entries,
                          const std::function<void()>& swapped, std::stop_token) override {
        std::string labels;
        for (const auto& e : entries)
            if (auto* i = e.as_item()) labels += i->label + "\n";
        {
            std::lock_guard lock(m_);
            menus_.push_back(labels);
        }
        swapped();
        return Applied::Done;
    }
    std::vector<std::string> menus() const {
        std::lock_guard lock(m_);
        return menus_;
    }
    bool shows(const std::string& label) const {
        auto all = menus();
        return !all.empty() && all.back().find(label + "\n") != std::string::npos;
    }

  private:
    mutable std::mutex m_;
    std::vector<std::string> menus_;
};

// Time stands still, so the status-bar loop's minute never comes round by
// itself; its sleeps are real and end early as the program's do.
class StillClock final : public rt::LoopClock {
  public:
    rt::Clock::time_point now() override { return rt::Clock::time_point{std::chrono::hours(1)}; }
    bool sleep_for(std::stop_token st, rt::Clock::duration d) override {
        return rt::sleep_for(st, d);
    }
    bool sleep_or_change(std::stop_token st, rt::Clock::duration d, const rt::Changes& changes,
                         std::uint64_t seen) override {
        return rt::sleep_or_change(st, d, changes, seen);
    }
};

}  // namespace

// The keyring is locked when the program starts, and the user unlocks it
// once the status-bar loop and the relay run. Meanwhile nothing reaches the
// hub, the menu says it waits for the keychain, and nothing says "not
// signed in": not the log, not a menu, not the relay. Once the keyring
// answers, the status-bar loop reads the waiting count and the focus items
// with the token (its clock stands still here, so only the token can make
// it read), and the relay polls, posts the message that waited and sends a
// beat, well before its next minute, with no "not signed in" in it.
TEST(LateToken, TheLoopsUseATokenTheKeychainGivesAfterTheyStarted) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    testsupport::TempDir dir;
    testsupport::isolate_home(dir);
    auto daemon = testsupport::start_keyring();
    ASSERT_TRUE(daemon) << daemon.error();
    ASSERT_TRUE(testsupport::set_activation_display(""));  // no prompt: it stays locked
    ensure_app();
    ASSERT_TRUE(settings::KeyringStore().set(kToken));
    ASSERT_TRUE(testsupport::lock_keyring());

    Hub hub;
    std::filesystem::create_directories(dir / "Library" / "Messages");
    testsupport::MessagesDb db(dir / "Library" / "Messages" / "chat.db");
    const auto chat = db.add_chat(kGuid, "Team");
    const auto handle = db.add_handle("+15550001");
    db.add_participant(chat, handle);
    auto folders = app::resolve_dirs();
    ASSERT_TRUE(folders) << folders.error();
    ASSERT_TRUE(settings::AppCreds::write(folders->config / "settings.json",
                                          {hub.server.base_url(), {true, kGuid}}));

    testsupport::StderrFile err(dir / "stderr");
    auto holder = bridge::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(holder) << holder.error();
    app::Seams seams;
    seams.tokens = std::make_shared<settings::KeyringStore>();
    seams.bridge_port = (*holder)->port();
    auto running = app::setup(seams);
    ASSERT_TRUE(running) << running.error();
    auto state = (*running)->state;
    Menu menu;
    StillClock clock;
    std::jthread tray([&](std::stop_token st) {
        app::TrayLoop(app::tray_sources(state, [](std::string) {}), menu, clock).run(st);
    });

    // The loops run, the keychain holds the token back, and the relay has
    // its start position and its self-test.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            return !menu.menus().empty() &&
                   std::filesystem::exists(folders->data / "relay-cursor.json") &&
                   !state->ctl.status_json(state->creds->relay())["selftest"].is_null() &&
                   err.text().find("keychain read failed: ") != std::string::npos;
        },
        60s))
        << err.text();
    db.add_text(chat, "waited for the token", handle);
    EXPECT_TRUE(menu.shows("Needs you: waiting for the keychain")) << menu.menus().back();
    EXPECT_FALSE(state->creds->token_read());
    EXPECT_TRUE(hub.all().empty());

    ASSERT_TRUE(testsupport::unlock_keyring());
    ASSERT_TRUE(testsupport::eventually([&] { return state->creds->token_read(); }, 60s))
        << err.text();
    // Well inside the relay's next beat and the status bar's next read, a
    // minute after their first passes.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            return !hub.signed_in("me").empty() && !hub.signed_in("focus").empty() &&
                   !hub.signed_in("relay/heartbeat").empty() &&
                   !hub.signed_in("relay/outbox").empty() &&
                   !hub.signed_in("relay/inbound").empty() && menu.shows("Needs you: 3") &&
                   menu.shows("Focus: Grade");
        },
        40s))
        << err.text();
    tray.request_stop();
    tray.join();

    for (const auto& s : hub.all()) EXPECT_EQ(s.auth, "Bearer " + kToken) << s.target;
    auto beat = *jsonio::parse(hub.signed_in("relay/heartbeat").front().body);
    EXPECT_TRUE(beat["relay_health"]["error"].is_null()) << beat.dump();
    EXPECT_NE(hub.signed_in("relay/inbound").front().body.find("waited for the token"),
              std::string::npos);
    const std::string said = err.text();
    EXPECT_EQ(said.find("not signed in"), std::string::npos) << said;
    for (const auto& m : menu.menus()) {
        EXPECT_EQ(m.find("not signed in"), std::string::npos) << m;
        EXPECT_EQ(m.find("Needs you: -\n"), std::string::npos) << m;
    }
    running->reset();
}
