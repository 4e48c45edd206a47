// The shared HTTP client against a local server that can misbehave.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "http.h"
#include "support/http_server.h"
#include "support/paths.h"
#include "tls_server.h"

using namespace std::chrono_literals;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;

namespace {

http::ClientPtr client(http::Options opts = {}) {
    auto c = http::Client::create(std::move(opts));
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return *c;
}

// Records every request the server reads.
struct Recorder {
    std::mutex m;
    std::vector<HttpRequest> seen;
    void add(const HttpRequest& r) {
        std::lock_guard l(m);
        seen.push_back(r);
    }
    HttpRequest last() {
        std::lock_guard l(m);
        return seen.back();
    }
    std::size_t count() {
        std::lock_guard l(m);
        return seen.size();
    }
};

http::Request get(std::string url) {
    http::Request r;
    r.url = std::move(url);
    r.timeout = 20s;
    return r;
}

}  // namespace

TEST(HttpClient, SendsWhatTheCallerAsksAndNothingMore) {
    Recorder rec;
    HttpServer server([&](const HttpRequest& r) {
        rec.add(r);
        return HttpResponse{200, {{"X-One", "a"}, {"x-one", "b"}}, "hello"};
    });
    auto c = client();

    struct Case {
        std::string method;
        bool has_body;
        std::string body;
        std::vector<http::Header> headers;
        std::optional<std::string> want_type;
        std::optional<std::string> want_length;
    };
    std::vector<Case> cases = {
        {"GET", false, "", {}, std::nullopt, std::nullopt},
        // A body-less POST gets no form content type from the library.
        {"POST", false, "", {}, std::nullopt, "0"},
        {"POST", true, "{}", {}, std::nullopt, "2"},
        {"POST", true, "{}", {{"Content-Type", "application/json"}}, "application/json", "2"},
        {"PATCH",
         true,
         "chunk",
         {{"Content-Type", "application/offset+octet-stream"}},
         "application/offset+octet-stream",
         "5"},
        {"DELETE", false, "", {}, std::nullopt, std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + tc.body);
        auto req = get(server.base_url() + "/p?q=1");
        req.method = tc.method;
        req.has_body = tc.has_body;
        req.body = tc.body;
        req.headers = tc.headers;
        auto resp = c->send(req);
        ASSERT_TRUE(resp) << resp.error().text;
        EXPECT_EQ(resp->status, 200);
        EXPECT_EQ(resp->body, "hello");
        EXPECT_EQ(resp->header("X-ONE"), "a");  // the first occurrence
        auto seen = rec.last();
        EXPECT_EQ(seen.method, tc.method);
        EXPECT_EQ(seen.target, "/p?q=1");
        EXPECT_EQ(seen.body, tc.body);
        EXPECT_EQ(seen.header("User-Agent"), "orvane-desktop/0.1.7");
        EXPECT_EQ(seen.header("Expect"), std::nullopt);
        EXPECT_EQ(seen.header("Accept"), std::nullopt);
        EXPECT_EQ(seen.header("Content-Type"), tc.want_type);
        EXPECT_EQ(seen.header("Content-Length"), tc.want_length);
    }

    auto head = get(server.base_url() + "/h");
    head.method = "HEAD";
    auto resp = c->send(head);
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(rec.last().method, "HEAD");
    EXPECT_EQ(resp->body, "");
}

