// The token store against a real Secret Service: a private gnome-keyring on
// this test's own session bus (each test runs on a bus of its own, see
// tests/support/dbus-session).
#include "support/keyring.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "core_app.h"
#include "gui/keyring_store.h"
#include "proc.h"
#include "support/desktop.h"
#include "support/paths.h"
#include "support/qt_wait.h"
#include "support/tus_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::isolate_home;
using testsupport::keyring_lookup;

// Set once this process has talked to a session bus: the bus connection is
// kept for the life of the process, so a test of a missing bus needs a
// process of its own (ctest runs every test alone).
bool bus_used = false;

void ensure_app() {
    static char name[] = "keyring_test";
    testsupport::ensure_core_app(name);
}

// Whether the read of the token at start has ended, waited for as long as
// a keychain may take (a D-Bus time-out included).
bool read_at_start(const settings::AppCreds& creds) {
    for (auto end = std::chrono::steady_clock::now() + 100s; !creds.token_read();) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The steps of the read at start that the credentials took, in order.
struct Heard {
    std::mutex mu;
    std::vector<settings::StartRead> steps;
    settings::StartReadSink sink() {
        return [this](const settings::StartRead& read) {
            std::lock_guard lock(mu);
            steps.push_back(read);
        };
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return steps.size();
    }
    std::vector<settings::StartRead> all() {
        std::lock_guard lock(mu);
        return steps;
    }
    bool wait_for(std::size_t n) {
        for (auto end = std::chrono::steady_clock::now() + 100s; count() < n;) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
};

TEST(KeyringStore, RoundTripThroughGnomeKeyring) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    testsupport::TempDir dir;
    isolate_home(dir);
    auto daemon = testsupport::start_keyring();
    ASSERT_TRUE(daemon) << daemon.error();

    ensure_app();
    bus_used = true;
    settings::KeyringStore store;
    EXPECT_EQ(store.get(), std::nullopt);
    ASSERT_TRUE(store.set("tok-1 \xC3\xA9"));
    EXPECT_EQ(store.get(), "tok-1 \xC3\xA9");
    EXPECT_EQ(keyring_lookup(), "tok-1 \xC3\xA9");

    ASSERT_TRUE(store.set("tok-2"));
    EXPECT_EQ(keyring_lookup(), "tok-2");
    // One item, replaced in place, with the attributes the README names.
    auto search = proc::run({"secret-tool",
                             {"search", "--all", "server", settings::kKeychainService, "user",
                              settings::kKeychainAccount},
                             std::nullopt,
                             20s});
    ASSERT_TRUE(search);
    auto all = search->out + search->err;
    EXPECT_NE(all.find("attribute.server = io.orvane.desktop"), std::string::npos) << all;
    EXPECT_NE(all.find("attribute.user = device-token"), std::string::npos) << all;
    EXPECT_EQ(all.find("[/", all.find("[/") + 1), std::string::npos) << "one item only: " << all;

    // A thread that runs no event loop of its own can use the store too.
    std::optional<std::string> from_thread;
    std::thread([&] { from_thread = settings::KeyringStore().get(); }).join();
    EXPECT_EQ(from_thread, "tok-2");

    auto creds =
        settings::AppCreds::load(dir / "settings.json", std::make_shared<settings::KeyringStore>());
    ASSERT_TRUE(read_at_start(*creds));
    EXPECT_EQ(creds->token(), "tok-2");
    ASSERT_TRUE(creds->save(creds->hub_url(), " "));
    EXPECT_EQ(keyring_lookup(), std::nullopt);

    EXPECT_TRUE(store.clear()) << "removing a missing item succeeds";
    EXPECT_EQ(store.get(), std::nullopt);
}

// A locked keychain (as after a screen lock) whose unlock prompt cannot be
// shown: the keychain answers as if there were no token, so at start nothing
// is cached although one is stored. A save that moves the address to another
// hub must still remove it, or the next start would send it there; while it
// cannot be removed the save fails and the address stays.
TEST(KeyringStore, ATokenUnreadableAtStartIsClearedByAMoveToAnotherHub) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    testsupport::TempDir dir;
    isolate_home(dir);
    auto daemon = testsupport::start_keyring();
    ASSERT_TRUE(daemon) << daemon.error();
    ASSERT_TRUE(testsupport::set_activation_display(""));  // the prompter cannot show

    ensure_app();
    bus_used = true;
    ASSERT_TRUE(settings::KeyringStore().set("old-hub-token"));
    ASSERT_TRUE(testsupport::lock_keyring());

    testsupport::StderrFile err(dir / "stderr");
    Heard heard;
    auto creds = settings::AppCreds::load(dir / "settings.json",
                                          std::make_shared<settings::KeyringStore>(), heard.sink());
    ASSERT_TRUE(heard.wait_for(1));
    EXPECT_EQ(err.text(),
              "keychain read failed: the system keychain is locked; the token is read once it is "
              "unlocked\n");
    EXPECT_EQ(creds->token(), std::nullopt);
    const auto first_hub = creds->hub_url();

    auto locked = creds->save("https://other.example.com", std::nullopt);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "the system keychain is locked");
    EXPECT_EQ(creds->hub_url(), first_hub);

    ASSERT_TRUE(testsupport::unlock_keyring());  // as after logging back in
    ASSERT_TRUE(creds->save("https://other.example.com", std::nullopt));
    EXPECT_EQ(keyring_lookup(), std::nullopt) << "the old hub's token is gone";
}

