// The built program in a session whose DISPLAY names an X server that
// refuses it (Xvfb with -auth and a cookie the program does not hold), as a
// Wayland session with a stale DISPLAY or another user's server: its
// windows are on another platform (here offscreen), and the idle time for
// presence costs one line, not libX11's two at every tick. Once the cookie
// is there, a later try of the display gets the idle time and presence
// goes out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <random>

#include "proc.h"
#include "settings.h"
#include "support/bridge_port.h"
#include "support/desktop.h"
#include "support/http_server.h"
#include "support/paths.h"
#include "support/tus_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpRequest;
using testsupport::HttpResponse;

namespace {

struct Hub {
    std::mutex m;
    int presence = 0;
    testsupport::HttpServer server{[this](const HttpRequest& r) {
        if (r.target == "/api/v1/presence") {
            std::lock_guard l(m);
            ++presence;
            return HttpResponse{200, {}, "{}"};
        }
        return HttpResponse{404, {}, R"({"error":{"message":"no route"}})"};
    }};
    int presences() {
        std::lock_guard l(m);
        return presence;
    }
};

bool xauth_add(const fs::path& file, const std::string& display, const std::string& hex) {
    auto r = proc::run({"xauth", {"-f", file.string(), "add", display, ".", hex}});
    return r && r->success();
}

}  // namespace

TEST(RefusedDisplay, OneLineAndPresenceOnceTheServerLetsTheProgramIn) {
    const auto program = testsupport::binary_dir() / "sabrook";
    ASSERT_TRUE(fs::exists(program)) << program;
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    testsupport::BridgePort port;
    ASSERT_TRUE(port.held());

    testsupport::TempDir dir;
    std::random_device rd;
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "0123456789abcdef"[rd() % 16];
    ASSERT_TRUE(xauth_add(dir / "server-auth", ":0", hex));
    testsupport::Child xvfb(
        {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-auth", (dir / "server-auth").string()},
        true);
    auto number = xvfb.read_line(30s);
    ASSERT_TRUE(number) << "Xvfb did not start";
    const std::string display = ":" + *number;

    fs::create_directories(dir / "home");
    fs::create_directories(dir / "data/com.sabrook.desktop");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    ::setenv("DISPLAY", display.c_str(), 1);
    // Not there yet: the program holds no cookie.
    ::setenv("XAUTHORITY", (dir / "cookie").c_str(), 1);
    // Offscreen stands in for Wayland; unlike Wayland it would open the X
    // display itself, once, for GL.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QPA_OFFSCREEN_NO_GLX", "1", 1);
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking", 1);
    testsupport::store_device_token(dir.path(), "presence-token");
    Hub hub;
    settings::Settings s = settings::defaults();
    s.hub_url = hub.server.base_url();
    ASSERT_TRUE(settings::AppCreds::write(dir / "data/com.sabrook.desktop/settings.json", s));

    testsupport::Child app(
        {"sh", "-c", "exec \"$0\" 2>\"$1\"", program.string(), (dir / "err").string()});
    auto err = [&] { return testsupport::read_file(dir / "err"); };
    const std::string said = "presence: no idle time from the X display \"" + display + "\"";
    ASSERT_TRUE(
        testsupport::eventually([&] { return err().find(said) != std::string::npos; }, 150s))
        << err();

    // The server lets the program in from now on; its next try (30 s after
    // the first, six presence ticks later) reads the idle time.
    ASSERT_TRUE(xauth_add(dir / "cookie", display, hex));
    ASSERT_TRUE(testsupport::eventually([&] { return hub.presences() >= 1; }, 150s)) << err();

    const auto text = err();
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    // The server's reason once, in the program's own line; no blank line.
    EXPECT_EQ(count(said), 1u) << text;
    EXPECT_EQ(count("Authorization required"), 1u) << text;
    EXPECT_EQ(count("\n\n"), 0u) << text;

    app.kill(SIGTERM);
    app.wait(60s);
    xvfb.kill(SIGTERM);
    EXPECT_TRUE(xvfb.wait(60s).has_value());
}