TEST(HttpClient, RefusesMalformedRequestsBeforeSendingAnything) {
    HttpServer server([](const HttpRequest&) { return HttpResponse{200, {}, "ok"}; });
    auto c = client();
    struct Case {
        std::string name;
        std::string url;
        std::string method;
        http::Header header;
    };
    std::string base = server.base_url();
    std::vector<Case> cases = {
        {"CR LF in a value", base + "/x", "GET", {"Authorization", "Bearer a\r\nX-Evil: 1", true}},
        {"NUL in a value", base + "/x", "GET", {"Authorization", std::string("Bearer a\0b", 10)}},
        {"LF in a value", base + "/x", "GET", {"X-Token", "a\nb"}},
        {"bad header name", base + "/x", "GET", {"Bad Name", "v"}},
        {"bad method", base + "/x", "GE T", {"X", "v"}},
        {"ftp URL", "ftp://127.0.0.1/x", "GET", {"X", "v"}},
        {"not a URL", "no url at all", "GET", {"X", "v"}},
        {"NUL in the URL", base + std::string("/x\0/y", 5), "GET", {"X", "v"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto req = get(tc.url);
        req.method = tc.method;
        req.headers = {tc.header};
        auto resp = c->send(req);
        ASSERT_FALSE(resp);
        EXPECT_EQ(resp.error().kind, http::Error::Kind::Builder);
        EXPECT_EQ(resp.error().text.rfind("builder error for url (" + tc.url + ")", 0), 0u)
            << resp.error().text;
        EXPECT_EQ(resp.error().text.find("Bearer"), std::string::npos);
    }
    EXPECT_EQ(server.requests(), 0);
}

TEST(HttpClient, TransportFailuresNameTheirKindAndHideCredentials) {
    HttpServer server([](const HttpRequest& r) {
        HttpResponse resp;
        if (r.target == "/hang") resp.hang = true;
        if (r.target == "/cut")
            resp.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b";
        if (r.target == "/big") resp.body = std::string(2000, 'x');
        return resp;
    });
    // A port nobody listens on: bound and never listened on, so it refuses
    // every connection and no test running beside this one can take it.
    const int unheard = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(unheard, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(unheard, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(unheard, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int refused_port = ntohs(address.sin_port);
    auto c = client();
    std::string base = "http://user:secret@127.0.0.1:" + std::to_string(server.port());
    std::string shown = "http://127.0.0.1:" + std::to_string(server.port());

    struct Case {
        std::string name;
        std::string url;
        std::string shown;
        std::string prefix;
        http::Error::Kind kind;
        bool timed_out;
        std::uint64_t max_body = std::uint64_t(1) << 30;
    };
    std::string refused = "http://127.0.0.1:" + std::to_string(refused_port) + "/x?y=1";
    std::vector<Case> cases = {
        {"never answers", base + "/hang", shown + "/hang", "error sending request",
         http::Error::Kind::Send, true},
        {"refused port", refused, refused, "error sending request", http::Error::Kind::Send, false},
        {"body cut short", base + "/cut", shown + "/cut", "request or response body error",
         http::Error::Kind::Body, false},
        {"body over the limit", base + "/big", shown + "/big", "request or response body error",
         http::Error::Kind::Body, false, 1000},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto req = get(tc.url);
        // Short only where the wait is the point, so a busy machine cannot
        // turn another failure into a timeout.
        req.timeout = tc.timed_out ? 300ms : 20s;
        req.max_body = tc.max_body;
        auto resp = c->send(req);
        ASSERT_FALSE(resp);
        EXPECT_EQ(resp.error().kind, tc.kind) << resp.error().text;
        EXPECT_EQ(resp.error().timed_out, tc.timed_out) << resp.error().text;
        EXPECT_EQ(resp.error().text, tc.prefix + " for url (" + tc.shown + ")")
            << resp.error().text;
        EXPECT_EQ(resp.error().text.find("secret"), std::string::npos);
    }
    ::close(unheard);
}

TEST(HttpClient, StopAndProgressAbortATransfer) {
    HttpServer server([](const HttpRequest& r) {
        HttpResponse resp;
        resp.hang = r.target == "/hang";
        resp.body = "ok";
        return resp;
    });
    auto c = client();

    std::stop_source stop;
    auto req = get(server.base_url() + "/hang");
    req.timeout = 60s;
    req.stop = stop.get_token();
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto resp = c->send(req);
    stopper.join();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind, http::Error::Kind::Aborted);

    auto refused = get(server.base_url() + "/x");
    refused.progress = [](std::uint64_t, std::uint64_t) { return false; };
    resp = c->send(refused);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind, http::Error::Kind::Aborted);

    std::stop_source stopped;
    stopped.request_stop();
    auto early = get(server.base_url() + "/x");
    early.stop = stopped.get_token();
    int before = server.requests();
    resp = c->send(early);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind, http::Error::Kind::Aborted);
    EXPECT_EQ(server.requests(), before);
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAskedAndKeepsCredentialsAtHome) {
    Recorder elsewhere_seen;
    HttpServer elsewhere([&](const HttpRequest& r) {
        elsewhere_seen.add(r);
        return HttpResponse{200, {}, "elsewhere"};
    });
    Recorder home_seen;
    HttpServer home([&](const HttpRequest& r) {
        home_seen.add(r);
        if (r.target == "/away")
            return HttpResponse{302, {{"Location", elsewhere.base_url() + "/landed"}}, ""};
        if (r.target == "/near") return HttpResponse{307, {{"Location", "/here?x=1"}}, ""};
        if (r.target == "/see-other") return HttpResponse{303, {{"Location", "/here"}}, ""};
        if (r.target == "/loop") return HttpResponse{302, {{"Location", "/loop"}}, ""};
        if (r.target == "/ftp") return HttpResponse{302, {{"Location", "ftp://x/"}}, ""};
        return HttpResponse{200, {}, "home"};
    });
    auto c = client();
    auto with_token = [&](std::string path, int redirects) {
        auto req = get(home.base_url() + path);
        req.headers = {{"Authorization", "Bearer tok", true}, {"X-Plain", "p"}};
        req.max_redirects = redirects;
        return req;
    };

    // Not asked: the redirect itself is the answer.
    auto resp = c->send(with_token("/away", 0));
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->status, 302);
    EXPECT_EQ(elsewhere_seen.count(), 0u);

    // To another origin (another port): the token stays behind.
    resp = c->send(with_token("/away", 5));
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->body, "elsewhere");
    EXPECT_EQ(resp->url, elsewhere.base_url() + "/landed");
    EXPECT_EQ(elsewhere_seen.last().header("Authorization"), std::nullopt);
    EXPECT_EQ(elsewhere_seen.last().header("X-Plain"), "p");

    // Same origin: the token goes along; 307 keeps method and body.
    auto near = with_token("/near", 5);
    near.method = "POST";
    near.has_body = true;
    near.body = "data";
    resp = c->send(near);
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->body, "home");
    auto last = home_seen.last();
    EXPECT_EQ(last.target, "/here?x=1");
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.body, "data");
    EXPECT_EQ(last.header("Authorization"), "Bearer tok");

    // 303 turns a POST into a body-less GET.
    auto see = with_token("/see-other", 5);
    see.method = "POST";
    see.has_body = true;
    see.body = "data";
    resp = c->send(see);
    ASSERT_TRUE(resp) << resp.error().text;
    last = home_seen.last();
    EXPECT_EQ(last.method, "GET");
    EXPECT_EQ(last.body, "");

    for (auto path : {"/loop", "/ftp"}) {
        SCOPED_TRACE(path);
        resp = c->send(with_token(path, 3));
        ASSERT_FALSE(resp);
        EXPECT_EQ(resp.error().kind, http::Error::Kind::Redirect);
        EXPECT_EQ(resp.error().text.rfind("error following redirect for url (", 0), 0u);
    }
}