// The read of the token at start never holds the program, and whatever holds
// it up is taken up when the keychain answers:
// - the keyring is locked and its real prompter is shown on an X server; the
//   user types the password only after the store's limit for a waiting
//   caller (two minutes in the program, 2 s here) has passed;
// - the keyring is locked and the user dismisses its prompt; it is
//   unlocked later, as by logging back in;
// - the keychain stops answering (its daemon stopped), so D-Bus gives up
//   after its own 25 s before the keychain has answered, as a wallet's open
//   does while its password prompt waits; it answers later.
// Each time the program is signed in once the keychain has answered, the
// settings page's notice says what happened, and standard error has one line
// per change of state.
TEST(KeyringStore, ATokenReadAtStartThatTheKeychainHoldsUpIsTakenWhenItAnswers) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    enum Hold { PromptAnsweredLate, LockedUntilUnlocked, StoppedPastDBusTimeOut };
    struct Case {
        const char* what;
        Hold hold;
        std::string first_line;  // empty: none before the token comes
    };
    const std::vector<Case> cases = {
        {"a prompt answered after the limit", PromptAnsweredLate, ""},
        {"a locked keyring unlocked later", LockedUntilUnlocked,
         "keychain read failed: the system keychain is locked; the token is read once it is "
         "unlocked"},
        {"a keychain that D-Bus gave up on", StoppedPastDBusTimeOut, "keychain read failed: "},
    };
    testsupport::TempDir dir;
    isolate_home(dir);
    auto daemon = testsupport::start_keyring();
    ASSERT_TRUE(daemon) << daemon.error();
    testsupport::Xvfb x;
    ASSERT_TRUE(testsupport::set_activation_display(x.display()));
    ensure_app();
    bus_used = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(testsupport::unlock_keyring());
        ASSERT_TRUE(settings::KeyringStore().set(std::string("tok-") + c.what));
        std::optional<pid_t> pid;
        if (c.hold == StoppedPastDBusTimeOut) {
            pid = testsupport::keyring_pid();
            ASSERT_TRUE(pid);
            ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
        } else {
            ASSERT_TRUE(testsupport::lock_keyring());
        }

        testsupport::StderrFile err(dir / "stderr");
        Heard heard;
        auto creds = settings::AppCreds::load(
            dir / "settings.json", std::make_shared<settings::KeyringStore>(2s), heard.sink());
        // Returned with the keychain still holding the read.
        EXPECT_FALSE(creds->token_read());
        EXPECT_EQ(creds->token(), std::nullopt);
        switch (c.hold) {
            case PromptAnsweredLate:
                ASSERT_TRUE(testsupport::eventually(
                    [&] { return testsupport::unlock_prompt_shown(x.display()); }, 60s));
                // Past the limit of a caller that waits.
                std::this_thread::sleep_for(3s);
                EXPECT_EQ(heard.count(), 0u);
                ASSERT_TRUE(testsupport::answer_unlock_prompt(x.display()));
                break;
            case LockedUntilUnlocked:
                ASSERT_TRUE(testsupport::eventually(
                    [&] { return testsupport::unlock_prompt_shown(x.display()); }, 60s));
                ASSERT_TRUE(testsupport::dismiss_unlock_prompt(x.display()));
                ASSERT_TRUE(heard.wait_for(1));
                EXPECT_EQ(creds->keychain_notice(),
                          "The system keychain is locked: Sabrook signs in with the device token "
                          "once it is unlocked.");
                ASSERT_TRUE(testsupport::unlock_keyring());
                break;
            case StoppedPastDBusTimeOut:
                ASSERT_TRUE(heard.wait_for(1));
                EXPECT_EQ(creds->keychain_notice(),
                          "The system keychain has not answered yet: Sabrook signs in with the "
                          "device token once it answers.");
                ::kill(*pid, SIGCONT);
                break;
        }
        ASSERT_TRUE(read_at_start(*creds)) << err.text();
        EXPECT_EQ(creds->token(), std::string("tok-") + c.what);
        const auto steps = heard.all();
        ASSERT_FALSE(steps.empty());
        EXPECT_TRUE(steps.back().done);
        EXPECT_EQ(steps.back().token, creds->token());
        const std::string said = err.text();
        if (c.first_line.empty()) {
            EXPECT_EQ(said, "") << said;
            EXPECT_EQ(creds->keychain_notice(), std::nullopt);
        } else {
            EXPECT_EQ(said.rfind(c.first_line, 0), 0u) << said;
            EXPECT_TRUE(said.ends_with(
                "\nkeychain: the device token was read after all; Sabrook uses it now\n"))
                << said;
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
            EXPECT_EQ(creds->keychain_notice(),
                      "The system keychain answered late: Sabrook read the device token and uses "
                      "it now.");
        }
    }
}

