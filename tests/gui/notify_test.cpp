// Notifications against python3-dbusmock's notification server on this
// test's own session bus, and with no server at all.
#include "gui/notify.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "support/desktop.h"
#include "support/paths.h"
#include "support/qt_wait.h"

using namespace std::chrono_literals;

namespace {

int argc = 1;
char arg0[] = "notify_test";
char* argv[] = {arg0, nullptr};

int calls(const std::string& log, const std::string& method) {
    int n = 0;
    for (auto at = log.find(" " + method); at != std::string::npos;
         at = log.find(" " + method, at + 1))
        ++n;
    return n;
}

// Two notifications to a server with or without markup in bodies; the
// capabilities are asked once.
void two_notifications(const std::string& capabilities, const std::string& second_body) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    testsupport::TempDir dir;
    auto server = testsupport::DbusMock::notification_daemon(dir / "calls.log", capabilities);
    QCoreApplication app(argc, argv);
    testing::internal::CaptureStderr();
    app::notify("5 waiting on you");
    app::notify("Updated the A & B <i>plugin</i> to 1.2");
    std::string log;
    ASSERT_TRUE(testsupport::spin_until(
        [&] {
            log = testsupport::read_file(dir / "calls.log");
            return calls(log, "Notify ") == 2;
        },
        60s))
        << log;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(calls(log, "GetCapabilities"), 1) << log;
    // app name, replaces id 0 (a new one each time), no icon, summary, body,
    // no actions, the desktop entry, the server's own timeout.
    const std::string hints = R"({"desktop-entry": "com.sabrook.desktop"})";
    EXPECT_NE(log.find(R"(Notify "Sabrook" 0 "" "Sabrook" "5 waiting on you" [] )" + hints + " -1"),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find(R"(Notify "Sabrook" 0 "" "Sabrook" ")" + second_body + R"(" [] )" + hints + " -1"),
        std::string::npos)
        << log;
}

}  // namespace

TEST(Notify, AMarkupServerGetsBodiesEscaped) {
    two_notifications("", "Updated the A &amp; B &lt;i&gt;plugin&lt;/i&gt; to 1.2");
}

TEST(Notify, AServerWithoutMarkupGetsBodiesAsTheyAre) {
    two_notifications("body actions", "Updated the A & B <i>plugin</i> to 1.2");
}

TEST(Notify, WithNoServerOneLineAndNothingElse) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    testsupport::TempDir dir;
    QCoreApplication app(argc, argv);
    std::string err;
    {
        testsupport::StderrFile capture(dir / "err");
        std::thread([] { app::notify("from a loop's thread"); }).join();
        testsupport::spin_until([&] { return !(err = capture.text()).empty(); }, 60s);
    }
    EXPECT_EQ(err,
              "notification: The name org.freedesktop.Notifications was not provided by any "
              ".service files\n");
}
