// The bridge's HTTP layer: a loopback listener on Boost.Beast, one thread per
// connection, and the guard that sees the method and the raw header bytes
// before anything else is parsed or read. The routes behind it live in
// bridge.h; this layer knows only their paths and methods.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace bridge {

inline constexpr std::uint16_t kPort = 47630;
inline constexpr std::string_view kAddress = "127.0.0.1";
// Request bodies are read whole into memory; nothing larger is accepted.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
// The whole header block of one request (request line and fields).
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first occurrence of a header, name compared ASCII case-insensitively.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name);

struct Reply {
    unsigned status = 200;
    Headers headers;
    std::string body;
};

// A request that the guard let through, with its body read (when the route
// reads one).
struct Request {
    std::string method;  // as sent, case kept
    std::string target;  // as sent
    Headers headers;     // names and values as sent, in order
    std::string body;
};

// The proxy's view of a request: the wildcard part already percent-decoded.
struct ProxyRequest {
    std::string method;
    std::string path;
    std::optional<std::string> query;  // text after the first "?", as received
    Headers headers;
    std::string body;
};

// The handlers behind the five routes; the HTTP layer matches paths and
// methods, answers HEAD through the GET handlers, and answers 404 and 405.
struct Router {
    std::function<Reply()> status;
    std::function<Reply()> plugins;
    std::function<Reply(const ProxyRequest&)> proxy;
    std::function<Reply(std::string_view body)> send_version;
    std::function<Reply(std::string_view body)> send_stills;
};

// The JSON error reply every bridge failure uses: {"error":{"code","message"}}.
Reply err(unsigned status, std::string_view code, std::string_view message);

// Whether the first Host header names the loopback host (port ignored).
bool loopback_host(const Headers& headers);

// The guard: a refusal reply, or nothing when the request may go on. It
// looks only at the method and the header fields as they came.
std::optional<Reply> guard(std::string_view method, const Headers& headers);

// The raw request line's method and the header fields of one header block
// (which ends with its blank line). A folded continuation line is kept
// glued to its field with its line break, so such a value never passes a
// visible-ASCII check.
struct RawHead {
    std::string method;
    Headers headers;
};
RawHead scan_head(std::string_view block);

// Percent-decodes `s`; invalid escapes stay as they are.
std::string percent_decode(std::string_view s);

class Listener {
  public:
    // Binds `address`:`port` (port 0: a free one) with SO_REUSEADDR, so a
    // restart can bind at once while a second program still cannot.
    static Result<std::unique_ptr<Listener>> bind(std::string_view address, std::uint16_t port);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const;
    // Accepts connections until close() or a failure (the error's text);
    // each connection is served on a thread of its own.
    Result<void> serve(std::shared_ptr<const Router> router);
    // Stops accepting; connections already open go on.
    void close();

    struct Impl;

  private:
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace bridge