TEST(HttpClient, KeepsRawHeaderBytesAndStreamsDownloads) {
    HttpServer server([](const HttpRequest& r) {
        HttpResponse resp;
        if (r.target == "/raw")
            resp.raw =
                "HTTP/1.1 200 OK\r\nContent-Type: text/\xC3\xA9t\xFF\r\n"
                "Content-Type: second\r\nContent-Length: 2\r\n\r\nok";
        if (r.target == "/file") resp.body = std::string(100000, 'z');
        if (r.target == "/empty") resp.status = 204;
        return resp;
    });
    auto c = client();
    auto resp = c->send(get(server.base_url() + "/raw"));
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->header("content-type"), "text/\xC3\xA9t\xFF");

    testsupport::TempDir dir;
    for (auto [path, size] : {std::pair{"/file", 100000}, std::pair{"/empty", 0}}) {
        SCOPED_TRACE(path);
        auto req = get(server.base_url() + path);
        req.download_to = dir / "out.bin";
        std::uint64_t seen = 0;
        req.progress = [&](std::uint64_t, std::uint64_t received) {
            seen = received;
            return true;
        };
        resp = c->send(req);
        ASSERT_TRUE(resp) << resp.error().text;
        EXPECT_EQ(resp->body, "");
        EXPECT_EQ(testsupport::read_file(dir / "out.bin"), std::string(size, 'z'));
        EXPECT_LE(seen, std::uint64_t(size));
    }
}

