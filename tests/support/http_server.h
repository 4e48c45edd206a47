// A small HTTP/1.1 server on a free loopback port for tests: each connection
// runs on its own thread and every request goes to the handler. It can also
// misbehave on purpose (raw bytes, cut bodies, hangs), which real peers never do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // First occurrence, name compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

// What a streamed reply writes with: `write` sends bytes at once (false once
// the peer is gone or the server ends), `pause` waits (false when the server
// ends meanwhile).
struct Streamer {
    std::function<bool(std::string_view)> write;
    std::function<bool(std::chrono::milliseconds)> pause;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, these bytes are written as they are instead of a response
    // built from the fields above (for malformed replies and cut bodies).
    std::optional<std::string> raw;
    // When set, called after `raw` is written, to send the rest as it likes
    // (slow or endless bodies); the connection closes afterwards.
    std::function<void(const Streamer&)> stream;
    std::chrono::milliseconds delay{0};  // wait before answering
    bool hang = false;                   // never answer (until the server stops)
    bool close = false;                  // close the connection after answering

    // Closes the connection without a byte of reply, the request read whole
    // (a server or proxy that fails after acting on it).
    static HttpResponse dropped() {
        HttpResponse r;
        r.raw = "";
        return r;
    }
};

class HttpServer {
  public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    explicit HttpServer(Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT"
    int connections() const;       // connections accepted so far
    int requests() const;          // requests read so far

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace testsupport
