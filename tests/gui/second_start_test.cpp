// The second-start door over a real local socket: the running side's answer
// to "open", what it does with peers that send nothing or too much, and the
// asking side's time limit when the running side no longer takes
// connections.
#include "gui/second_start.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core_app.h"
#include "support/qt_wait.h"

using namespace std::chrono_literals;
using testsupport::off_main;
using testsupport::spin_until;

namespace {

char arg0[] = "second_start_test";

// A plain client of the door, connected at once (the door's backlog has room).
class Peer {
  public:
    explicit Peer(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool ok() const { return fd_ >= 0; }
    void send(const std::string& bytes) {
        if (!bytes.empty()) (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Whether the door has closed this connection, without waiting.
    bool closed() {
        if (closed_) return true;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char buf[64];
        auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        closed_ = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        return closed_;
    }

  private:
    int fd_ = -1;
    bool closed_ = false;
};

class SecondStart : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::ensure_core_app(arg0);
        dir_ = std::filesystem::temp_directory_path() /
               ("sabrook-second-start-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "door.sock").string();
    }
    void TearDown() override {
        delete server_;
        std::filesystem::remove_all(dir_);
    }
    void listen(app::DoorLimits limits) {
        delete server_;
        server_ = app::listen_for_second_start(
            path_,
            [this](const std::string& token) {
                if (fail_open_) throw std::runtime_error("no thread for the window");
                tokens_.push_back(token);
                ++opened_;
            },
            limits);
        ASSERT_NE(server_, nullptr);
    }
    bool ask(std::chrono::milliseconds wait = 60s, const std::string& token = {}) {
        return off_main([&] { return app::ask_running_to_open(path_, wait, token); });
    }

    std::filesystem::path dir_;
    std::string path_;
    QLocalServer* server_ = nullptr;
    std::atomic<int> opened_{0};
    std::vector<std::string> tokens_;  // main thread; read once the asks ended
    bool fail_open_ = false;           // read on the main thread only
};

TEST_F(SecondStart, OpenIsAnsweredAndRunsOpen) {
    listen({});
    EXPECT_TRUE(ask());
    EXPECT_EQ(opened_, 1);
    EXPECT_TRUE(ask());
    EXPECT_EQ(opened_, 2);
}

// The launcher's activation token reaches the running copy, which needs it
// to take the focus on Wayland; what could not be a token never does.
TEST_F(SecondStart, TheLaunchersTokenTravelsWithOpen) {
    listen({});
    const std::string sway_like = "b5e3a3c4f3e94a5c8d0b6f0d2f1c7e9a";
    const std::string startup_id = "openbox-1234-host-sabrook-0_TIME5678";
    EXPECT_TRUE(ask(60s, sway_like));
    EXPECT_TRUE(ask(60s, startup_id));
    EXPECT_TRUE(ask(60s, ""));
    EXPECT_TRUE(ask(60s, "two words"));
    EXPECT_TRUE(ask(60s, std::string(256, 't')));
    EXPECT_TRUE(ask(60s, std::string(255, 't')));
    const std::vector<std::string> expected = {sway_like, startup_id, "",
                                               "",        "",         std::string(255, 't')};
    EXPECT_EQ(tokens_, expected);

    // A hand-made peer: a token line that is not one is dropped, and the
    // open still happens.
    for (const std::string bytes : {"open\ntoken a\tb\n", "open\ntokens x\n"}) {
        Peer peer(path_);
        ASSERT_TRUE(peer.ok());
        peer.send(bytes);
        EXPECT_TRUE(spin_until([&] { return peer.closed(); }, 60s));
    }
    ASSERT_EQ(tokens_.size(), 8u);
    EXPECT_EQ(tokens_[6], "");
    EXPECT_EQ(tokens_[7], "");
}

// A running copy of an older version reads one line, "open", and answers
// it: the token sent in the same write costs the second start nothing.
TEST_F(SecondStart, AnOlderCopyThatReadsOneLineStillAnswers) {
    QLocalServer old_copy;
    QLocalServer::removeServer(QString::fromStdString(path_));
    ASSERT_TRUE(old_copy.listen(QString::fromStdString(path_)));
    std::atomic<int> heard{0};
    QObject::connect(&old_copy, &QLocalServer::newConnection, &old_copy, [&] {
        QLocalSocket* peer = old_copy.nextPendingConnection();
        QObject::connect(peer, &QLocalSocket::readyRead, peer, [&, peer] {
            if (!peer->canReadLine()) return;
            if (peer->readLine(64) == "open\n") {
                ++heard;
                peer->write("ok\n");
                peer->flush();
            }
            peer->disconnectFromServer();
        });
    });
    EXPECT_TRUE(ask(60s, "b5e3a3c4f3e94a5c8d0b6f0d2f1c7e9a"));
    EXPECT_EQ(heard, 1);
}

TEST_F(SecondStart, AnOpenThatFailsCostsOnlyItsOwnAnswer) {
    listen({});
    fail_open_ = true;
    testsupport::StderrFile err(dir_ / "stderr");
    EXPECT_FALSE(ask());
    EXPECT_NE(err.text().find("second start: no thread for the window"), std::string::npos)
        << err.text();
    fail_open_ = false;
    EXPECT_TRUE(ask());
    EXPECT_EQ(opened_, 1);
}

TEST_F(SecondStart, PeersThatStallOrSayTooMuchAreClosed) {
    struct Case {
        std::string what, bytes;
    };
    std::vector<Case> cases = {
        {"nothing sent", ""},
        {"half the message", "op"},
        {"a long line without its end", std::string(400, 'o')},
        {"another message", "close\n"},
    };
    listen({.peer_deadline = 200ms});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer(path_);
        ASSERT_TRUE(peer.ok());
        peer.send(c.bytes);
        EXPECT_TRUE(spin_until([&] { return peer.closed(); }, 60s));
    }
    EXPECT_EQ(opened_, 0);
}

TEST_F(SecondStart, SilentPeersCannotShutASecondStartOut) {
    // Their deadline is far away: only the bound closes them here.
    listen({.peer_deadline = 120s, .max_peers = 4});
    std::vector<std::unique_ptr<Peer>> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<Peer>(path_));
        ASSERT_TRUE(silent.back()->ok());
    }
    EXPECT_TRUE(ask());
    EXPECT_EQ(opened_, 1);
    auto open_count = [&] {
        int n = 0;
        for (auto& p : silent) n += p->closed() ? 0 : 1;
        return n;
    };
    // The second start took one of the four places.
    EXPECT_TRUE(spin_until([&] { return open_count() <= 3; }, 60s)) << open_count();
    EXPECT_TRUE(silent.front()->closed()) << "the oldest made room";
    EXPECT_FALSE(silent.back()->closed()) << "the newest is held";
}