TEST(HttpClient, StreamsABodyReadAsItIsSent) {
    Recorder rec;
    HttpServer server([&](const HttpRequest& r) {
        rec.add(r);
        return HttpResponse{204, {}, ""};
    });
    auto c = client();
    // Larger than libcurl's largest buffer, read in uneven small pieces.
    std::string bytes(5 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);

    struct Case {
        const char* what;
        std::uint64_t fail_at;  // where the reader gives up
        bool with_error;        // an error text, or an early end
        const char* cause;
    };
    const Case cases[] = {
        {"read whole", UINT64_MAX, false, ""},
        {"reader fails part way", 3 * 1024 * 1024, true, "disk gone"},
        {"reader ends early", 4 * 1024 * 1024, false, "the body ended early"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto req = get(server.base_url() + "/files/1");
        req.method = "PATCH";
        req.has_body = true;
        req.body_size = bytes.size();
        req.read_body = [&](std::uint64_t at, char* buffer,
                            std::size_t max) -> tl::expected<std::size_t, std::string> {
            if (at >= tc.fail_at) {
                if (tc.with_error) return tl::unexpected(std::string("disk gone"));
                return 0;
            }
            const std::size_t n = std::min<std::size_t>({max, 9973, bytes.size() - at});
            std::memcpy(buffer, bytes.data() + at, n);
            return n;
        };
        const std::size_t before = rec.count();
        auto resp = c->send(req);
        if (tc.fail_at == UINT64_MAX) {
            ASSERT_TRUE(resp) << resp.error().text;
            EXPECT_EQ(resp->status, 204);
            ASSERT_EQ(rec.count(), before + 1);
            EXPECT_EQ(rec.last().header("Content-Length"), std::to_string(bytes.size()));
            EXPECT_EQ(rec.last().header("Transfer-Encoding"), std::nullopt);
            EXPECT_TRUE(rec.last().body == bytes) << "the body arrives byte for byte";
        } else {
            ASSERT_FALSE(resp);
            EXPECT_EQ(resp.error().kind, http::Error::Kind::Body);
            EXPECT_EQ(resp.error().cause, tc.cause);
            EXPECT_EQ(rec.count(), before) << "a body cut short is never taken";
        }
    }
}

TEST(HttpClient, OneThreadReusesOneConnection) {
    HttpServer server([](const HttpRequest&) { return HttpResponse{200, {}, "ok"}; });
    auto c = client();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->send(get(server.base_url() + "/x")));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.requests(), 5);

    // Another thread has a connection of its own.
    std::thread other([&] { EXPECT_TRUE(c->send(get(server.base_url() + "/x"))); });
    other.join();
    EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, ChecksServerCertificates) {
    testsupport::TlsServer tls;
    ASSERT_TRUE(tls.ok()) << "openssl s_server did not start";
    auto req = get(tls.base_url() + "/");
    auto resp = client()->send(req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind, http::Error::Kind::Send);
    EXPECT_EQ(resp.error().text.rfind("error sending request for url (" + tls.base_url() + "/)", 0),
              0u)
        << resp.error().text;

    // Trusted once its certificate is added.
    http::Options opts;
    opts.ca_file = tls.cert().string();
    resp = client(opts)->send(req);
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->status, 200);
}

