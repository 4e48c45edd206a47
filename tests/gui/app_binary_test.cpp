// The sabrook program where it cannot start: start-up stops with code 101 and
// one line that says why. (Runs that serve the bridge and upload are the
// whole-road tests; its windows are tested by windows_test.mjs.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "proc.h"
#include "support/paths.h"

namespace {

using namespace std::chrono_literals;

std::filesystem::path program() {
    return testsupport::binary_dir() / "sabrook";
}

// A home and a runtime folder of the test's own, nothing else of the caller's.
void own_folders(const testsupport::TempDir& dir) {
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
}

TEST(AppBinary, UnusableFolderEndsWithCode101) {
    ASSERT_TRUE(std::filesystem::exists(program())) << program();
    testsupport::TempDir dir;
    testsupport::write_file(dir / "file", "x");
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "file").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto r = proc::run({program().string(), {}, std::nullopt, 60s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 101);
    EXPECT_EQ(r->err, "sabrook: set-up failed: cannot create " +
                          (dir / "file" / "com.sabrook.desktop").string() + ": Not a directory\n");
}

// Qt would abort (134) on a display it cannot open.
TEST(AppBinary, DisplayThatCannotBeOpenedEndsWithCode101) {
    testsupport::TempDir dir;
    own_folders(dir);
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", ":7931", 1);
    auto r = proc::run({program().string(), {}, std::nullopt, 60s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 101);
    EXPECT_EQ(r->err, "failed to build the Sabrook app: cannot open display \":7931\"\n");
}

// Chromium would abort on its own as root with the sandbox on.
TEST(AppBinary, RootWithTheSandboxOnEndsWithCode101) {
    if (::geteuid() != 0) GTEST_SKIP() << "only as root";
    testsupport::TempDir dir;
    own_folders(dir);
    ::unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto r = proc::run({program().string(), {}, std::nullopt, 60s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 101);
    EXPECT_EQ(r->err,
              "sabrook: the web views cannot run as root with their sandbox on; set "
              "QTWEBENGINE_DISABLE_SANDBOX=1 to run without it\n");
}

// A copy holds the lock and does not answer: its door takes the connection
// but never answers (as when its windows' thread is held), or it has no door
// yet (still in set-up), so the ask fails at once and only the wait for the
// lock is left. The second start cannot open a window, and says so rather
// than only that a copy runs, naming the time it waited.
TEST(AppBinary, ASecondStartThatGetsNoAnswerSaysSo) {
    struct Case {
        const char* what;
        bool door;
        long least;  // the seconds it waits at least: the ask, then the lock
    };
    const Case cases[] = {
        {"a door that never answers", true, 10},
        {"no door yet", false, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        own_folders(dir);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const auto folder = dir / "data/com.sabrook.desktop";
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        int lock = ::open((folder / "sabrook.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        // The door of the copy, in this test's runtime folder.
        int door = -1;
        if (c.door) {
            door = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = (dir / "run/com.sabrook.desktop.sock").string();
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            ASSERT_EQ(::bind(door, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(door, 8), 0);
        }

        const auto started = std::chrono::steady_clock::now();
        auto r = proc::run({program().string(), {}, std::nullopt, 60s});
        const auto took =
            std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
                .count();
        if (door >= 0) ::close(door);
        ::close(lock);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->exit_code, 1);
        const std::string head = "Sabrook is already running but did not answer within ";
        const std::string tail = " s; no window was opened\n";
        ASSERT_EQ(r->err.rfind(head, 0), 0u) << r->err;
        ASSERT_TRUE(r->err.ends_with(tail)) << r->err;
        const long said =
            std::stol(r->err.substr(head.size(), r->err.size() - head.size() - tail.size()));
        // The time it waited: not less than it must, not more than it ran.
        EXPECT_GE(said, c.least) << r->err;
        EXPECT_LE(said, took) << r->err;
        EXPECT_LT(said, c.least + 5) << r->err;
    }
}

}  // namespace
