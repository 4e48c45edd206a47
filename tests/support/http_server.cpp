/*
 * Serves HTTP with blocking calls: one thread accepts connections and gives each a worker, which
 * reads a request, calls the handler and sends the answer until the connection ends. Handlers run
 * at the same time on different workers, so they must guard what they share. The mutex covers the
 * stop flag and the lists of sockets and workers, and the condition variable cuts short hangs,
 * delays and pauses. Stopping sets the flag, wakes whatever is blocked, then joins the accept
 * thread before the workers.
 */
#include "support/http_server.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

static bool iequals(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal reads as many characters from b as a has. The
    // casts matter because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

struct HttpServer::Impl {
    Handler handler;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread accept_thread;
    std::mutex m;
    std::condition_variable stopped_cv;
    bool stopping = false;
    // Entries stay until the server is destroyed, even after their connection ends, so the
    // destructor can reach every accepted socket.
    std::list<std::shared_ptr<tcp::socket>> sockets;
    std::list<std::thread> workers;
    std::atomic<int> connections{0};
    std::atomic<int> requests{0};

    void serve(std::shared_ptr<tcp::socket> sock) {
        // Lives across requests: a read may take in the start of the next request, and those bytes
        // must still be there on the next turn.
        beast::flat_buffer buf;
        beast::error_code ec;
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            // Raises the parser's limits to 4 GiB for the body and 1 MiB for the header. The cast
            // is needed because 1 << 32 does not fit an int.
            parser.body_limit(std::uint64_t(1) << 32);
            parser.header_limit(1 << 20);
            bhttp::read(*sock, buf, parser, ec);
            if (ec) break;
            ++requests;
            auto& msg = parser.get();
            HttpRequest req;
            req.method = std::string(msg.method_string());
            req.target = std::string(msg.target());
            for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
            req.body = std::move(msg.body());
            HttpResponse resp = handler(req);
            // The lock is free while the handler runs and is taken only to wait. The connection
            // stays open without a reply until the server stops.
            if (resp.hang) {
                std::unique_lock l(m);
                stopped_cv.wait(l, [&] { return stopping; });
                break;
            }
            if (resp.delay.count() > 0) {
                std::unique_lock l(m);
                // wait_for returns the predicate's value: true means the server is stopping and
                // the answer is dropped, false that the full delay has passed.
                if (stopped_cv.wait_for(l, resp.delay, [&] { return stopping; })) break;
            }
            // An empty string still counts as set, which is how dropped() sends nothing and then
            // has the connection closed below.
            if (resp.raw) {
                asio::write(*sock, asio::buffer(*resp.raw), ec);
                if (!ec && resp.stream) {
                    Streamer out;
                    out.write = [&](std::string_view bytes) {
                        asio::write(*sock, asio::buffer(bytes.data(), bytes.size()), ec);
                        // Locked only after the write. The destructor needs this mutex to shut the
                        // socket down, which is what frees a write blocked on a peer that does not
                        // read.
                        std::lock_guard l(m);
                        return !ec && !stopping;
                    };
                    out.pause = [&](std::chrono::milliseconds d) {
                        std::unique_lock l(m);
                        return !stopped_cv.wait_for(l, d, [&] { return stopping; });
                    };
                    resp.stream(out);
                }
            } else {
                bhttp::response<bhttp::string_body> out;
                out.result(static_cast<unsigned>(resp.status));
                out.version(11);
                bool has_length = false;
                for (const auto& [k, v] : resp.headers) {
                    out.insert(k, v);
                    if (iequals(k, "Content-Length")) has_length = true;
                }
                out.body() = resp.body;
                // A Content-Length from the handler is kept even if it disagrees with the body:
                // 100 with a 10-byte body leaves the client waiting for 90 more. Otherwise
                // prepare_payload() sets it, except for HEAD, 1xx, 204 and 304.
                if (!has_length && req.method != "HEAD" && resp.status != 204 &&
                    resp.status != 304 && resp.status >= 200)
                    out.prepare_payload();
                out.keep_alive(!resp.close && msg.keep_alive());
                bhttp::serializer<false, bhttp::string_body> sr(out);
                // Splitting keeps the header apart from the body, so write_header() sends no body
                // bytes.
                if (req.method == "HEAD") sr.split(true);
                if (req.method == "HEAD")
                    bhttp::write_header(*sock, sr, ec);
                else
                    bhttp::write(*sock, sr, ec);
            }
            if (ec || resp.close || resp.raw || !msg.keep_alive()) break;
        }
        sock->shutdown(tcp::socket::shutdown_both, ec);
    }

    void accept_loop() {
        for (;;) {
            auto sock = std::make_shared<tcp::socket>(io);
            beast::error_code ec;
            acceptor.accept(*sock, ec);
            // Taken after accept() returns, never during it. Since the flag is checked under the
            // lock, no worker is added once stopping is set.
            std::lock_guard l(m);
            if (stopping) return;
            if (ec) continue;
            ++connections;
            sockets.push_back(sock);
            workers.emplace_back([this, sock] { serve(sock); });
        }
    }
};

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    // Port 0 lets the system pick a free port, read back after bind. Listening starts before the
    // thread does, so clients can connect as soon as the constructor returns.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

HttpServer::~HttpServer() {
    {
        std::lock_guard l(impl_->m);
        impl_->stopping = true;
        beast::error_code ec;
        // Wakes handlers blocked in a read; the sockets close after the joins.
        for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    }
    impl_->stopped_cv.notify_all();
    // A blocked accept() is woken by a throwaway connection.
    {
        beast::error_code ec;
        tcp::socket poke(impl_->io);
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    // Must come first: only when this thread has ended is the worker list final and fit to be
    // walked without the lock.
    impl_->accept_thread.join();
    for (auto& w : impl_->workers) w.join();
    beast::error_code ec;
    impl_->acceptor.close(ec);
}

std::uint16_t HttpServer::port() const {
    return port_;
}

std::string HttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}
int HttpServer::connections() const {
    return impl_->connections.load();
}
int HttpServer::requests() const {
    return impl_->requests.load();
}

}  // namespace testsupport
