// The idle time from a real X server (Xvfb), its absence without one, and an
// X server that refuses the program (a stale DISPLAY, another user's
// server), which must not make libX11 write at every tick.
#include "gui/system_idle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>

#include "gui/display.h"
#include "proc.h"
#include "support/paths.h"
#include "support/tus_server.h"

namespace {

using namespace std::chrono_literals;

TEST(SystemIdle, ReadFromTheXServerAndUnknownWithoutOne) {
    // Xvfb picks a free display and writes its number to the given fd.
    testsupport::Child xvfb({"Xvfb", "-displayfd", "1", "-nolisten", "tcp"}, true);
    auto number = xvfb.read_line(30s);
    ASSERT_TRUE(number) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + *number).c_str(), 1);
    {
        gui::SystemIdle with_display;
        auto idle = with_display.idle();
        ASSERT_TRUE(idle.has_value());
        EXPECT_GE(*idle, 0ns);
        // A second ask reuses the connection.
        EXPECT_TRUE(with_display.idle().has_value());
    }  // closes its connection while the server still runs

    ::unsetenv("DISPLAY");
    gui::SystemIdle without_display;
    EXPECT_EQ(without_display.idle(), std::nullopt);

    // Asked to end, Xvfb removes its lock file and socket.
    xvfb.kill(SIGTERM);
    EXPECT_TRUE(xvfb.wait(60s).has_value());
}

// Standard error of this process goes to a file while it lives.
class CaptureStderr {
  public:
    explicit CaptureStderr(const std::filesystem::path& file) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CaptureStderr() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

  private:
    int saved_ = -1;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string cookie() {
    std::random_device rd;
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "0123456789abcdef"[rd() % 16];
    return hex;
}

bool xauth_add(const std::filesystem::path& file, const std::string& display,
               const std::string& hex) {
    auto r = proc::run({"xauth", {"-f", file.string(), "add", display, ".", hex}});
    return r && r->success();
}

TEST(SystemIdle, AServerThatRefusesCostsOneLineAtMostAndIsTriedAgainLater) {
    testsupport::TempDir t;
    const std::string hex = cookie();
    // The server lets in only who holds its cookie; the program holds none
    // (no XAUTHORITY, and never the user's own ~/.Xauthority).
    ASSERT_TRUE(xauth_add(t / "server", ":0", hex));
    testsupport::Child xvfb(
        {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-auth", (t / "server").string()}, true);
    auto number = xvfb.read_line(30s);
    ASSERT_TRUE(number) << "Xvfb did not start";
    const std::string display = ":" + *number;
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("XAUTHORITY", (t / "no-such-file").c_str(), 1);

    {
        // Tried again at every tick, so every tick would show a word.
        gui::SystemIdle every_tick(0ms);
        // Tried again only after an hour.
        gui::SystemIdle after_a_wait(1h);
        {
            CaptureStderr capture(t / "stderr");
            for (int tick = 0; tick < 5; ++tick) {
                EXPECT_EQ(every_tick.idle(), std::nullopt) << tick;
                EXPECT_EQ(after_a_wait.idle(), std::nullopt) << tick;
            }
            // The start's own check of the display is as quiet.
            EXPECT_FALSE(gui::probe_x_display().opens);
        }
        const auto said = testsupport::read_file(t / "stderr");
        const std::string line = "presence: no idle time from the X display \"" + display +
                                 "\" (Authorization required, but no authorization protocol "
                                 "specified); no presence is sent while it gives none";
        // One line for each source, whatever the number of ticks.
        EXPECT_EQ(lines_of(said), (std::vector<std::string>{line, line})) << said;

        // Once the program holds the cookie, the next try gets in; a source
        // still in its wait does not try yet.
        ASSERT_TRUE(xauth_add(t / "client", display, hex));
        ::setenv("XAUTHORITY", (t / "client").c_str(), 1);
        auto now = every_tick.idle();
        ASSERT_TRUE(now.has_value());
        EXPECT_GE(*now, 0ns);
        EXPECT_EQ(after_a_wait.idle(), std::nullopt);
        EXPECT_TRUE(gui::SystemIdle().idle().has_value());
    }
    ::unsetenv("XAUTHORITY");
    ::unsetenv("DISPLAY");
    xvfb.kill(SIGTERM);
    EXPECT_TRUE(xvfb.wait(60s).has_value());
}

}  // namespace
