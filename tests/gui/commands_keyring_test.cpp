// The page commands with the device token in a real Secret Service: a
// private gnome-keyring on this test's own session bus, the program's
// set-up, and a fake hub on a loopback port.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "bridge_http.h"
#include "core_app.h"
#include "gui/keyring_store.h"
#include "gui/second_start.h"
#include "proc.h"
#include "support/answers.h"
#include "support/http_server.h"
#include "support/keyring.h"
#include "support/paths.h"
#include "support/qt_wait.h"

namespace {

using testsupport::call_command;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using namespace std::chrono_literals;

// Set once this process has talked to a session bus: Qt keeps its bus
// connection for the life of the process, so a test on a bus of its own
// needs a process of its own (ctest runs every test alone).
bool bus_used = false;

void ensure_app() {
    static char name[] = "commands_keyring_test";
    testsupport::ensure_core_app(name);
}

// Set-up as the program runs it, with the bridge's port held elsewhere so
// its task ends at once.
std::unique_ptr<app::Running> start(
    std::chrono::milliseconds keychain_limit = settings::kKeychainAnswerLimit) {
    auto holder = bridge::Listener::bind("127.0.0.1", 0);
    EXPECT_TRUE(holder) << holder.error();
    app::Seams seams;
    seams.tokens = std::make_shared<settings::KeyringStore>(keychain_limit);
    seams.bridge_port = (*holder)->port();
    testing::internal::CaptureStderr();
    auto running = app::setup(seams);
    // The bridge task ends after its failed bind; it must end while the
    // port is still held, or it would serve (and never be joined).
    if (running && (*running)->tasks.size() == 3) (*running)->tasks[2].join();
    // Set-up does not wait for the token's read; these tests start with a
    // keychain that answers, so they do.
    for (auto end = std::chrono::steady_clock::now() + 100s;
         running && !(*running)->state->creds->token_read() &&
         std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(running) << running.error();
    return running ? std::move(*running) : nullptr;
}

// Every file under `root` that holds `text` in clear.
std::vector<std::string> files_holding(const std::filesystem::path& root, const std::string& text) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file() && testsupport::read_file(e.path()).find(text) != std::string::npos)
            out.push_back(e.path());
    }
    return out;
}

TEST(CommandsKeyring, TheTokenLivesInTheKeychainAndGoesOnlyToItsHub) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    testsupport::TempDir dir;
    testsupport::isolate_home(dir);
    auto daemon = testsupport::start_keyring();
    ASSERT_TRUE(daemon) << daemon.error();
    ensure_app();
    bus_used = true;

    std::mutex m;
    std::vector<std::optional<std::string>> auth;
    testsupport::HttpServer hub([&](const HttpRequest& r) {
        std::lock_guard lock(m);
        auth.push_back(r.header("Authorization"));
        return HttpResponse{200, {}, R"({"user":{"display_name":"Ada"},"needs_you_count":0})"};
    });
    auto last_auth = [&] {
        std::lock_guard lock(m);
        return auth.empty() ? std::optional<std::string>() : auth.back();
    };
    const std::string me = R"({"user":{"display_name":"Ada"},"needs_you_count":0})";

    auto running = start();
    ASSERT_TRUE(running);
    auto state = running->state;
    const std::string save = R"({"hubUrl":")" + hub.base_url() + R"(","token":"  tok-kc-7 "})";
    ASSERT_EQ(call_command(state, "save_settings", save), "null");
    EXPECT_EQ(testsupport::keyring_lookup(), "tok-kc-7");
    EXPECT_EQ(call_command(state, "get_settings"),
              R"({"has_token":true,"hub_url":")" + hub.base_url() + R"("})");
    EXPECT_EQ(call_command(state, "test_connection", R"({"hubUrl":")" + hub.base_url() + "\"}"),
              me);
    EXPECT_EQ(last_auth(), "Bearer tok-kc-7");

    // A restart reads the token back from the keychain.
    running.reset();
    state.reset();
    running = start();
    ASSERT_TRUE(running);
    state = running->state;
    EXPECT_EQ(state->creds->token(), "tok-kc-7");
    EXPECT_EQ(call_command(state, "test_connection",
                           R"({"hubUrl":" )" + hub.base_url() + R"(/app ","token":null})"),
              me);
    EXPECT_EQ(last_auth(), "Bearer tok-kc-7");
    // Another origin (the same server under another name) never gets it.
    auto requests = [&] {
        std::lock_guard lock(m);
        return auth.size();
    }();
    auto other =
        call_command(state, "test_connection",
                     R"({"hubUrl":"http://localhost:)" + std::to_string(hub.port()) + "\"}");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "No device token yet");
    EXPECT_EQ(last_auth(), "Bearer tok-kc-7");
    {
        std::lock_guard lock(m);
        EXPECT_EQ(auth.size(), requests);
    }

    // Nowhere in the home folder in clear text.
    EXPECT_EQ(files_holding(dir.path(), "tok-kc-7"), std::vector<std::string>{});

    // An empty token removes it from the keychain.
    ASSERT_EQ(call_command(state, "save_settings",
                           R"({"hubUrl":")" + hub.base_url() + R"(","token":""})"),
              "null");
    EXPECT_EQ(testsupport::keyring_lookup(), std::nullopt);
    EXPECT_EQ(call_command(state, "get_settings"),
              R"({"has_token":false,"hub_url":")" + hub.base_url() + R"("})");
    running.reset();
}