// An unlock prompt that nobody answers (the keyring's real prompter on an X
// server) ends each call with a clear error instead of holding it for ever.
TEST(KeyringStore, AnUnansweredUnlockPromptEndsInAClearError) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    testsupport::TempDir dir;
    isolate_home(dir);
    auto daemon = testsupport::start_keyring();
    ASSERT_TRUE(daemon) << daemon.error();
    testsupport::Xvfb x;
    ASSERT_TRUE(testsupport::set_activation_display(x.display()));

    ensure_app();
    bus_used = true;
    settings::KeyringStore store(2s);
    ASSERT_TRUE(store.set("tok"));
    ASSERT_TRUE(testsupport::lock_keyring());

    testing::internal::CaptureStderr();
    EXPECT_EQ(store.get(), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "keychain read failed: the system keychain did not answer within 2 s\n");
    auto w = store.set("tok-2");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "the system keychain did not answer within 2 s");
}

// A keychain that stops answering (its daemon stopped) and answers again
// later. A save given up while another job ran must never be made
// afterwards; one given up while under way ends as it ends, and says so.
TEST(KeyringStore, ACallGivenUpNeverTakesEffectLater) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    testsupport::TempDir dir;
    isolate_home(dir);
    auto daemon = testsupport::start_keyring();
    ASSERT_TRUE(daemon) << daemon.error();

    ensure_app();
    bus_used = true;
    settings::KeyringStore patient;
    ASSERT_TRUE(patient.set("tok"));
    auto pid = testsupport::keyring_pid();
    ASSERT_TRUE(pid);

    settings::KeyringStore hasty(2s);
    ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
    testing::internal::CaptureStderr();
    auto under_way = hasty.set("tok-under-way");
    auto queued = hasty.set("tok-queued");
    ::kill(*pid, SIGCONT);
    // Asked after both, so answered once both are settled.
    auto now = patient.get();
    auto err = testing::internal::GetCapturedStderr();

    const std::string late = "the system keychain did not answer within 2 s";
    ASSERT_FALSE(under_way);
    EXPECT_EQ(under_way.error(), late + "; the token may still be saved when it answers");
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error(), late);
    EXPECT_EQ(now, "tok-under-way");
    EXPECT_EQ(keyring_lookup(), "tok-under-way");
    EXPECT_EQ(err, "keychain: a token save that was given up after 2 s was done after all\n");
}

