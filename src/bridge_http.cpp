#include "bridge_http.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstring>
#include <thread>

#include "jsonio.h"
#include "l10n.h"
#include "utf8.h"

namespace bridge {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Visible ASCII (32 to 126) and horizontal tabs only.
bool visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string_view> first_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

Reply err(unsigned status, std::string_view code, std::string_view message) {
    jsonio::json body = {
        {"error", {{"code", std::string(code)}, {"message", std::string(message)}}}};
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = jsonio::dump(body);
    return r;
}

bool loopback_host(const Headers& headers) {
    auto host = first_header(headers, "host");
    if (!host || !visible_ascii(*host)) return false;
    std::string_view h = *host;
    if (auto colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
    return h == "127.0.0.1" || h == "localhost";
}

std::optional<Reply> guard(std::string_view method, const Headers& headers) {
    if (method == "OPTIONS")
        return err(403, "preflight_rejected", l10n::t("bridge.preflight_rejected"));
    if (!loopback_host(headers)) return err(403, "bad_host", l10n::t("bridge.bad_host"));
    auto mark = first_header(headers, "x-orvane-bridge");
    if (!mark || !visible_ascii(*mark) || *mark != "1")
        return err(403, "missing_bridge_header", l10n::t("bridge.missing_header"));
    return std::nullopt;
}

RawHead scan_head(std::string_view block) {
    RawHead head;
    auto next_line = [&]() -> std::optional<std::string_view> {
        auto end = block.find("\r\n");
        if (end == std::string_view::npos || end == 0) return std::nullopt;
        auto line = block.substr(0, end);
        block.remove_prefix(end + 2);
        return line;
    };
    auto request_line = next_line();
    if (!request_line) return head;
    head.method = std::string(request_line->substr(0, request_line->find(' ')));
    while (auto line = next_line()) {
        if (line->front() == ' ' || line->front() == '\t') {
            // A folded continuation belongs to the field before it.
            if (!head.headers.empty()) {
                head.headers.back().second += "\r\n";
                head.headers.back().second += *line;
            }
            continue;
        }
        auto colon = line->find(':');
        if (colon == std::string_view::npos) {
            head.headers.emplace_back(std::string(*line), std::string("\r\n"));
            continue;
        }
        head.headers.emplace_back(std::string(line->substr(0, colon)),
                                  std::string(trim_ows(line->substr(colon + 1))));
    }
    return head;
}

std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = lower(c);
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

namespace {

enum class Route { None, Status, Plugins, Proxy, SendVersion, SendStills };

constexpr std::string_view kHubPrefix = "/v1/hub/";

Route match(std::string_view path) {
    if (path == "/v1/status") return Route::Status;
    if (path == "/v1/plugins") return Route::Plugins;
    if (path == "/v1/send-version") return Route::SendVersion;
    if (path == "/v1/send-stills") return Route::SendStills;
    if (path.size() > kHubPrefix.size() && path.starts_with(kHubPrefix)) return Route::Proxy;
    return Route::None;
}

std::string_view reason(unsigned status) {
    auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    if (text == "<unknown-status>") return {};
    return {text.data(), text.size()};
}

Reply plain(unsigned status, std::string_view text) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::string(text);
    return r;
}

Reply empty(unsigned status) {
    Reply r;
    r.status = status;
    return r;
}

// Writes one reply. HEAD replies keep their status and headers and drop the
// body; 204 and 304 never carry one, so the framing always holds.
bool write_reply(tcp::socket& sock, const Reply& reply, bool head, bool close) {
    unsigned status = reply.status;
    bool no_body = status == 204 || status == 304 || status < 200;
    std::string out;
    out.reserve(256 + reply.body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason(status);
    out += "\r\n";
    for (const auto& [n, v] : reply.headers) {
        out += n;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    if (!no_body) {
        out += "Content-Length: ";
        out += std::to_string(reply.body.size());
        out += "\r\n";
    }
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!no_body && !head) out += reply.body;
    boost::system::error_code ec;
    net::write(sock, net::buffer(out), ec);
    return !ec;
}

// Reads until `buf` holds one whole header block; gives its length, or
// nothing when the peer went away or the block grew too long (answered).
std::optional<std::size_t> read_head(tcp::socket& sock, beast::flat_buffer& buf) {
    std::size_t searched = 0;
    for (;;) {
        // Empty lines before a request line are ignored.
        while (buf.size() >= 2 && std::memcmp(buf.data().data(), "\r\n", 2) == 0) {
            buf.consume(2);
            searched = 0;
        }
        std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
        auto from = searched >= 3 ? searched - 3 : 0;
        if (auto end = data.find("\r\n\r\n", from); end != std::string_view::npos) return end + 4;
        searched = data.size();
        if (data.size() > kHeaderLimit) {
            write_reply(sock, plain(431, "request header is too large"), false, true);
            return std::nullopt;
        }
        boost::system::error_code ec;
        auto n = sock.read_some(buf.prepare(16 * 1024), ec);
        if (ec) return std::nullopt;
        buf.commit(n);
    }
}

// After a refusal: whether the request had no body, so the bytes after its
// header are the next request and the connection may stay open.
bool refused_reusable(std::string_view block) {
    bhttp::request_parser<bhttp::empty_body> p;
    p.header_limit(kHeaderLimit);
    p.eager(false);
    boost::system::error_code ec;
    auto used = p.put(net::buffer(block.data(), block.size()), ec);
    return !ec && used == block.size() && p.is_done() && p.keep_alive();
}

void serve_connection(tcp::socket& sock, const std::shared_ptr<const Router>& router) {
    beast::flat_buffer buf;
    for (;;) {
        auto head_len = read_head(sock, buf);
        if (!head_len) return;
        std::string_view block(static_cast<const char*>(buf.data().data()), *head_len);

        auto raw = scan_head(block);
        bool head = raw.method == "HEAD";
        if (auto refusal = guard(raw.method, raw.headers)) {
            bool reuse = refused_reusable(block);
            if (!write_reply(sock, *refusal, head, !reuse) || !reuse) return;
            buf.consume(*head_len);
            continue;
        }

        bhttp::request_parser<bhttp::string_body> p;
        p.header_limit(kHeaderLimit);
        p.body_limit(boost::none);
        boost::system::error_code ec;
        bhttp::read_header(sock, buf, p, ec);
        if (ec) {
            write_reply(sock, plain(400, "malformed request"), head, true);
            return;
        }
        const auto& msg = p.get();
        std::string target(msg.target());
        std::string_view path = target;
        std::optional<std::string> query;
        if (auto q = path.find('?'); q != std::string_view::npos) {
            query = std::string(path.substr(q + 1));
            path = path.substr(0, q);
        }
        bool has_body = p.chunked() || (p.content_length() && *p.content_length() > 0);
        bool keep = p.keep_alive();

        Route route = match(path);
        bool is_get = raw.method == "GET" || head;
        bool is_post = raw.method == "POST";
        // Set when the HTTP layer answers by itself (404, 405, 400).
        std::optional<Reply> own;
        bool reads_body = false;
        std::string wildcard;
        switch (route) {
            case Route::None:
                own = empty(404);
                break;
            case Route::Status:
            case Route::Plugins:
                if (!is_get) {
                    own = empty(405);
                    own->headers.emplace_back("Allow", "GET,HEAD");
                }
                break;
            case Route::SendVersion:
            case Route::SendStills:
                if (!is_post) {
                    own = empty(405);
                    own->headers.emplace_back("Allow", "POST");
                } else {
                    reads_body = true;
                }
                break;
            case Route::Proxy:
                wildcard = percent_decode(path.substr(kHubPrefix.size()));
                if (!utf8::valid(wildcard))
                    own = plain(400, "the path does not decode to UTF-8 text");
                else
                    reads_body = true;
                break;
        }

        if (reads_body) {
            if (p.content_length() && *p.content_length() > kBodyLimit) {
                write_reply(sock, plain(413, "request body is larger than 2 MiB"), head, true);
                return;
            }
            if (!p.is_done()) {
                auto expect = msg[bhttp::field::expect];
                if (msg.version() >= 11 &&
                    iequals(trim_ows({expect.data(), expect.size()}), "100-continue")) {
                    boost::system::error_code wec;
                    net::write(sock, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                               wec);
                    if (wec) return;
                }
                p.body_limit(kBodyLimit);
                bhttp::read(sock, buf, p, ec);
                if (ec == bhttp::error::body_limit) {
                    write_reply(sock, plain(413, "request body is larger than 2 MiB"), head, true);
                    return;
                }
                if (ec) {
                    write_reply(sock, plain(400, "the request body could not be read"), head, true);
                    return;
                }
            }
            has_body = false;  // read whole: nothing of it is left on the wire
        }

        Reply reply;
        if (own) {
            reply = std::move(*own);
        } else {
            switch (route) {
                case Route::Status:
                    reply = router->status();
                    break;
                case Route::Plugins:
                    reply = router->plugins();
                    break;
                case Route::SendVersion:
                    reply = router->send_version(p.get().body());
                    break;
                case Route::SendStills:
                    reply = router->send_stills(p.get().body());
                    break;
                case Route::Proxy: {
                    ProxyRequest pr;
                    pr.method = raw.method;
                    pr.path = std::move(wildcard);
                    pr.query = std::move(query);
                    for (const auto& f : p.get())
                        pr.headers.emplace_back(std::string(f.name_string()),
                                                std::string(f.value()));
                    pr.body = std::move(p.get().body());
                    reply = router->proxy(pr);
                    break;
                }
                case Route::None:
                    break;
            }
        }

        // Unread body bytes would otherwise be taken for the next request.
        bool close = has_body || !keep;
        if (!write_reply(sock, reply, head, close) || close) return;
    }
}

bool transient_accept_error(const boost::system::error_code& ec) {
    switch (ec.value()) {
        case ECONNABORTED:
        case EINTR:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EPROTO:
        case EPERM:
            return true;
        default:
            return false;
    }
}

}  // namespace

struct Listener::Impl {
    // Shared with every connection, which may outlive the listener.
    std::shared_ptr<net::io_context> ioc = std::make_shared<net::io_context>();
    tcp::acceptor acceptor{*ioc};
    std::atomic<bool> closed{false};
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::bind(std::string_view address, std::uint16_t port) {
    auto impl = std::make_unique<Impl>();
    boost::system::error_code ec;
    auto addr = net::ip::make_address(std::string(address), ec);
    if (ec) return fail("could not resolve to any address");
    tcp::endpoint ep(addr, port);
    auto& acc = impl->acceptor;
    if (acc.open(ep.protocol(), ec); ec) return fail(ec.message());
    // Never SO_REUSEPORT: a second program must not share the port.
    if (acc.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec.message());
    // Programs started later (installers, scripts) must not inherit the port.
    ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
    if (acc.bind(ep, ec); ec) return fail(ec.message());
    if (acc.listen(net::socket_base::max_listen_connections, ec); ec) return fail(ec.message());
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

std::uint16_t Listener::port() const {
    boost::system::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

Result<void> Listener::serve(std::shared_ptr<const Router> router) {
    for (;;) {
        tcp::socket sock(*impl_->ioc);
        boost::system::error_code ec;
        impl_->acceptor.accept(sock, ec);
        if (impl_->closed) return {};
        if (ec) {
            if (!transient_accept_error(ec)) return fail(ec.message());
            // Out of descriptors or memory: give the system a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        sock.set_option(tcp::no_delay(true), ec);
        ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
        try {
            // The context is declared first, so it outlives its socket.
            struct Connection {
                std::shared_ptr<net::io_context> ioc;
                tcp::socket sock;
                std::shared_ptr<const Router> router;
            };
            auto c = std::make_unique<Connection>(Connection{impl_->ioc, std::move(sock), router});
            std::thread([c = std::move(c)] { serve_connection(c->sock, c->router); }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: this connection is dropped, the next may fare better.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

void Listener::close() {
    impl_->closed = true;
    // Wakes a blocking accept; the descriptor itself is closed with the listener.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
}

}  // namespace bridge
