// Round trips of the shared HTTP client against a minimal loopback server,
// with the thread's kept-alive connection and with a new client each time,
// and the cost of reading a large version reply.
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "http.h"
#include "hub.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Answers every request on a connection with a small fixed reply.
void serve(tcp::socket sock) {
    std::string buf;
    // Content-Length must match the body's two bytes. On a kept-alive connection a wrong count
    // would leave the next reply starting at the wrong byte.
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    boost::system::error_code ec;
    for (;;) {
        // Waits for the blank line that ends a request's head; no body is read, so this suits only
        // requests without one. The client closing the connection sets ec and ends the thread.
        auto n = asio::read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
        if (ec) return;
        // read_until may take in bytes past the blank line, so only the n bytes through it are
        // dropped.
        buf.erase(0, n);
        asio::write(sock, asio::buffer(reply), ec);
        if (ec) return;
    }
}

// The duration is turned into fractional seconds first: 2000 requests in 500 ms give 4000.
double per_second(int n, Clock::duration d) {
    return n / std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor already listens once constructed, so a
    // request may connect before the accept thread runs.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    std::thread([&] {
        for (;;) {
            tcp::socket s(io);
            boost::system::error_code ec;
            acceptor.accept(s, ec);
            if (ec) return;
            // One thread per connection, so an idle kept-alive one does not hold up the next
            // accept.
            std::thread(serve, std::move(s)).detach();
        }
    }).detach();

    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/me";
    req.headers = {{"Authorization", "Bearer token", true}};
    req.timeout = std::chrono::seconds(5);

    const int n = 2000;
    auto client = *http::Client::create();
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (!client->send(req)) return 1;
    }
    auto reused = Clock::now() - t0;

    const int m = 300;
    t0 = Clock::now();
    for (int i = 0; i < m; ++i) {
        // Creating the client is inside the timed loop, so its cost counts too.
        auto fresh = *http::Client::create();
        if (!fresh->send(req)) return 1;
    }
    auto fresh = Clock::now() - t0;

    std::string body = R"({"version":{"id":1,"stills":[)";
    for (int i = 0; i < 10000; ++i)
        body += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + "}";
    body += R"(]},"upload":{"url":"/tus","max_bytes":1}})";
    const int k = 20;
    t0 = Clock::now();
    for (int i = 0; i < k; ++i) {
        if (!hub::decode<hub::VersionCreated>(hub::Raw{201, std::nullopt, body})) return 1;
    }
    auto decode = Clock::now() - t0;

    std::printf("kept-alive connection: %.0f requests/s\n", per_second(n, reused));
    std::printf("new client per request: %.0f requests/s\n", per_second(m, fresh));
    std::printf("version reply with 10000 stills (%zu bytes): %.2f ms per decode\n", body.size(),
                std::chrono::duration<double, std::milli>(decode).count() / k);
    return 0;
}