// A keychain that stops answering (its daemon stopped) while a change is
// under way, at the real limits: D-Bus gives up after its own 25 s, long
// before the store's two minutes, and what the daemon does once it runs
// again depends on the request it had been sent. So the outcome is unknown,
// not failed: the item is read back once the keychain answers, and that
// decides the save's answer, with memory and keychain agreeing.
void change_that_dbus_gave_up_on(const std::string& token, bool made) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    testsupport::TempDir dir;
    isolate_home(dir);
    auto daemon = testsupport::start_keyring();
    ASSERT_TRUE(daemon) << daemon.error();
    ensure_app();
    bus_used = true;

    const std::string hub = "https://hub.example.com";
    auto creds =
        settings::AppCreds::load(dir / "settings.json", std::make_shared<settings::KeyringStore>());
    ASSERT_TRUE(creds->save(hub, "tok-old"));
    auto pid = testsupport::keyring_pid();
    ASSERT_TRUE(pid);
    const int read_backs = settings::KeyringStore::read_backs();

    ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
    testsupport::StderrFile err(dir / "stderr");
    auto saving = std::async(std::launch::async, [&] { return creds->save(hub, token); });
    // Running again once D-Bus has given up and the read-back waits.
    auto read_back_waits = [&] {
        return settings::KeyringStore::read_backs() > read_backs ||
               saving.wait_for(0s) == std::future_status::ready;
    };
    for (auto end = std::chrono::steady_clock::now() + 100s;
         !read_back_waits() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(100ms);
    ::kill(*pid, SIGCONT);
    auto saved = saving.get();
    const std::string said = err.text();

    const std::string what = token.empty() ? "removal" : "save";
    auto want = made ? std::optional<std::string>(token) : std::optional<std::string>("tok-old");
    if (want == "") want.reset();
    EXPECT_EQ(creds->token(), want);
    EXPECT_EQ(keyring_lookup(), want);
    EXPECT_EQ(creds->keychain_notice(), std::nullopt);
    if (made) {
        EXPECT_TRUE(saved) << saved.error();
    } else {
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().rfind("the system keychain did not answer (", 0), 0u)
            << saved.error();
        EXPECT_TRUE(saved.error().ends_with("), and the token was not removed")) << saved.error();
    }
    EXPECT_EQ(said.rfind("keychain: a token " + what + " got no answer (", 0), 0u) << said;
    EXPECT_TRUE(
        said.ends_with(made ? "); read back, it was done\n" : "); read back, it was not done\n"))
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// The daemon stores the item when it runs again.
TEST(KeyringStore, ASaveThatDBusGaveUpOnIsReadBack) {
    change_that_dbus_gave_up_on("tok-new", true);
}

// A removal first looks the item up; that request is the one D-Bus gave up
// on, so the item is never deleted.
TEST(KeyringStore, ARemovalThatDBusGaveUpOnIsReadBack) {
    change_that_dbus_gave_up_on("", false);
}

// A save given up at the store's limit while under way, which the keychain
// then makes after all: memory takes it as the save would have, the line
// says so, and so does the settings page's next read.
TEST(KeyringStore, ASaveGivenUpThatIsMadeLaterIsTakenIntoMemory) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    testsupport::TempDir dir;
    isolate_home(dir);
    auto daemon = testsupport::start_keyring();
    ASSERT_TRUE(daemon) << daemon.error();
    ensure_app();
    bus_used = true;

    const std::string hub = "https://hub.example.com";
    auto creds = settings::AppCreds::load(dir / "settings.json",
                                          std::make_shared<settings::KeyringStore>(5s));
    ASSERT_TRUE(creds->save(hub, "tok-old"));
    auto pid = testsupport::keyring_pid();
    ASSERT_TRUE(pid);

    ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
    testsupport::StderrFile err(dir / "stderr");
    auto saved = creds->save(hub, "tok-late");
    auto again = creds->save(hub, "tok-other");
    EXPECT_EQ(creds->token(), "tok-old");
    ::kill(*pid, SIGCONT);

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "the system keychain did not answer within 5 s; the token may still be saved when "
              "it answers");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              "the system keychain has not answered an earlier change of the token yet; try "
              "again once it has");
    for (auto end = std::chrono::steady_clock::now() + 100s;
         creds->keychain_notice() == std::nullopt && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(creds->keychain_notice(),
              "The system keychain answered late: the token was saved after all, and Sabrook uses "
              "it now.");
    EXPECT_EQ(creds->token(), "tok-late");
    EXPECT_EQ(keyring_lookup(), "tok-late");
    EXPECT_EQ(err.text(),
              "keychain: a token save that was given up after 5 s was done after all\n");
    // And the next save goes ahead.
    ASSERT_TRUE(creds->save(hub, "tok-next"));
    EXPECT_EQ(keyring_lookup(), "tok-next");
}

TEST(KeyringStore, WithoutSecretServiceWritesFailAndNothingIsStoredElsewhere) {
    if (bus_used) GTEST_SKIP() << "needs a process of its own";
    testsupport::TempDir dir;
    isolate_home(dir);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    ensure_app();
    settings::KeyringStore store;
    auto w = store.set("secret-token");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().rfind("the system keychain is unavailable, no D-Bus session bus: ", 0), 0u)
        << w.error();

    testing::internal::CaptureStderr();
    EXPECT_EQ(store.get(), std::nullopt);
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("keychain read failed: ", 0), 0u) << err;

    // No plain-text fallback file anywhere under the home folder.
    for (auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(testsupport::read_file(e.path()).find("secret-token"), std::string::npos)
            << e.path();
    }
}

}  // namespace
