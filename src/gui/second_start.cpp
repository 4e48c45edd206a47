#include "gui/second_start.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>

#include "diag.h"

namespace app {

namespace {

constexpr char kAsk[] = "open\n";
constexpr char kToken[] = "token ";
constexpr char kAnswer[] = "ok\n";
// The longest line the door reads: "token ", 255 characters and the line feed.
constexpr qint64 kLongestLine = 6 + 255 + 1;

// A real folder (not a link) of this user that group and others cannot
// write to.
bool is_private_folder(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the other end of a connected local socket runs as this user.
bool peer_is_this_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
           cred.uid == ::geteuid();
}

}  // namespace

std::string second_start_socket(const Dirs& dirs) {
    const std::string name = std::string(kIdentifier) + ".sock";
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime && runtime[0] == '/' && is_private_folder(runtime))
        return (std::filesystem::path(runtime) / name).string();
    // A folder of our own inside the per-user folder, kept to this user.
    const auto own = dirs.data / "run";
    ::mkdir(own.c_str(), 0700);
    struct stat st {};
    if (::lstat(own.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        ((st.st_mode & 077) == 0 || ::chmod(own.c_str(), 0700) == 0))
        return (own / name).string();
    return (dirs.data / name).string();
}

bool activation_token_ok(const std::string& token) {
    return !token.empty() && token.size() <= 255 &&
           std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 127; });
}

std::string launch_activation_token() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
        if (const char* value = std::getenv(name); value && activation_token_ok(value))
            return value;
    return {};
}

// Plain sockets: this runs before any Qt application exists. Every step is
// bounded by `wait`, the connect as well: a program that no longer takes its
// connections leaves its backlog full, and a blocking connect would then wait
// for ever.
bool ask_running_to_open(const std::string& socket_path, std::chrono::milliseconds wait,
                         const std::string& token) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) return false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now())
            .count();
    };
    // Until `fd` is ready for `events`; false once the time is up.
    auto ready = [&](short events) {
        for (;;) {
            auto ms = left();
            if (ms <= 0) return false;
            pollfd p{fd, events, 0};
            int rc = ::poll(&p, 1, static_cast<int>(ms));
            if (rc == -1 && errno == EINTR) continue;
            return rc > 0;
        }
    };
    bool connected = false;
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            connected = true;
            break;
        }
        if (errno == EINPROGRESS) {
            int err = 0;
            socklen_t len = sizeof err;
            connected = ready(POLLOUT) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                        err == 0;
            break;
        }
        // A full backlog: there is nothing to wait on but time.
        if ((errno != EAGAIN && errno != EINTR) || left() <= 0) break;
        if (errno == EAGAIN) ::poll(nullptr, 0, static_cast<int>(std::min<long>(left(), 20)));
    }
    std::string got;
    // One write: a running copy of an older version reads the first line
    // only and answers it, leaving the token unread.
    std::string ask = kAsk;
    if (activation_token_ok(token)) ask += kToken + token + "\n";
    // "open" goes to a program of this user only.
    if (connected && peer_is_this_user(fd) &&
        ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == ssize_t(ask.size())) {
        while (got.find('\n') == std::string::npos && ready(POLLIN)) {
            char buf[16];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n == -1 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got == kAnswer;
}

QLocalServer* listen_for_second_start(const std::string& socket_path,
                                      std::function<void(const std::string& token)> open,
                                      DoorLimits limits) {
    auto* server = new QLocalServer(QCoreApplication::instance());
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // This process holds the instance lock, so a socket file left there is
    // from a copy that ended without removing it.
    QLocalServer::removeServer(QString::fromStdString(socket_path));
    if (!server->listen(QString::fromStdString(socket_path))) {
        diag::line("second start: " + server->errorString().toStdString());
        delete server;
        return nullptr;
    }
    // The peers held, oldest first.
    auto held = std::make_shared<std::deque<QPointer<QLocalSocket>>>();
    auto drop = [](QLocalSocket* peer) {
        peer->abort();
        peer->deleteLater();
    };
    QObject::connect(server, &QLocalServer::newConnection, server, [=] {
        while (QLocalSocket* peer = server->nextPendingConnection()) {
            // Only this user's own processes may ask; another user's peer is
            // closed before anything of it is read, and takes no place.
            if (!peer_is_this_user(int(peer->socketDescriptor()))) {
                drop(peer);
                continue;
            }
            std::erase_if(*held, [](const QPointer<QLocalSocket>& p) { return p.isNull(); });
            while (!held->empty() && held->size() >= std::max<std::size_t>(1, limits.max_peers)) {
                if (QLocalSocket* oldest = held->front()) drop(oldest);
                held->pop_front();
            }
            held->emplace_back(peer);
            auto* deadline = new QTimer(peer);
            deadline->setSingleShot(true);
            QObject::connect(deadline, &QTimer::timeout, peer, [=] { drop(peer); });
            deadline->start(limits.peer_deadline);
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [=] {
                if (!peer->canReadLine()) {
                    // Anything longer than the one message is not ours.
                    if (peer->bytesAvailable() > kLongestLine) drop(peer);
                    return;
                }
                if (peer->readLine(kLongestLine + 1) == kAsk) {
                    // The token came in the same write, or not at all.
                    std::string token;
                    if (peer->canReadLine()) {
                        const std::string next = peer->readLine(kLongestLine + 1).toStdString();
                        if (next.starts_with(kToken) && next.ends_with('\n'))
                            token = next.substr(sizeof kToken - 1,
                                                next.size() - (sizeof kToken - 1) - 1);
                        if (!activation_token_ok(token)) token.clear();
                    }
                    // An exception must not cross Qt's event loop; the
                    // second start, left without its answer, reports it.
                    try {
                        open(token);
                        peer->write(kAnswer);
                        peer->flush();
                    } catch (const std::exception& e) {
                        diag::line(std::string("second start: ") + e.what());
                    }
                }
                peer->disconnectFromServer();
            });
        }
    });
    return server;
}

}  // namespace app
