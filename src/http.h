// The one shared HTTP client (libcurl). Copies of the shared_ptr share one
// DNS and TLS session cache; each thread reuses its own connection, so the
// chunks of an upload or the ticks of a loop go over one kept-alive socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "result.h"

namespace http {

struct Options {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::string user_agent = std::string(config::kUserAgent);
    // Extra CA bundle (tests only); the system store is always used.
    std::optional<std::string> ca_file;
};

struct Header {
    std::string name;
    std::string value;
    bool sensitive = false;  // never shown in any diagnostic text
};

struct Request {
    std::string method = "GET";
    std::string url;  // http or https only
    std::vector<Header> headers;
    // The body, when has_body; the bytes must outlive the call (no copy).
    bool has_body = false;
    std::string_view body;
    // Or, when set (with has_body), a body of `body_size` bytes read as it
    // is sent, so a large one never sits in memory whole: `read_body(at,
    // buffer, max)` writes up to `max` bytes from place `at` of the body and
    // returns how many (at least one while `at` < `body_size`), or an error
    // text that ends the request. It may be asked for a place twice when the
    // body is sent again.
    std::function<tl::expected<std::size_t, std::string>(std::uint64_t at, char* buffer,
                                                         std::size_t max)>
        read_body;
    std::uint64_t body_size = 0;
    // Bounds the whole exchange; every request sets its own.
    std::chrono::milliseconds timeout{std::chrono::seconds(15)};
    // Redirects followed (0: none). Never from https to http; sensitive
    // headers are dropped when a redirect leaves the request's origin.
    int max_redirects = 0;
    // Sent on a new connection, never on one kept alive from an earlier
    // request. libcurl sends a request again, unasked, when a reused
    // connection closes before any byte of the reply, and a server that
    // acted on it before closing then acts twice; a request that must not
    // happen twice sets this. It costs a connect (and a TLS handshake).
    bool fresh_connection = false;
    // Stream the body into this file instead of memory (downloads).
    std::optional<std::filesystem::path> download_to;
    // Bodies read into memory beyond this size fail the request.
    std::uint64_t max_body = std::uint64_t(1) << 30;
    // With this set, a longer body is cut at max_body instead of failing the
    // request (the connection is then dropped, not reused). With max_body 0
    // as well, the exchange ends at the headers: no body byte is waited for.
    bool truncate_body = false;
    // Asked before a body read into memory grows, with the bytes it will then
    // take (its capacity: it at least doubles, so a body costs at most twice
    // its size); false fails the request. For callers whose bodies share a
    // bound with others.
    std::function<bool(std::size_t)> body_room;
    // Called as bytes move; returning false aborts the transfer.
    std::function<bool(std::uint64_t sent, std::uint64_t received)> progress;
    // A stop request aborts the transfer.
    std::stop_token stop;
};

struct Response {
    std::uint16_t status = 0;
    // Header lines as received (last response only, after redirects), each
    // name and value as raw bytes.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The body was longer than max_body and holds its first max_body bytes
    // (truncate_body only).
    bool truncated = false;
    std::string url;  // the final URL, after redirects

    // The first occurrence of a header, name compared ASCII case-insensitively.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Error {
    enum class Kind {
        Send,      // connect, DNS, TLS, timeout, broken connection
        Body,      // the body could not be read to its end
        Redirect,  // a redirect could not be followed
        Builder,   // the request could not be built (bad URL, bad header)
        Aborted,   // stopped by the caller
    };
    Kind kind = Kind::Send;
    bool timed_out = false;
    // "error sending request for url (URL)" and the like, with any user
    // name and password removed from URL.
    std::string text;
    // What went wrong underneath (curl's words), kept out of `text` so the
    // text shown to users names only the kind of failure and the URL.
    std::string cause;
};

class Client {
  public:
    static Result<std::shared_ptr<Client>> create(Options opts = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    tl::expected<Response, Error> send(const Request& req) const;

    const Options& options() const { return opts_; }

    // The caches every thread's connection shares (defined in http.cpp).
    struct Shared;

  private:
    explicit Client(Options opts);
    Options opts_;
    std::shared_ptr<Shared> shared_;
};

using ClientPtr = std::shared_ptr<const Client>;

// Whether `n` bytes at `p` lie in an upload buffer libcurl holds now (the
// buffer a streamed body's `read_body` is handed), so that a reader may
// write there from another thread.
bool in_upload_buffer(const void* p, std::size_t n);
// The libcurl block holding `p` is never freed nor handed out again: a read
// into it that was given up on may still write there.
void never_free(const void* p);

// The URL with user name and password removed, for any text a user sees.
std::string redact_url(std::string_view url);

}  // namespace http
