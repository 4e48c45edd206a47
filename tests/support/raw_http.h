// Raw HTTP over a loopback socket, for tests that must send bytes no HTTP
// client would (bad framing, pipelined requests, odd header bytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct RawResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // First occurrence, name compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

// Connects to 127.0.0.1:port, writes `bytes`, half-closes the sending side
// and reads until the peer closes or `timeout` runs out.
std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Connects, writes `bytes` and reads until `replies` whole replies came (1xx
// interim replies not counted), the peer closes, or `timeout` runs out. The
// sending side stays open, as an HTTP client's does while it waits: a peer
// that closes its side has left.
std::string exchange(std::uint16_t port, std::string_view bytes, std::size_t replies,
                     bool head = false,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Splits a stream of replies; bodies are framed by Content-Length (a HEAD
// reply has none). 1xx interim replies are skipped.
std::vector<RawResponse> parse_responses(std::string_view data, bool head = false);

// A kept-open connection for exchanges in several steps.
class RawConnection {
  public:
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    bool ok() const { return fd_ >= 0; }
    // False when not all of it could be sent: the peer reset the connection.
    bool send(std::string_view bytes);
    // True when something waits to be read (a reply, or the peer's close)
    // within `timeout`; nothing is taken.
    bool readable(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Reads one whole reply (Content-Length framing), or none on close/timeout.
    std::optional<RawResponse> read_reply(
        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The same, taking at most `bytes_per_second` (a slow reader): a reply
    // cut short by the peer gives none.
    std::optional<RawResponse> read_reply_slowly(
        std::size_t bytes_per_second, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Closes this side now.
    void close();
    // Closes the sending side only (a half-close); replies can still be read.
    void shut_send();
    // True when the peer closed the connection (within `timeout`).
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  private:
    int fd_ = -1;
    std::string pending_;
};

}  // namespace testsupport
