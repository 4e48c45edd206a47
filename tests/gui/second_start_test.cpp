// The second-start door over a real local socket: the running side's answer
// to "open", what it does with peers that send nothing or too much, and the
// asking side's time limit when the running side no longer takes
// connections.
#include "gui/second_start.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <atomic>
#include <cstring>
#include <filesystem>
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
            [this] {
                if (fail_open_) throw std::runtime_error("no thread for the window");
                ++opened_;
            },
            limits);
        ASSERT_NE(server_, nullptr);
    }
    bool ask(std::chrono::milliseconds wait = 60s) {
        return off_main([&] { return app::ask_running_to_open(path_, wait); });
    }

    std::filesystem::path dir_;
    std::string path_;
    QLocalServer* server_ = nullptr;
    std::atomic<int> opened_{0};
    bool fail_open_ = false;  // read on the main thread only
};

TEST_F(SecondStart, OpenIsAnsweredAndRunsOpen) {
    listen({});
    EXPECT_TRUE(ask());
    EXPECT_EQ(opened_, 1);
    EXPECT_TRUE(ask());
    EXPECT_EQ(opened_, 2);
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
        {"a long line without its end", std::string(200, 'o')},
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

}  // namespace
