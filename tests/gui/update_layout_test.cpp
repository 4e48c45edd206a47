// The folder `cmake --install` makes is an installed copy that an update may
// replace: the marker, the helper, and nothing an update check would refuse.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "config.h"
#include "proc.h"
#include "support/mount_namespace.h"
#include "support/paths.h"
#include "update_install.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UpdateLayout, CmakeInstallMakesAReplaceableCopy) {
    testsupport::TempDir t;
    auto prefix = t / "Sabrook";
    auto r =
        proc::run({"cmake",
                   {"--install", testsupport::binary_dir().string(), "--prefix", prefix.string()},
                   std::nullopt,
                   120s});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->success()) << r->err;
    EXPECT_TRUE(fs::is_regular_file(prefix / update::kMarker));
    EXPECT_TRUE(fs::is_regular_file(prefix / update::kHelper));
    EXPECT_TRUE(fs::is_regular_file(prefix / update::kRelaunch));
    auto copy = update::installed_copy(prefix / "bin" / "sabrook");
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(*copy, fs::canonical(prefix));
    // The product reads no test's update settings from the environment:
    // neither the feed, key and CA nor the time a new copy has to start.
    const auto program = testsupport::read_file(prefix / "bin" / "sabrook");
    for (const char* name : {"SABROOK_TEST_UPDATE_FEED", "SABROOK_TEST_UPDATE_KEY",
                             "SABROOK_TEST_UPDATE_CA", "SABROOK_UPDATE_START_WAIT_MS"})
        EXPECT_EQ(program.find(name), std::string::npos) << name;
    // The build tree's own program is no installed copy.
    auto built = update::installed_copy(testsupport::binary_dir() / "sabrook");
    ASSERT_FALSE(built);
}

// An X server that writes a line for every client that connects: Xvfb
// with its audit trail, on a display it picks itself.
class AuditedX {
  public:
    explicit AuditedX(const fs::path& log) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 3);
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-audit", "4", "-nolisten", "tcp",
                     "-screen", "0", "640x480x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        char buf[32] = {};
        if (pid_ > 0 && ::poll(&p, 1, 60000) > 0) {
            auto n = ::read(fds[0], buf, sizeof buf - 1);
            if (n > 0) display_ = ":" + std::to_string(std::atoi(buf));
        }
        ::close(fds[0]);
    }
    ~AuditedX() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    AuditedX(const AuditedX&) = delete;
    AuditedX& operator=(const AuditedX&) = delete;
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// Every path below `dir`, one a line.
std::string listing(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out += it->path().lexically_relative(dir).string() + "\n";
    return out;
}

// Whether user `uid` may run `program`: every folder above it must let that
// user through. In a child, with only async-signal-safe calls after fork.
bool can_run(const fs::path& program, uid_t uid) {
    pid_t pid = ::fork();
    if (pid == 0) {
        gid_t gid = uid;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        ::_exit(::access(program.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The installer runs the real program's start check as a user would have
// it run (here nobody, as the administrator helper does): with DISPLAY
// naming the user's X display, the check connects to no display, and it
// writes nothing in the home HOME names nor in the one the passwd entry
// names (where the GL driver would keep its shader cache).
TEST(UpdateLayout, TheStartCheckTouchesNoDisplayAndNoHome) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the check as another user needs root";
    testsupport::TempDir t;
    fs::permissions(t.path(), fs::perms(0755));
    AuditedX x(t / "x.log");
    ASSERT_FALSE(x.display().empty()) << testsupport::read_file(t / "x.log");
    // A copy of the program, not a link into the build tree: the checkout
    // may lie in a folder other users cannot enter (a home of mode 0700).
    auto copy = t / "copy";
    fs::create_directories(copy / "bin");
    fs::copy_file(testsupport::binary_dir() / "sabrook", copy / "bin" / "sabrook");
    fs::permissions(copy / "bin" / "sabrook", fs::perms(0755));
    if (!can_run(copy / "bin" / "sabrook", 65534))
        GTEST_SKIP() << "uid 65534 cannot reach " << (copy / "bin" / "sabrook").string()
                     << ": the temporary folder is one other users cannot enter";
    for (const char* home : {"home", "passwd-home"}) {
        fs::create_directories(t / home);
        ASSERT_EQ(::chown((t / home).c_str(), 65534, 65534), 0);
    }
    auto report = testsupport::in_mount_namespace([&]() -> Result<std::string> {
        // nobody's passwd entry names a home of the test's.
        std::istringstream in(testsupport::read_file("/etc/passwd"));
        std::string passwd, line;
        bool found = false;
        while (std::getline(in, line)) {
            if (line.starts_with("nobody:")) {
                std::vector<std::string> f;
                std::istringstream fields(line);
                for (std::string v; std::getline(fields, v, ':');) f.push_back(v);
                if (f.size() < 6) return fail("nobody's passwd entry: " + line);
                f[5] = (t / "passwd-home").string();
                line.clear();
                for (std::size_t i = 0; i < f.size(); ++i) line += (i ? ":" : "") + f[i];
                found = true;
            }
            passwd += line + "\n";
        }
        if (!found) return fail("no passwd entry for nobody");
        testsupport::write_file(t / "passwd", passwd);
        fs::permissions(t / "passwd", fs::perms(0644));
        if (::mount((t / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            return fail("cannot bind a passwd file");
        ::setenv("DISPLAY", x.display().c_str(), 1);
        ::setenv("HOME", (t / "home").c_str(), 1);
        for (const char* v : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                              "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM"})
            ::unsetenv(v);
        auto r = update::check_start(copy, std::string(config::kVersion), 65534u);
        return r ? std::string("passed") : r.error();
    });
    if (!report) GTEST_SKIP() << report.error();
    EXPECT_EQ(report->out, "passed") << report->err;
    const auto log = testsupport::read_file(t / "x.log");
    EXPECT_EQ(log.find("connected"), std::string::npos) << log;
    EXPECT_EQ(listing(t / "home"), "");
    EXPECT_EQ(listing(t / "passwd-home"), "");
}

}  // namespace
