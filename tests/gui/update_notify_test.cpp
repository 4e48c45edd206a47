// A failed install of a staged update, as the status-bar entry runs it: the
// swap fails, the old copy stays in place, one "update install: " line, and
// the failure notification reaches python3-dbusmock's notification server on
// this test's own session bus.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/update_loop.h"
#include "gui/notify.h"
#include "support/desktop.h"
#include "support/paths.h"
#include "support/qt_wait.h"
#include "support/release_archives.h"
#include "support/release_signer.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

int argc = 1;
char arg0[] = "update_notify_test";
char* argv[] = {arg0, nullptr};

}  // namespace

TEST(UpdateInstallGui, AFailedSwapKeepsTheOldCopyAndNotifies) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    testsupport::TempDir dir;
    auto server = testsupport::DbusMock::notification_daemon(dir / "calls.log");
    QCoreApplication app(argc, argv);

    testsupport::write_release_archives(dir / "archives");
    auto archive = testsupport::release_archive(dir / "archives", "good");
    testsupport::ReleaseSigner signer;
    update::Config config;
    config.feed_url = "https://updates.example/updates/linux/latest.json";
    config.public_key = signer.public_key_base64();
    config.current_version = "0.1.7";
    app::StagedSlot slot;
    // The signature covers the archive's bytes together with "version:0.1.8", so the bytes, the
    // version and the signed text must change together.
    slot.replace(app::StagedUpdate{"0.1.8",
                                   {"0.1.8",
                                    *semver::parse("0.1.8"),
                                    {},
                                    {},
                                    "https://updates.example/a.tar.gz",
                                    signer.sign_base64(archive, "version:0.1.8")},
                                   std::make_shared<const std::string>(archive)});

    auto copy = dir / "Sabrook";
    testsupport::write_file(copy / "bin" / "sabrook", "old program");
    testsupport::write_file(copy / update::kMarker, "Sabrook installed copy\n");
    app::InstallContext ctx;
    ctx.exe = copy / "bin" / "sabrook";
    ctx.args = {"sabrook"};
    // This error text must come back unchanged at the end of both the standard error line and the
    // notification body.
    ctx.seams.exchange = [](const fs::path&, const fs::path&) -> Result<void> {
        return fail("Device or resource busy");
    };
    testing::internal::CaptureStderr();
    EXPECT_FALSE(app::install_staged(slot, config, ctx, [](std::string b) { app::notify(b); }));
    std::string log;
    // Waits only for the method name; the arguments are compared below, so a wrong text fails at
    // once with the log shown instead of running into the timeout.
    ASSERT_TRUE(testsupport::spin_until(
        [&] {
            log = testsupport::read_file(dir / "calls.log");
            return log.find(" Notify ") != std::string::npos;
        },
        60s))
        << log;
    // Compares the whole capture, the wait included, so a second line would fail too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "update install: Failed to move the new app into place: Device or resource busy\n");
    // The 0 replaces no earlier notification, and -1 leaves the expiry to the server.
    EXPECT_NE(log.find(R"(Notify "Sabrook" 0 "" "Sabrook" "The Sabrook update could not be )"
                       R"(installed: Failed to move the new app into place: Device or resource )"
                       R"(busy" [] {"desktop-entry": "com.sabrook.desktop"} -1)"),
              std::string::npos)
        << log;
    EXPECT_EQ(testsupport::read_file(copy / "bin" / "sabrook"), "old program");
    // The failed install has emptied the slot filled above.
    EXPECT_FALSE(slot.copy());
    // Counts direct entries only, not what lies inside them.
    std::size_t beside = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++beside;
    // calls.log, archives/, the copy and the install lock's file: no
    // half-made folder left.
    EXPECT_EQ(beside, 4u);
}
