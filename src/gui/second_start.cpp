#include "gui/second_start.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui/windows.h"

namespace app {

namespace {

constexpr char kAsk[] = "open\n";
constexpr char kAnswer[] = "ok\n";

}  // namespace

std::string second_start_socket(const Dirs& dirs) {
    std::filesystem::path folder = dirs.data;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        folder = runtime;
    return (folder / (std::string(kIdentifier) + ".sock")).string();
}

// Plain sockets: this runs before any Qt application exists.
bool ask_running_to_open(const std::string& socket_path, std::chrono::milliseconds wait) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return false;
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, kAsk, sizeof kAsk - 1, MSG_NOSIGNAL) == ssize_t(sizeof kAsk - 1)) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (got.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            int rc = ::poll(&p, 1, static_cast<int>(left.count()));
            if (rc == -1 && errno == EINTR) continue;
            if (rc <= 0) break;
            char buf[16];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got == kAnswer;
}

void listen_for_second_start(const std::string& socket_path) {
    auto* server = new QLocalServer(QCoreApplication::instance());
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // This process holds the instance lock, so a socket file left there is
    // from a copy that ended without removing it.
    QLocalServer::removeServer(QString::fromStdString(socket_path));
    if (!server->listen(QString::fromStdString(socket_path))) {
        std::fprintf(stderr, "second start: %s\n", server->errorString().toLocal8Bit().constData());
        return;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket* peer = server->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer] {
                if (!peer->canReadLine()) {
                    // Anything longer than the one message is not ours.
                    if (peer->bytesAvailable() > 64) peer->abort();
                    return;
                }
                if (peer->readLine(64) == kAsk) {
                    open_main();
                    peer->write(kAnswer);
                    peer->flush();
                }
                peer->disconnectFromServer();
            });
        }
    });
}

}  // namespace app
