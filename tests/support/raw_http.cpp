/*
 * Speaks HTTP/1 over plain loopback sockets, sending the caller's bytes untouched and cutting what
 * comes back into replies. Received bytes are appended to a string buffer, and one parser takes
 * whole replies off its front or asks for more when the first is incomplete. The one-shot
 * functions keep that buffer for a single call, while a connection object keeps it between calls,
 * so bytes read past one reply serve the next. The reading loops fix a deadline once at the start,
 * so many small reads share one timeout.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace testsupport {

namespace {

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a closed peer into an error return; without it SIGPIPE could end the whole test
        // program.
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads what is available within the deadline; false on close or timeout.
bool read_some(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds down to 0 and counts as time over.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter: tolower is undefined for negative values, which a plain char above 127 can
    // be.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// One reply from the front of `data`: its length, or none when incomplete.
std::optional<std::size_t> parse_one(std::string_view data, bool head, RawResponse& r) {
    auto end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    // Keeps the CRLF of the last header line, so each line in the block ends in one and the
    // searches below always find it. With no headers the block is empty once the status line is
    // removed.
    auto block = data.substr(0, end + 2);
    auto line_end = block.find("\r\n");
    auto status_line = block.substr(0, line_end);
    r = RawResponse{};
    // In "HTTP/1.1 200 OK" the code is the 3 characters from offset 9, so 12 are needed; a shorter
    // line leaves status 0.
    if (status_line.size() >= 12)
        r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    block.remove_prefix(line_end + 2);
    while (!block.empty()) {
        auto e = block.find("\r\n");
        auto line = block.substr(0, e);
        block.remove_prefix(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    std::size_t len = 0;
    if (!head && r.status >= 200 && r.status != 204 && r.status != 304)
        if (auto cl = r.header("content-length")) len = std::stoul(*cl);
    // With the blank line found at 40 and a Content-Length of 5, 49 bytes must be there. Until
    // then r holds a head without its body, so callers use it only when a length is returned.
    if (data.size() < end + 4 + len) return std::nullopt;
    r.body = std::string(data.substr(end + 4, len));
    return end + 4 + len;
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout) {
    int fd = connect_loopback(port);
    if (fd < 0) return {};
    write_all(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (read_some(fd, out, deadline)) {
    }
    ::close(fd);
    return out;
}

std::string exchange(std::uint16_t port, std::string_view bytes, std::size_t replies, bool head,
                     std::chrono::milliseconds timeout) {
    int fd = connect_loopback(port);
    if (fd < 0) return {};
    write_all(fd, bytes);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Parses the whole buffer again after each read. The count is tested first, so no read waits
    // for bytes once enough replies are in.
    while (parse_responses(out, head).size() < replies && read_some(fd, out, deadline)) {
    }
    ::close(fd);
    return out;
}

std::vector<RawResponse> parse_responses(std::string_view data, bool head) {
    std::vector<RawResponse> out;
    for (;;) {
        RawResponse r;
        auto used = parse_one(data, head, r);
        if (!used) break;
        data.remove_prefix(*used);
        if (r.status >= 100 && r.status < 200) continue;
        out.push_back(std::move(r));
    }
    return out;
}

RawConnection::RawConnection(std::uint16_t port) : fd_(connect_loopback(port)) {}
RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing the same number again, which another open may have been
    // given by then.
    fd_ = -1;
}

void RawConnection::shut_send() {
    ::shutdown(fd_, SHUT_WR);
}

bool RawConnection::send(std::string_view bytes) {
    return write_all(fd_, bytes);
}

bool RawConnection::readable(std::chrono::milliseconds timeout) {
    // Bytes already taken from the socket are invisible to poll, so they are checked first.
    if (!pending_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

std::optional<RawResponse> RawConnection::read_reply(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        RawResponse r;
        // Tried before reading, since an earlier read may have brought several pipelined replies
        // at once.
        if (auto used = parse_one(pending_, false, r)) {
            pending_.erase(0, *used);
            if (r.status >= 100 && r.status < 200) continue;
            return r;
        }
        if (!read_some(fd_, pending_, deadline)) return std::nullopt;
    }
}

std::optional<RawResponse> RawConnection::read_reply_slowly(std::size_t bytes_per_second,
                                                            std::chrono::milliseconds timeout) {
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + timeout;
    std::size_t taken = 0;
    for (;;) {
        RawResponse r;
        if (auto used = parse_one(pending_, false, r)) {
            pending_.erase(0, *used);
            if (r.status >= 100 && r.status < 200) continue;
            return r;
        }
        auto before = pending_.size();
        if (!read_some(fd_, pending_, deadline)) return std::nullopt;
        taken += pending_.size() - before;
        // Not ahead of the rate: wait until what was taken is due.
        auto due = start + std::chrono::microseconds(taken * 1000000 / bytes_per_second);
        // At 32768 bytes per second, 65536 bytes taken are due 2 s after the start, so the next
        // read waits until then. Only bytes read in this call count, and the rate must not be 0.
        std::this_thread::sleep_until(due);
    }
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return true;
        // Data that comes before the close is kept, so read_reply can still return it afterwards.
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace testsupport
