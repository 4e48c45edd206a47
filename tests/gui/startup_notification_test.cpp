// A launcher's startup notification on X11, as the launcher sees it: GLib's
// and KDE's launchers show their busy feedback for the startup id they hand
// the program until a "remove" message for that id comes on the root
// window (_NET_STARTUP_INFO). The built program ends it for its own start
// (once its first window shows) and, as the running copy, for a second
// start's id, whether or not the id carries the click's time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "proc.h"
#include "support/bridge_port.h"
#include "support/desktop.h"
#include "support/paths.h"

// After the rest: Xlib defines macros such as Status and Bool.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Collects the startup notification messages sent to the root window.
class StartupListener {
  public:
    StartupListener() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        XSelectInput(display_, DefaultRootWindow(display_), PropertyChangeMask);
        begin_ = XInternAtom(display_, "_NET_STARTUP_INFO_BEGIN", False);
        more_ = XInternAtom(display_, "_NET_STARTUP_INFO", False);
        XSync(display_, False);
    }
    ~StartupListener() {
        if (display_) XCloseDisplay(display_);
    }
    bool open() const { return display_ != nullptr; }

    // Waits until `message` came, reading what arrives meanwhile.
    bool saw(const std::string& message, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != ClientMessage || event.xclient.format != 8) continue;
                if (event.xclient.message_type == begin_)
                    partial_.clear();
                else if (event.xclient.message_type != more_)
                    continue;
                const char* bytes = event.xclient.data.b;
                const std::size_t length = strnlen(bytes, 20);
                partial_.append(bytes, length);
                if (length < 20) {
                    messages_.push_back(partial_);
                    partial_.clear();
                }
            }
            for (const auto& m : messages_)
                if (m == message) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
    }
    std::string all() const {
        std::string text;
        for (const auto& m : messages_) text += m + "\n";
        return text;
    }

  private:
    Display* display_;
    Atom begin_ = 0;
    Atom more_ = 0;
    std::string partial_;
    std::vector<std::string> messages_;
};

// The arguments of `env` that start the program with `startup_id` as its
// launcher's, its standard error appended to `err`.
std::vector<std::string> start_with(const fs::path& program, const std::string& startup_id,
                                    const fs::path& err) {
    return {"DESKTOP_STARTUP_ID=" + startup_id,
            "sh",
            "-c",
            "exec \"$0\" 2>>\"$1\"",
            program.string(),
            err.string()};
}

}  // namespace

TEST(StartupNotification, EveryStartFromALauncherEndsItsStartupFeedback) {
    const auto program = testsupport::binary_dir() / "sabrook";
    ASSERT_TRUE(fs::exists(program)) << program;
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    testsupport::BridgePort port;
    ASSERT_TRUE(port.held());
    testsupport::Xvfb x;
    StartupListener listener;
    ASSERT_TRUE(listener.open());

    testsupport::TempDir dir;
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "data/com.sabrook.desktop");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking", 1);
    // No hub answers: the settings window opens.
    testsupport::write_file(
        dir / "data/com.sabrook.desktop/settings.json",
        R"({"hub_url":"http://127.0.0.1:9","relay":{"enabled":false,"guid":null}})");
    const auto err = dir / "err";

    auto first = start_with(program, "launcher-1-host-sabrook-0_TIME1000", err);
    first.insert(first.begin(), "env");
    testsupport::Child app(first);
    EXPECT_TRUE(listener.saw("remove: ID=launcher-1-host-sabrook-0_TIME1000", 120s))
        << listener.all() << testsupport::read_file(err);

    // Second starts, with the click's time in the id and without (a
    // launcher that makes its ids otherwise; quoted as the message's values
    // must be where they hold a quote).
    for (const auto& [id, removed] : std::vector<std::pair<std::string, std::string>>{
             {"launcher-2-host-sabrook-0_TIME2000",
              "remove: ID=launcher-2-host-sabrook-0_TIME2000"},
             {"launcher-3-no-time", "remove: ID=launcher-3-no-time"},
             {"launcher-4-\"quoted\"", "remove: ID=\"launcher-4-\\\"quoted\\\"\""}}) {
        auto second = proc::run({"env", start_with(program, id, err), std::nullopt, 60s});
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(second->success()) << testsupport::read_file(err);
        EXPECT_TRUE(listener.saw(removed, 60s)) << listener.all() << testsupport::read_file(err);
    }

    app.kill(SIGTERM);
    app.wait(60s);
}
