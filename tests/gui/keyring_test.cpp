// The token store against a real Secret Service: a private gnome-keyring on
// this test's own session bus (each test runs on a bus of its own, see
// tests/support/dbus-session).
#include "support/keyring.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "core_app.h"
#include "gui/keyring_store.h"
#include "proc.h"
#include "support/desktop.h"
#include "support/paths.h"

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

    testing::internal::CaptureStderr();
    auto creds =
        settings::AppCreds::load(dir / "settings.json", std::make_shared<settings::KeyringStore>());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "keychain read failed: the system keychain is locked\n");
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

// The Secret Service's process, as this test's own session bus knows it.
std::optional<pid_t> keyring_pid() {
    auto r =
        proc::run({"gdbus",
                   {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method",
                    "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.secrets"},
                   std::nullopt,
                   20s});
    // The answer reads "(uint32 PID,)".
    auto at = r && r->success() ? r->out.find("uint32 ") : std::string::npos;
    if (at == std::string::npos) return std::nullopt;
    auto pid = static_cast<pid_t>(std::stol(r->out.substr(at + 7)));
    // Only ever the keyring daemon this test started.
    auto comm = testsupport::read_file("/proc/" + std::to_string(pid) + "/comm");
    if (comm.rfind("gnome-keyring", 0) != 0) return std::nullopt;
    return pid;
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
    auto pid = keyring_pid();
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
    EXPECT_EQ(under_way.error(), late);
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error(), late);
    EXPECT_EQ(now, "tok-under-way");
    EXPECT_EQ(keyring_lookup(), "tok-under-way");
    EXPECT_EQ(err, "keychain: a token save that was given up after 2 s was done after all\n");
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