TEST(HttpClient, NeverFollowsARedirectFromHttpsToHttp) {
    HttpServer plain([](const HttpRequest&) { return HttpResponse{200, {}, "plain"}; });
    testsupport::TlsServer tls(plain.base_url() + "/");
    ASSERT_TRUE(tls.ok()) << "python3 did not start";
    http::Options opts;
    opts.ca_file = tls.cert().string();
    auto req = get(tls.base_url() + "/start");
    req.max_redirects = 5;
    auto resp = client(opts)->send(req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind, http::Error::Kind::Redirect);
    EXPECT_EQ(resp.error().text, "error following redirect for url (" + tls.base_url() + "/start)");
    EXPECT_EQ(resp.error().cause, "redirect from https to http refused");
    EXPECT_EQ(plain.requests(), 0);
}

TEST(HttpClient, RedactsUserAndPassword) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases = {
        {"http://u:p@host/x?y#z", "http://host/x?y#z"},
        {"https://u@host:8080", "https://host:8080"},
        {"https://a@b:c@host/p@q", "https://host/p@q"},
        {"https://host/p?u=a@b", "https://host/p?u=a@b"},
        {"http://host", "http://host"},
        {"not a url", "not a url"},
    };
    for (const auto& tc : cases) EXPECT_EQ(http::redact_url(tc.in), tc.out) << tc.in;
}

// The hub window's probe asks for no body (max_body 0, cut): a hub that sends
// its status and headers at once and its body much later is an answer as
// soon as the headers are in, whatever the status.
TEST(HttpClient, ARequestForNoBodyEndsAtTheHeaders) {
    HttpServer server([](const HttpRequest& r) {
        HttpResponse resp;
        std::string status = r.target == "/missing" ? "404 Not Found" : "200 OK";
        resp.raw =
            "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n";
        resp.stream = [](const testsupport::Streamer& out) {
            if (out.pause(60s)) out.write("hello");
        };
        return resp;
    });
    auto c = client();
    for (std::string path : {"/", "/missing"}) {
        auto req = get(server.base_url() + path);
        req.timeout = 20s;
        req.max_body = 0;
        req.truncate_body = true;
        auto resp = c->send(req);
        ASSERT_TRUE(resp) << path << ": " << resp.error().text;
        EXPECT_EQ(resp->status, path == "/" ? 200 : 404);
        EXPECT_EQ(resp->body, "");
        EXPECT_EQ(resp->header("content-type"), "text/html");
    }
}

// A body that shares a bound with others asks before it grows: with the
// capacity it will take, never more than twice what it holds; refused, the
// request fails as its body.
TEST(HttpClient, ABodyAsksForRoomBeforeItGrows) {
    HttpServer server([](const HttpRequest&) {
        HttpResponse resp;
        resp.body = std::string(3 * 1024 * 1024 + 5, 'x');
        return resp;
    });
    auto c = client();
    std::vector<std::size_t> asked;
    auto req = get(server.base_url() + "/big");
    req.body_room = [&](std::size_t bytes) {
        asked.push_back(bytes);
        return true;
    };
    auto resp = c->send(req);
    ASSERT_TRUE(resp) << resp.error().text;
    ASSERT_EQ(resp->body.size(), 3u * 1024 * 1024 + 5);
    ASSERT_FALSE(asked.empty());
    EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
    EXPECT_EQ(resp->body.capacity(), asked.back());
    EXPECT_LE(asked.back(), 2 * resp->body.size());

    req.body_room = [](std::size_t bytes) { return bytes <= 1024 * 1024; };
    resp = c->send(req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind, http::Error::Kind::Body);
}