// The keychain stops answering (its daemon stopped) while a save waits on
// it: the thread that runs the windows is not held. Commands that answer at
// once still do, the second-start door still answers, and a relay choice
// saved after the save waits its turn behind it.
TEST(CommandsKeyring, ASaveWaitingOnTheKeychainHoldsNothingElse) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    testsupport::TempDir dir;
    testsupport::isolate_home(dir);
    auto daemon = testsupport::start_keyring();
    ASSERT_TRUE(daemon) << daemon.error();
    ensure_app();
    bus_used = true;
    auto running = start();
    ASSERT_TRUE(running);
    auto state = running->state;
    const std::string door = (dir / "run/door.sock").string();
    std::atomic<int> opened{0};
    ASSERT_NE(app::listen_for_second_start(door, [&](const std::string&) { ++opened; }), nullptr);
    auto pid = testsupport::keyring_pid();
    ASSERT_TRUE(pid);

    ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
    // Should the save hold this thread after all, the keychain answers again
    // a while later, so the test ends and says so.
    std::promise<void> go_on;
    std::thread resumer([&, done = go_on.get_future()] {
        done.wait_for(20s);
        ::kill(*pid, SIGCONT);
    });
    std::mutex m;
    std::vector<std::string> order;
    auto in_order = [&](std::string name, std::shared_ptr<testsupport::Answers> answers) {
        return [&m, &order, name, answers, sink = answers->sink()](Result<std::string> r) {
            {
                std::lock_guard lock(m);
                order.push_back(name);
            }
            sink(std::move(r));
        };
    };
    auto save = std::make_shared<testsupport::Answers>();
    auto relay = std::make_shared<testsupport::Answers>();
    ASSERT_TRUE(app::handle_command(
        state, {"save_settings", R"({"hubUrl":"https://hub.example.com","token":"tok-wait"})",
                in_order("save", save)}));
    ASSERT_TRUE(app::handle_command(
        state, {"relay_save", R"({"enabled":false,"guid":null})", in_order("relay", relay)}));
    EXPECT_EQ(save->count(), 0u) << "the save held its caller";

    testsupport::Answers settings_now;
    ASSERT_TRUE(app::handle_command(state, {"get_settings", "{}", settings_now.sink()}));
    EXPECT_EQ(settings_now.count(), 1u);
    EXPECT_TRUE(testsupport::off_main([&] { return app::ask_running_to_open(door, 10s); }));
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(relay->count(), 0u) << "the relay choice did not wait for the save";

    go_on.set_value();
    resumer.join();
    auto saved = save->first();
    auto relayed = relay->first();
    ASSERT_TRUE(saved && *saved) << (saved ? saved->error() : "no answer");
    EXPECT_EQ(**saved, "null");
    ASSERT_TRUE(relayed && *relayed) << (relayed ? relayed->error() : "no answer");
    EXPECT_EQ(**relayed, "null");
    {
        std::lock_guard lock(m);
        EXPECT_EQ(order, (std::vector<std::string>{"save", "relay"}));
    }
    EXPECT_EQ(testsupport::keyring_lookup(), "tok-wait");
    running.reset();
}