TEST_F(SecondStart, AskingGivesUpWhenNothingTakesTheConnection) {
    // A listener that never accepts, its backlog already full: a blocking
    // connect would wait for ever.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    Peer filler(path_);
    ASSERT_TRUE(filler.ok());
    EXPECT_FALSE(app::ask_running_to_open(path_, 300ms));
    ::close(listener);

    struct Case {
        std::string what, path;
    };
    std::vector<Case> cases = {
        {"no socket file", (dir_ / "none.sock").string()},
        {"a path too long for a socket", (dir_ / std::string(200, 'x')).string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(app::ask_running_to_open(c.path, 300ms));
    }
}

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

// Runs `child` in a forked process (after only async-signal-safe calls there)
// and gives its exit code, keeping this thread's event loop going meanwhile.
int in_child(const std::function<int()>& child) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    return off_main([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    });
}

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

}  // namespace

// Another user's process may reach the socket (here it is opened to all):
// the door closes it unheard.
TEST_F(SecondStart, ADoorRefusesAPeerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    listen({});
    ::chmod(dir_.c_str(), 0755);
    ::chmod(path_.c_str(), 0777);
    const auto address = unix_address(path_);
    // 0: closed without an answer; 1: answered "ok"; 2: could not connect.
    int code = in_child([&] {
        if (::setuid(kOtherUser) != 0) return 3;
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return 2;
        (void)::send(fd, "open\n", 5, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        char buf[16];
        if (::poll(&p, 1, 60000) <= 0) return 4;
        return ::recv(fd, buf, sizeof buf, 0) > 0 ? 1 : 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(opened_, 0);
    EXPECT_TRUE(ask()) << "this user's own peers are still answered";
    EXPECT_EQ(opened_, 1);
}

// Another user's program listens at the door's place: a second start asks
// it nothing.
TEST_F(SecondStart, AskingRefusesADoorOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ::chmod(dir_.c_str(), 01777);
    const auto address = unix_address(path_);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        // 0: the asker closed without a byte; 1: it sent something.
        if (::setuid(kOtherUser) != 0) ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 4) != 0)
            ::_exit(2);
        (void)::write(ready[1], "r", 1);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) ::_exit(4);
        int peer = ::accept(fd, nullptr, nullptr);
        pollfd q{peer, POLLIN, 0};
        if (::poll(&q, 1, 60000) <= 0) ::_exit(4);
        char buf[16];
        bool heard = ::recv(peer, buf, sizeof buf, 0) > 0;
        (void)::send(peer, "ok\n", 3, MSG_NOSIGNAL);
        ::_exit(heard ? 1 : 0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_FALSE(app::ask_running_to_open(path_, 60s));
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's program heard nothing";
}

// The door's folder: $XDG_RUNTIME_DIR only when it is this user's own and
// no one else may write to it; else a private folder in the data folder.
TEST_F(SecondStart, TheDoorIsOnlyInAFolderOfThisUsersOwn) {
    const auto data = dir_ / "data";
    std::filesystem::create_directories(data);
    const app::Dirs dirs{data, data};
    const std::string name = std::string(app::kIdentifier) + ".sock";
    const std::string own = (data / "run" / name).string();
    struct Case {
        std::string what;
        mode_t mode;
        bool other_owner = false;
        bool link = false;
        bool used = false;
    };
    const std::vector<Case> cases = {
        {"private", 0700, false, false, true},
        {"readable by all, writable by this user only", 0755, false, false, true},
        {"shared like /tmp", 01777, false, false, false},
        {"group-writable", 0770, false, false, false},
        {"another user's", 0700, true, false, false},
        {"a link to a private folder", 0700, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.other_owner && ::geteuid() != 0) continue;  // only root can give it away
        const auto runtime = dir_ / "runtime";
        std::filesystem::remove_all(runtime);
        std::filesystem::remove_all(dir_ / "target");
        std::filesystem::remove_all(data / "run");
        auto folder = c.link ? dir_ / "target" : runtime;
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.other_owner) {
            ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
        }
        if (c.link) std::filesystem::create_directory_symlink(folder, runtime);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        auto door = app::second_start_socket(dirs);
        if (c.used) {
            EXPECT_EQ(door, (runtime / name).string());
        } else {
            EXPECT_EQ(door, own);
            struct stat st {};
            ASSERT_EQ(::lstat((data / "run").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(st.st_uid, ::geteuid());
        }
    }
    // A private folder of ours left open is closed again.
    std::filesystem::remove_all(data / "run");
    std::filesystem::create_directories(data / "run");
    ::chmod((data / "run").c_str(), 0777);
    ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
    EXPECT_EQ(app::second_start_socket(dirs), own);
    struct stat st {};
    ASSERT_EQ(::lstat((data / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
