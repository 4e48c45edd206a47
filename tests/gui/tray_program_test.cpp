// The built program with a tray host on the desktop (a status-notifier
// watcher under Xvfb, started after the program), a notification server, a
// device token and a local hub: its status-bar item shows the hub's count and focus items, a rise
// of the count at the next read a minute later raises a notification, and the item's Quit ends the
// program with code 0.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <mutex>

#include "settings.h"
#include "support/bridge_port.h"
#include "support/desktop.h"
#include "support/http_server.h"
#include "support/paths.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpRequest;
using testsupport::HttpResponse;

namespace {

struct Hub {
    std::mutex m;
    int me_reads = 0;
    testsupport::HttpServer server{[this](const HttpRequest& r) {
        std::lock_guard l(m);
        if (r.target == "/api/v1/me") {
            int count = ++me_reads == 1 ? 3 : 5;
            return HttpResponse{200,
                                {},
                                R"({"user":{"display_name":"Ann"},"needs_you_count":)" +
                                    std::to_string(count) + "}"};
        }
        if (r.target == "/api/v1/needs_you")
            return HttpResponse{200, {}, R"({"items":[{"title":"Grade reel","url":"/p/1"}]})"};
        if (r.target == "/api/v1/presence") return HttpResponse{200, {}, "{}"};
        return HttpResponse{404, {}, R"({"error":{"message":"no route"}})"};
    }};
    int reads() {
        std::lock_guard l(m);
        return me_reads;
    }
};

std::string rows(const std::optional<testsupport::PublishedItem>& item) {
    return item ? item->text() : "(no item)";
}

}  // namespace

TEST(TrayProgram, ShowsTheHubReadsEachMinuteNotifiesARiseAndQuits) {
    const auto program = testsupport::binary_dir() / "sabrook";
    ASSERT_TRUE(fs::exists(program)) << program;
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    testsupport::BridgePort port;
    ASSERT_TRUE(port.held());

    testsupport::TempDir dir;
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "data/com.sabrook.desktop");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The hub window's web engine, as root and without a GPU.
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking", 1);
    testsupport::Xvfb x;
    auto notifications = testsupport::DbusMock::notification_daemon(dir / "notes.log");
    testsupport::store_device_token(dir.path(), "tray-token");
    Hub hub;
    settings::Settings s = settings::defaults();
    s.hub_url = hub.server.base_url();
    ASSERT_TRUE(settings::AppCreds::write(dir / "data/com.sabrook.desktop/settings.json", s));

    testsupport::Child app(
        {"sh", "-c", "exec \"$0\" 2>\"$1\"", program.string(), (dir / "err").string()});
    auto err = [&] { return testsupport::read_file(dir / "err"); };
    // The panel starts after the program has made its item (a login race):
    // the item still reaches it.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return err().find("tray: no system tray on this desktop yet") != std::string::npos; },
        150s))
        << err();
    auto watcher = testsupport::DbusMock::status_notifier_watcher();
    std::optional<testsupport::PublishedItem> item;
    auto shows = [&](const std::string& label) {
        return testsupport::eventually(
            [&] {
                item = testsupport::read_status_item();
                return item && item->text().find(label + "\n") != std::string::npos;
            },
            150s);
    };

    ASSERT_TRUE(shows("Needs you: 3")) << rows(item) << err();
    EXPECT_EQ(item->tooltip, "Sabrook");
    EXPECT_EQ(item->title, "Sabrook");
    EXPECT_EQ(item->text(),
              "Open Sabrook\nNeeds you: 3\n---\nFocus: Grade reel\n---\nUploads\n---\nSettings\n"
              "Quit\n");
    EXPECT_EQ(hub.reads(), 1);

    // The second read, a minute after the first, finds 5.
    ASSERT_TRUE(shows("Needs you: 5")) << rows(item) << err();
    EXPECT_EQ(hub.reads(), 2);
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            return testsupport::read_file(dir / "notes.log")
                       .find(R"("Sabrook" "5 waiting on you")") != std::string::npos;
        },
        60s))
        << testsupport::read_file(dir / "notes.log");
    EXPECT_EQ(testsupport::read_file(dir / "notes.log").find("3 waiting"), std::string::npos);

    int quit = -1;
    for (const auto& r : item->rows)
        if (r.label == "Quit") quit = r.id;
    // The program may be gone before its reply is sent.
    (void)testsupport::click_status_item(quit);
    auto status = app.wait(60s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << err();
}
