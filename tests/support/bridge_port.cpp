#include "support/bridge_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/tus_server.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

// A socket bound to the port with address reuse on, or -1 while the port is
// taken (a listener, or a connection that uses it as its local port).
int reserve() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kBridgePort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

BridgePort::BridgePort() {
    lock_ = ::open("/tmp/sabrook-bridge-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_ < 0) return;
    locked_ = eventually([&] { return ::flock(lock_, LOCK_EX | LOCK_NB) == 0; }, 300s);
    if (!locked_) return;
    // A lingering connection holds the port for a minute at most.
    eventually([&] { return (socket_ = reserve()) >= 0; }, 150s);
}

BridgePort::~BridgePort() {
    if (socket_ >= 0) ::close(socket_);
    if (lock_ >= 0) ::close(lock_);
}

bool BridgePort::listen() {
    return socket_ >= 0 && ::listen(socket_, 4) == 0;
}

}  // namespace testsupport