// A save given up at the keychain's limit that the keychain makes later: the
// page's next settings read says so, with the token in use.
TEST(CommandsKeyring, ASaveMadeAfterItFailedShowsOnTheNextSettingsRead) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    testsupport::TempDir dir;
    testsupport::isolate_home(dir);
    auto daemon = testsupport::start_keyring();
    ASSERT_TRUE(daemon) << daemon.error();
    ensure_app();
    bus_used = true;
    auto running = start(5s);
    ASSERT_TRUE(running);
    auto state = running->state;
    auto pid = testsupport::keyring_pid();
    ASSERT_TRUE(pid);

    // The hub stays, so the save is one keychain call.
    const std::string hub = state->creds->hub_url();
    ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
    testsupport::StderrFile err(dir / "stderr");
    auto failed =
        call_command(state, "save_settings", R"({"hubUrl":")" + hub + R"(","token":"tok-late"})");
    ::kill(*pid, SIGCONT);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "the system keychain did not answer within 5 s; the token may still be saved when "
              "it answers");

    const std::string told =
        R"({"has_token":true,"hub_url":")" + hub +
        R"(","keychain_notice":"The system )"
        R"(keychain answered late: the token was saved after all, and Sabrook uses it now."})";
    Result<std::string> read = fail("not read");
    for (auto end = std::chrono::steady_clock::now() + 100s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
        if ((read = call_command(state, "get_settings")) && *read == told) break;
    EXPECT_EQ(read, told);
    EXPECT_EQ(state->creds->token(), "tok-late");
    EXPECT_EQ(err.text(),
              "keychain: a token save that was given up after 5 s was done after all\n");
    running.reset();
}

// A desktop without a Secret Service (nothing on the session bus provides
// org.freedesktop.secrets, nothing can be started): no token can be stored,
// so there is none to remove, and a move to another hub saves the address.
// Only storing a token fails, with the keychain's text.
TEST(CommandsKeyring, WithoutASecretServiceANewAddressIsSavedAndOnlyATokenFails) {
    if (bus_used) GTEST_SKIP() << "needs a process of its own";
    testsupport::TempDir dir;
    testsupport::isolate_home(dir);
    auto activatable = proc::run(
        {"gdbus",
         {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListActivatableNames"},
         std::nullopt,
         std::chrono::seconds(30)});
    ASSERT_TRUE(activatable && activatable->success());
    ASSERT_EQ(activatable->out.find("org.freedesktop.secrets"), std::string::npos)
        << "run on a bus that starts nothing: tests/support/dbus-session --no-services";
    ensure_app();
    bus_used = true;

    auto running = start();
    ASSERT_TRUE(running);
    auto state = running->state;
    const auto settings_file = dir / "data/com.sabrook.desktop/settings.json";

    auto moved =
        call_command(state, "save_settings", R"({"hubUrl":"https://other.example","token":null})");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, "null");
    EXPECT_EQ(call_command(state, "get_settings"),
              R"({"has_token":false,"hub_url":"https://other.example"})");
    EXPECT_NE(testsupport::read_file(settings_file).find(R"("hub_url": "https://other.example")"),
              std::string::npos);

    // Removing the token finds nothing to remove.
    EXPECT_EQ(
        call_command(state, "save_settings", R"({"hubUrl":"https://other.example","token":""})"),
        "null");

    // A token cannot be kept anywhere: the save says why, and the token is
    // in no file.
    auto with_token = call_command(state, "save_settings",
                                   R"({"hubUrl":"https://other.example","token":"tok-none-1"})");
    ASSERT_FALSE(with_token);
    EXPECT_EQ(with_token.error().rfind("the system keychain is unavailable, no Secret Service "
                                       "(org.freedesktop.secrets) on the D-Bus session bus: ",
                                       0),
              0u)
        << with_token.error();
    EXPECT_EQ(call_command(state, "get_settings"),
              R"({"has_token":false,"hub_url":"https://other.example"})");
    EXPECT_EQ(files_holding(dir.path(), "tok-none-1"), std::vector<std::string>{});
    running.reset();
}

}  // namespace
