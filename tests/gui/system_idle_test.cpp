// The idle time from a real X server (Xvfb) and its absence without one.
#include "gui/system_idle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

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

}  // namespace
