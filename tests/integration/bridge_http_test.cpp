// The bridge's HTTP layer over real sockets: the guard, routing, HEAD, 404
// and 405, body limits and framing, time limits and the bound on connections,
// with recording handlers behind it.
#include "bridge_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bridge_admission.h"
#include "proc.h"
#include "support/raw_http.h"
#include "support/tus_server.h"

using namespace std::chrono_literals;
using testsupport::parse_responses;

namespace {

struct Calls {
    std::atomic<int> status{0}, plugins{0}, proxy{0}, version{0}, stills{0}, local{0};
    std::mutex m;
    std::string body;
    bridge::ProxyRequest proxied;
    int total() const { return status + plugins + proxy + version + stills; }
};

bridge::Reply ok_json(std::string body) {
    bridge::Reply r;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

class BridgeHttp : public ::testing::Test {
  protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }

    void start(bridge::Options options = {}) {
        auto l = bridge::Listener::bind("127.0.0.1", 0, options);
        ASSERT_TRUE(l) << l.error();
        listener_ = std::move(*l);
        auto router = std::make_shared<bridge::Router>();
        router->status = [this](const bridge::Call& call) {
            ++calls_.status;
            std::function<bridge::Reply(const bridge::Call&)> hook;
            {
                std::lock_guard lock(calls_.m);
                hook = status_hook_;
            }
            if (hook) return hook(call);
            return ok_json(R"({"route":"status"})");
        };
        router->status_local = [this] {
            ++calls_.local;
            return ok_json(R"({"route":"status","local":true})");
        };
        router->plugins = [this] {
            ++calls_.plugins;
            std::function<bridge::Reply()> hook;
            {
                std::lock_guard lock(calls_.m);
                hook = plugins_hook_;
            }
            if (hook) return hook();
            return ok_json(R"({"route":"plugins"})");
        };
        router->proxy = [this](const bridge::ProxyRequest& r, const bridge::Call& call) {
            ++calls_.proxy;
            std::function<bridge::Reply(const bridge::ProxyRequest&, const bridge::Call&)> hook;
            {
                std::lock_guard lock(calls_.m);
                calls_.proxied = r;
                hook = proxy_hook_;
            }
            if (hook) return hook(r, call);
            return ok_json(R"({"route":"proxy"})");
        };
        router->send_version = [this](std::string_view body, const bridge::Call& call) {
            ++calls_.version;
            std::function<bridge::Reply(std::string_view, const bridge::Call&)> hook;
            {
                std::lock_guard lock(calls_.m);
                calls_.body = std::string(body);
                hook = version_hook_;
            }
            if (hook) return hook(body, call);
            return ok_json(R"({"route":"version"})");
        };
        router->send_stills = [this](std::string_view body, const bridge::Call&) {
            ++calls_.stills;
            std::lock_guard lock(calls_.m);
            calls_.body = std::string(body);
            return ok_json(R"({"route":"stills"})");
        };
        server_ = std::thread([this, router] { (void)listener_->serve(router); });
    }
    void stop() {
        if (!listener_) return;
        listener_->close();
        server_.join();
        listener_.reset();
    }
    // Run instead of the status or plugins route's own reply.
    void on_status(std::function<bridge::Reply(const bridge::Call&)> hook) {
        std::lock_guard lock(calls_.m);
        status_hook_ = std::move(hook);
    }
    // Every status answered with one body of `n` bytes shared by all its
    // replies, as the status route's own are.
    void answer_status_with_shared_bytes(std::size_t n) {
        auto shared = std::make_shared<const std::string>(n, ' ');
        on_status([shared](const bridge::Call&) {
            auto r = ok_json("");
            r.shared_body = bridge::SharedBody{.text = shared};
            return r;
        });
    }
    void on_plugins(std::function<bridge::Reply()> hook) {
        std::lock_guard lock(calls_.m);
        plugins_hook_ = std::move(hook);
    }
    void on_version(std::function<bridge::Reply(std::string_view, const bridge::Call&)> hook) {
        std::lock_guard lock(calls_.m);
        version_hook_ = std::move(hook);
    }
    void on_proxy(
        std::function<bridge::Reply(const bridge::ProxyRequest&, const bridge::Call&)> hook) {
        std::lock_guard lock(calls_.m);
        proxy_hook_ = std::move(hook);
    }

    std::uint16_t port() const { return listener_->port(); }

    // Sends raw requests and parses the replies that came back: up to
    // `replies` of them, fewer when the bridge closes first.
    std::vector<testsupport::RawResponse> send(const std::string& bytes, bool head = false,
                                               std::size_t replies = 1) {
        return parse_responses(testsupport::exchange(port(), bytes, replies, head), head);
    }

    proc::Output curl(std::vector<std::string> args) {
        args.insert(args.begin(), {"-s", "-i", "--max-time", "20"});
        auto out = proc::run({.program = "curl", .args = args, .timeout = 30s});
        EXPECT_TRUE(out);
        return out ? *out : proc::Output{};
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }

    Calls calls_;
    std::function<bridge::Reply(const bridge::Call&)> status_hook_;
    std::function<bridge::Reply()> plugins_hook_;
    std::function<bridge::Reply(std::string_view, const bridge::Call&)> version_hook_;
    std::function<bridge::Reply(const bridge::ProxyRequest&, const bridge::Call&)> proxy_hook_;
    std::unique_ptr<bridge::Listener> listener_;
    std::thread server_;
};

const std::string kGood = "Host: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n";

std::string request(const std::string& method, const std::string& target,
                    const std::string& headers, const std::string& body = "") {
    return method + " " + target + " HTTP/1.1\r\n" + headers + "\r\n" + body;
}

// A plugin list asked for on `c` and answered 200.
bool plugins_served(testsupport::RawConnection& c) {
    c.send(request("GET", "/v1/plugins", kGood));
    auto reply = c.read_reply();
    return reply && reply->status == 200;
}

std::string error_code_of(const testsupport::RawResponse& r) {
    auto pos = r.body.find("\"code\":\"");
    if (pos == std::string::npos) return "";
    pos += 8;
    return r.body.substr(pos, r.body.find('"', pos) - pos);
}

const std::string kBusyBody =
    R"({"error":{"code":"busy","message":"The bridge is busy; try again shortly"}})";

// What a refused or evicted peer must receive before its connection closes:
// the bridge's busy reply, so that a panel can tell "try again" from a crash.
void expect_told_busy(testsupport::RawConnection& c) {
    auto reply = c.read_reply();
    ASSERT_TRUE(reply) << "closed without a reply";
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, kBusyBody);
    EXPECT_EQ(reply->header("content-type"), "application/json");
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
}

}  // namespace

TEST_F(BridgeHttp, GuardDecidesBeforeAnyRoute) {
    struct Case {
        std::string name, method, target, headers;
        int status;
        std::string code;  // empty: the route answered
    };
    const std::string bridge1 = "X-Orvane-Bridge: 1\r\n";
    std::vector<Case> cases = {
        {"preflight", "OPTIONS", "/v1/status", kGood, 403, "preflight_rejected"},
        {"preflight to no route", "OPTIONS", "/nowhere", kGood, 403, "preflight_rejected"},
        {"preflight without host", "OPTIONS", "/v1/status", bridge1, 403, "preflight_rejected"},
        {"host with port", "GET", "/v1/status", "Host: 127.0.0.1:47630\r\n" + bridge1, 200, ""},
        {"localhost", "GET", "/v1/status", "Host: localhost\r\n" + bridge1, 200, ""},
        {"localhost other port", "GET", "/v1/status", "Host: localhost:9999\r\n" + bridge1, 200,
         ""},
        {"localhost bare colon", "GET", "/v1/status", "Host: localhost:\r\n" + bridge1, 200, ""},
        {"ipv6 loopback", "GET", "/v1/status", "Host: [::1]:47630\r\n" + bridge1, 403, "bad_host"},
        {"upper case", "GET", "/v1/status", "Host: LOCALHOST\r\n" + bridge1, 403, "bad_host"},
        {"capitalised", "GET", "/v1/status", "Host: Localhost:47630\r\n" + bridge1, 403,
         "bad_host"},
        {"other loopback", "GET", "/v1/status", "Host: 127.0.0.2\r\n" + bridge1, 403, "bad_host"},
        {"letter appended", "GET", "/v1/status", "Host: 127.0.0.1a\r\n" + bridge1, 403, "bad_host"},
        {"two colons", "GET", "/v1/status", "Host: localhost:47630:1\r\n" + bridge1, 403,
         "bad_host"},
        {"empty host", "GET", "/v1/status", "Host:\r\n" + bridge1, 403, "bad_host"},
        {"no host", "GET", "/v1/status", bridge1, 403, "bad_host"},
        {"rebinding name", "GET", "/v1/status", "Host: evil.example:47630\r\n" + bridge1, 403,
         "bad_host"},
        {"non-ascii host", "GET", "/v1/status", "Host: localhost\xc3\xa9\r\n" + bridge1, 403,
         "bad_host"},
        {"first host decides", "GET", "/v1/status",
         "Host: evil.example\r\nHost: localhost\r\n" + bridge1, 403, "bad_host"},
        {"first host passes", "GET", "/v1/status",
         "Host: localhost\r\nHost: evil.example\r\n" + bridge1, 200, ""},
        {"header name lower case", "GET", "/v1/status", "Host: localhost\r\nx-orvane-bridge: 1\r\n",
         200, ""},
        {"header name upper case", "GET", "/v1/status", "Host: localhost\r\nX-ORVANE-BRIDGE: 1\r\n",
         200, ""},
        {"value 01", "GET", "/v1/status", "Host: localhost\r\nX-Orvane-Bridge: 01\r\n", 403,
         "missing_bridge_header"},
        {"value true", "GET", "/v1/status", "Host: localhost\r\nX-Orvane-Bridge: true\r\n", 403,
         "missing_bridge_header"},
        {"value 2", "GET", "/v1/status", "Host: localhost\r\nX-Orvane-Bridge: 2\r\n", 403,
         "missing_bridge_header"},
        {"control character", "GET", "/v1/status", "Host: localhost\r\nX-Orvane-Bridge: 1\x01\r\n",
         403, "missing_bridge_header"},
        {"control character alone", "GET", "/v1/status",
         "Host: localhost\r\nX-Orvane-Bridge: \x7f\r\n", 403, "missing_bridge_header"},
        {"absent", "GET", "/v1/status", "Host: localhost\r\n", 403, "missing_bridge_header"},
        {"empty first value", "GET", "/v1/status",
         "Host: localhost\r\nX-Orvane-Bridge:\r\nX-Orvane-Bridge: 1\r\n", 403,
         "missing_bridge_header"},
        {"first value decides", "GET", "/v1/status",
         "Host: localhost\r\nX-Orvane-Bridge: 1\r\nX-Orvane-Bridge: 2\r\n", 200, ""},
        {"folded value", "GET", "/v1/status", "Host: localhost\r\nX-Orvane-Bridge: 1\r\n 2\r\n",
         403, "missing_bridge_header"},
        {"no header before 404", "GET", "/nowhere", "Host: localhost\r\n", 403,
         "missing_bridge_header"},
        {"unknown method refused too", "FROB", "/nowhere", "Host: localhost\r\n", 403,
         "missing_bridge_header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = calls_.total();
        auto replies = send(request(c.method, c.target, c.headers));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, c.status);
        if (c.code.empty()) {
            EXPECT_EQ(calls_.total(), before + 1);
        } else {
            EXPECT_EQ(error_code_of(replies[0]), c.code);
            EXPECT_EQ(replies[0].header("content-type"), "application/json");
            EXPECT_EQ(calls_.total(), before) << "no handler runs for a refused request";
            EXPECT_FALSE(replies[0].header("access-control-allow-origin"));
        }
    }
}

TEST_F(BridgeHttp, ErrorBodyIsCompactWithCodeFirst) {
    auto replies = send(request("GET", "/v1/status", "Host: 127.0.0.2\r\nX-Orvane-Bridge: 1\r\n"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body,
              R"({"error":{"code":"bad_host","message":"Host must be 127.0.0.1 or localhost"}})");
}

TEST_F(BridgeHttp, RoutesMethodsAndHead) {
    struct Case {
        std::string name, method, target;
        int status;
        std::string allow;  // expected Allow header, or empty
        std::string body;   // expected body
    };
    std::vector<Case> cases = {
        {"status", "GET", "/v1/status", 200, "", R"({"route":"status"})"},
        {"status with query", "GET", "/v1/status?x=1", 200, "", R"({"route":"status"})"},
        {"plugins", "GET", "/v1/plugins", 200, "", R"({"route":"plugins"})"},
        {"no route", "GET", "/v1/nothing", 404, "", ""},
        {"trailing slash", "GET", "/v1/status/", 404, "", ""},
        {"encoded path is no route", "GET", "/v1/st%61tus", 404, "", ""},
        {"hub prefix alone", "GET", "/v1/hub/", 404, "", ""},
        {"get on a post route", "GET", "/v1/send-version", 405, "POST", ""},
        {"post on a get route", "POST", "/v1/status", 405, "GET,HEAD", ""},
        {"unknown method", "FROB", "/v1/plugins", 405, "GET,HEAD", ""},
        {"lower-case method", "get", "/v1/status", 405, "GET,HEAD", ""},
        {"delete on stills", "DELETE", "/v1/send-stills", 405, "POST", ""},
        {"proxy takes any method", "FROB", "/v1/hub/me", 200, "", R"({"route":"proxy"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto replies = send(request(c.method, c.target, kGood));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, c.status);
        EXPECT_EQ(replies[0].header("allow").value_or(""), c.allow);
        EXPECT_EQ(replies[0].body, c.body);
    }

    // HEAD: GET routes answer with the GET handler's headers and no body;
    // error replies keep their status and headers and lose only the body.
    struct HeadCase {
        std::string target, headers;
        int status;
        std::size_t length;
    };
    std::vector<HeadCase> heads = {
        {"/v1/status", kGood, 200, std::string(R"({"route":"status"})").size()},
        {"/nowhere", "Host: localhost\r\n", 403,
         std::string(
             R"({"error":{"code":"missing_bridge_header","message":"X-Orvane-Bridge: 1 is required"}})")
             .size()},
        {"/v1/send-version", kGood, 405, 0},
        {"/nowhere", kGood, 404, 0},
    };
    for (const auto& h : heads) {
        SCOPED_TRACE("HEAD " + h.target);
        auto raw = testsupport::exchange(port(), request("HEAD", h.target, h.headers), 1, true);
        auto replies = parse_responses(raw, true);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, h.status);
        EXPECT_EQ(replies[0].header("content-length"), std::to_string(h.length));
        EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << "no body bytes after the header";
    }
}

TEST_F(BridgeHttp, ProxySeesDecodedPathQueryAndBody) {
    auto replies =
        send(request("PATCH", "/v1/hub/notes/a%2Fb%20c?x=1&y=",
                     kGood + "Content-Type: text/plain\r\nContent-Length: 5\r\n", "hello"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    std::lock_guard lock(calls_.m);
    EXPECT_EQ(calls_.proxied.method, "PATCH");
    EXPECT_EQ(calls_.proxied.path, "notes/a/b c");
    EXPECT_EQ(calls_.proxied.query, "x=1&y=");
    EXPECT_EQ(calls_.proxied.body, "hello");
    EXPECT_EQ(bridge::first_header(calls_.proxied.headers, "content-type"), "text/plain");
}

TEST_F(BridgeHttp, ProxyQueryAbsentOrEmpty) {
    send(request("GET", "/v1/hub/me", kGood));
    {
        std::lock_guard lock(calls_.m);
        EXPECT_FALSE(calls_.proxied.query);
    }
    send(request("GET", "/v1/hub/me?", kGood));
    std::lock_guard lock(calls_.m);
    EXPECT_EQ(calls_.proxied.query, "");
}

TEST_F(BridgeHttp, ProxyPathThatIsNotUtf8IsAClientError) {
    auto replies = send(request("GET", "/v1/hub/%FF", kGood));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 400);
    EXPECT_EQ(calls_.proxy, 0);
}

TEST_F(BridgeHttp, BodyLimitHoldsForEveryFraming) {
    const std::size_t limit = bridge::kBodyLimit;
    auto chunked = [](std::size_t size) {
        std::string out;
        std::string chunk(64 * 1024, 'x');
        for (std::size_t sent = 0; sent < size;) {
            auto n = std::min(chunk.size(), size - sent);
            char hex[32];
            std::snprintf(hex, sizeof hex, "%zx\r\n", n);
            out += hex;
            out.append(chunk, 0, n);
            out += "\r\n";
            sent += n;
        }
        return out + "0\r\n\r\n";
    };
    struct Case {
        std::string name, headers, body;
        int status;
        std::size_t received;  // body size the handler saw
    };
    std::vector<Case> cases = {
        {"length at the limit", "Content-Length: " + std::to_string(limit) + "\r\n",
         std::string(limit, 'x'), 200, limit},
        {"length over the limit", "Content-Length: " + std::to_string(limit + 1) + "\r\n",
         std::string(limit + 1, 'x'), 413, 0},
        {"chunked at the limit", "Transfer-Encoding: chunked\r\n", chunked(limit), 200, limit},
        {"chunked over the limit", "Transfer-Encoding: chunked\r\n", chunked(limit + 1), 413, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = calls_.version;
        auto replies = send(request("POST", "/v1/send-version", kGood + c.headers, c.body));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(calls_.version, before + 1);
            std::lock_guard lock(calls_.m);
            EXPECT_EQ(calls_.body.size(), c.received);
        } else {
            EXPECT_EQ(calls_.version, before);
            EXPECT_EQ(replies[0].header("connection"), "close");
        }
    }
}

TEST_F(BridgeHttp, OverLongDeclaredBodyIsRefusedBeforeItIsSent) {
    testsupport::RawConnection c(port());
    ASSERT_TRUE(c.ok());
    c.send(request("POST", "/v1/send-stills", kGood + "Content-Length: 3000000\r\n"));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(calls_.stills, 0);
}

TEST_F(BridgeHttp, RefusedBodyNeverBecomesTheNextRequest) {
    // The body is a whole request of its own; after the refusal the
    // connection closes, so it is never answered.
    std::string inner = request("GET", "/v1/plugins", kGood);
    auto raw = request("POST", "/v1/send-version",
                       "Host: evil.example\r\nX-Orvane-Bridge: 1\r\nContent-Length: " +
                           std::to_string(inner.size()) + "\r\n",
                       inner);
    auto replies = send(raw, false, 2);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 403);
    EXPECT_EQ(replies[0].header("connection"), "close");
    EXPECT_EQ(calls_.plugins, 0);

    // Likewise when a route that takes no body answers without reading it.
    raw = request("GET", "/v1/status",
                  kGood + "Content-Length: " + std::to_string(inner.size()) + "\r\n", inner);
    replies = send(raw, false, 2);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(calls_.plugins, 0);
}

TEST_F(BridgeHttp, PipelinedRequestsAfterABodilessRefusal) {
    auto raw = request("GET", "/v1/status", "Host: localhost\r\n") +
               request("GET", "/v1/plugins", kGood) + request("OPTIONS", "/v1/plugins", kGood) +
               request("GET", "/v1/status", kGood);
    auto replies = send(raw, false, 4);
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].status, 403);
    EXPECT_EQ(replies[1].body, R"({"route":"plugins"})");
    EXPECT_EQ(error_code_of(replies[2]), "preflight_rejected");
    EXPECT_EQ(replies[3].body, R"({"route":"status"})");
}

TEST_F(BridgeHttp, BodyWithoutLengthIsNoBody) {
    // Without Content-Length or chunking a request has no body: the handler
    // sees an empty one and the stray bytes are a malformed next request.
    auto raw = request("POST", "/v1/send-version", kGood, "{\"title\":\"x\"}");
    auto replies = send(raw);
    ASSERT_GE(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    std::lock_guard lock(calls_.m);
    EXPECT_EQ(calls_.body, "");
    if (replies.size() > 1) {
        EXPECT_EQ(replies[1].status, 400);
    }
}

TEST_F(BridgeHttp, MalformedFramingIsAClientError) {
    auto replies = send(request("POST", "/v1/send-version",
                                kGood + "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 400);
    EXPECT_EQ(calls_.version, 0);
}

TEST_F(BridgeHttp, KeepAliveServesRequestsInTurn) {
    testsupport::RawConnection c(port());
    ASSERT_TRUE(c.ok());
    for (int i = 0; i < 3; ++i) {
        c.send(request("POST", "/v1/send-stills", kGood + "Content-Length: 2\r\n", "[]"));
        auto reply = c.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    EXPECT_EQ(calls_.stills, 3);
}

TEST_F(BridgeHttp, CurlSeesTheGuardAndRoutes) {
    // A name that resolves to the loopback address is still not a loopback Host.
    auto out = curl({"-H", "X-Orvane-Bridge: 1", "--resolve",
                     "rebind.example:" + std::to_string(port()) + ":127.0.0.1",
                     "http://rebind.example:" + std::to_string(port()) + "/v1/status"});
    EXPECT_NE(out.out.find("HTTP/1.1 403"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("\"bad_host\""), std::string::npos);

    out = curl({"-H", "X-Orvane-Bridge: 1", url("/v1/plugins")});
    EXPECT_NE(out.out.find("HTTP/1.1 200"), std::string::npos) << out.out;

    out = curl({"-H", "X-Orvane-Bridge: 1", "-X", "OPTIONS", url("/v1/plugins")});
    EXPECT_NE(out.out.find("\"preflight_rejected\""), std::string::npos) << out.out;

    out = curl({"-H", "x-orvane-bridge: 1", "-H", "Host: localhost", url("/v1/status")});
    EXPECT_NE(out.out.find("HTTP/1.1 200"), std::string::npos) << out.out;

    // curl asks to continue before a large body; the bridge says yes.
    std::string big(1536 * 1024, 'a');
    auto dir = std::filesystem::temp_directory_path() /
               ("bridge-body-" + std::to_string(::getpid()) + "-" + std::to_string(port()));
    {
        std::ofstream f(dir, std::ios::binary);
        f << big;
    }
    out = curl(
        {"-H", "X-Orvane-Bridge: 1", "--data-binary", "@" + dir.string(), url("/v1/send-version")});
    std::filesystem::remove(dir);
    EXPECT_NE(out.out.find("HTTP/1.1 200"), std::string::npos) << out.out;
    std::lock_guard lock(calls_.m);
    EXPECT_EQ(calls_.body.size(), big.size());
}

TEST_F(BridgeHttp, ConnectionsAreServedAtTheSameTime) {
    // A half-sent request occupies one connection; another is answered meanwhile.
    testsupport::RawConnection slow(port());
    slow.send("GET /v1/status HTTP/1.1\r\nHost: localhost\r\n");
    auto replies = send(request("GET", "/v1/plugins", kGood));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    slow.send("X-Orvane-Bridge: 1\r\n\r\n");
    auto reply = slow.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST_F(BridgeHttp, AbsoluteFormTargetsAreRoutedByTheirPath) {
    const std::string p = std::to_string(port());
    struct Case {
        std::string what, target, headers;
        int status;
        std::string body;  // expected body, or the error code of a refusal
    };
    std::vector<Case> cases = {
        {"loopback address", "http://127.0.0.1:" + p + "/v1/plugins", kGood, 200,
         R"({"route":"plugins"})"},
        {"localhost with a query", "http://localhost/v1/status?x=1", kGood, 200,
         R"({"route":"status"})"},
        {"scheme in capitals", "HTTP://127.0.0.1/v1/plugins", kGood, 200, R"({"route":"plugins"})"},
        {"foreign authority", "http://evil.example:" + p + "/v1/plugins", kGood, 403, "bad_host"},
        {"authority with user", "http://u@127.0.0.1/v1/plugins", kGood, 403, "bad_host"},
        {"foreign Host beside a loopback authority", "http://127.0.0.1/v1/plugins",
         "Host: evil.example\r\nX-Orvane-Bridge: 1\r\n", 403, "bad_host"},
        {"no bridge header", "http://127.0.0.1/v1/plugins", "Host: localhost\r\n", 403,
         "missing_bridge_header"},
        {"no path is the root", "http://127.0.0.1:" + p, kGood, 404, ""},
        {"other scheme", "https://127.0.0.1/v1/plugins", kGood, 404, ""},
        {"wrong method", "http://127.0.0.1/v1/send-version", kGood, 405, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto replies = send(request("GET", c.target, c.headers));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, c.status);
        if (c.status == 403)
            EXPECT_EQ(error_code_of(replies[0]), c.body);
        else
            EXPECT_EQ(replies[0].body, c.body);
    }

    auto replies = send(request("GET", "http://127.0.0.1/v1/hub/notes%2F1?a=b", kGood));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    std::lock_guard lock(calls_.m);
    EXPECT_EQ(calls_.proxied.path, "notes/1");
    EXPECT_EQ(calls_.proxied.query, "a=b");
}

TEST_F(BridgeHttp, ARouteThatThrowsCostsOnlyItsOwnRequest) {
    // The status route runs on a worker thread, the plugin list on the
    // connection's own; neither may take the process down.
    struct Case {
        std::string what, target;
        std::function<bridge::Reply()> hook;
    };
    auto boom = []() -> bridge::Reply { throw std::runtime_error("boom"); };
    auto no_memory = []() -> bridge::Reply { throw std::bad_alloc(); };
    auto not_an_exception = []() -> bridge::Reply { throw 42; };
    std::vector<Case> cases = {
        {"an exception on a worker", "/v1/status", boom},
        {"out of memory on a worker", "/v1/status", no_memory},
        {"not an exception on a worker", "/v1/status", not_an_exception},
        {"an exception on the connection", "/v1/plugins", boom},
        {"not an exception on the connection", "/v1/plugins", not_an_exception},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        on_status([hook = c.hook](const bridge::Call&) { return hook(); });
        on_plugins(c.hook);
        auto replies = send(request("GET", c.target, kGood));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 500);
        EXPECT_EQ(replies[0].header("connection"), "close");
        on_status(nullptr);
        on_plugins(nullptr);
        for (const char* target : {"/v1/status", "/v1/plugins"}) {
            replies = send(request("GET", target, kGood));
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].status, 200);
        }
    }
}

std::string repeat(std::size_t n, const std::string& line) {
    std::string out;
    out.reserve(n * line.size());
    for (std::size_t i = 0; i < n; ++i) out += line;
    return out;
}

// What a peer whose header is too large receives before its connection
// closes: the HTTP layer's own 431 with its reason, as for any request the
// layer cannot take, so a panel's developer sees why.
void expect_header_too_large(const testsupport::RawResponse& reply, bool head = false) {
    EXPECT_EQ(reply.status, 431);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("connection"), "close");
    if (!head) {
        EXPECT_EQ(reply.body, "request header is too large");
    }
}

// Each field a request's header holds is kept parsed until its reply, so a
// header of many empty fields cost twenty times its bytes (every such peer
// 1.3 MB for the body's half minute). Before, the bridge counted only the
// bytes: all of the headers below but the last were taken in.
TEST_F(BridgeHttp, AHeaderIsBoundInFieldsAsWellAsBytes) {
    const std::string body = R"({"project_id":1,"title":"t","path":"/tmp/cut.mov"})";
    const auto post = [&](const std::string& extra) {
        return request("POST", "/v1/send-version",
                       kGood + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n",
                       body);
    };
    // A browser's own fields, with a panel's two: about 30 lines.
    const std::string browser =
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/128.0\r\n"
        "Accept: */*\r\nAccept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate\r\n"
        "Content-Type: application/json\r\nOrigin: http://localhost:3000\r\n"
        "Referer: http://localhost:3000/\r\nSec-Fetch-Dest: empty\r\nSec-Fetch-Mode: cors\r\n"
        "Sec-Fetch-Site: same-site\r\nConnection: keep-alive\r\nPriority: u=0\r\n"
        "DNT: 1\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n" +
        repeat(13, "X-Trace: 1\r\n");
    // kGood and Content-Length are two of the fields.
    const auto filler = [](std::size_t n) { return repeat(n, "X-Filler: 1\r\n"); };
    struct Case {
        std::string what, bytes;
        bool head;
        int status;
    };
    const std::vector<Case> cases = {
        {"a browser's header", post(browser), false, 200},
        {"as many fields as a header may have", post(filler(bridge::kHeaderFieldLimit - 3)), false,
         200},
        {"one field more", post(filler(bridge::kHeaderFieldLimit - 2)), false, 431},
        {"the same on HEAD",
         request("HEAD", "/v1/status", kGood + filler(bridge::kHeaderFieldLimit)), true, 431},
        {"folded lines count as lines",
         post("X-Folded: a\r\n" + repeat(bridge::kHeaderFieldLimit, " b\r\n")), false, 431},
        {"64 KiB of empty fields",
         request(
             "POST", "/v1/send-version",
             kGood + "Content-Length: 10\r\n" + repeat((bridge::kHeaderLimit - 100) / 4, "a:\r\n")),
         false, 431},
        {"a header over 64 KiB",
         post("X-Filler: " + std::string(bridge::kHeaderLimit, 'a') + "\r\n"), false, 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto replies = send(c.bytes, c.head);
        ASSERT_EQ(replies.size(), 1u);
        if (c.status == 200) {
            EXPECT_EQ(replies[0].status, 200) << replies[0].body;
            continue;
        }
        expect_header_too_large(replies[0], c.head);
    }
    EXPECT_EQ(calls_.version, 2);
}

// Peers that send headers of many empty fields and never their bodies: each
// is told so at once and holds nothing, and a panel beside them is served.
TEST_F(BridgeHttp, PeersWithHeadersOfManyFieldsAreToldAndAPanelIsServed) {
    stop();
    bridge::Options options;
    options.body_timeout = 120s;  // only the bound on fields may answer them here
    start(options);
    const auto fat = request(
        "POST", "/v1/send-version",
        kGood + "Content-Length: 10\r\n" + repeat((bridge::kHeaderLimit - 600) / 4, "a:\r\n"));
    std::vector<std::unique_ptr<testsupport::RawConnection>> hostile;
    for (int i = 0; i < 64; ++i) {
        hostile.push_back(std::make_unique<testsupport::RawConnection>(port()));
        hostile.back()->send(fat);
    }
    testsupport::RawConnection panel(port());
    const std::string small = R"({"project_id":1,"title":"t","path":"/tmp/cut.mov"})";
    for (const auto& bytes :
         {request("GET", "/v1/plugins", kGood), request("GET", "/v1/status", kGood),
          request("POST", "/v1/send-version",
                  kGood + "Content-Length: " + std::to_string(small.size()) + "\r\n", small)}) {
        panel.send(bytes);
        auto reply = panel.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    for (auto& c : hostile) {
        auto reply = c->read_reply();
        ASSERT_TRUE(reply) << "closed without a reply";
        expect_header_too_large(*reply);
        EXPECT_TRUE(c->closed_by_peer());
    }
    EXPECT_EQ(calls_.version, 1);
    EXPECT_EQ(listener_->body_bytes(), 0u);
}

// A busy reply closes its connection, whoever answers it: the HTTP layer
// (a full share) or a route (a file look-up no thread could begin). Before,
// a route's busy reply kept the connection open.
TEST_F(BridgeHttp, EveryBusyReplyClosesItsConnection) {
    on_version([](std::string_view, const bridge::Call&) { return bridge::busy(); });
    on_proxy([](const bridge::ProxyRequest&, const bridge::Call&) { return bridge::busy(); });
    const std::string small = R"({"project_id":1,"title":"t","path":"/tmp/cut.mov"})";
    for (const auto& bytes :
         {request("POST", "/v1/send-version",
                  kGood + "Content-Length: " + std::to_string(small.size()) + "\r\n", small),
          request("GET", "/v1/hub/me", kGood)}) {
        testsupport::RawConnection c(port());
        c.send(bytes);
        expect_told_busy(c);
        // A panel is served beside it, on its kept connection.
        testsupport::RawConnection panel(port());
        for (int i = 0; i < 2; ++i) {
            panel.send(request("GET", "/v1/plugins", kGood));
            auto reply = panel.read_reply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(reply->header("connection"), std::nullopt);
        }
    }
}

const std::string kHalfSent = "GET /v1/status HTTP/1.1\r\nHost: localhost\r\n";

TEST_F(BridgeHttp, HalfSentRequestsCannotShutOthersOut) {
    stop();
    bridge::Options options;
    options.max_connections = 8;
    options.header_timeout = 120s;  // only eviction may close them here
    start(options);
    // Five times as many half-sent requests as the bridge holds.
    std::vector<std::unique_ptr<testsupport::RawConnection>> half;
    for (int i = 0; i < 40; ++i) {
        half.push_back(std::make_unique<testsupport::RawConnection>(port()));
        ASSERT_TRUE(half.back()->ok());
        half.back()->send(kHalfSent);
    }
    auto replies = send(request("GET", "/v1/plugins", kGood));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_TRUE(half.front()->closed_by_peer()) << "the oldest made room";
    // Those that made room close once told.
    EXPECT_TRUE(testsupport::eventually([&] { return listener_->connections() <= 8; }, 60s));

    // The newest is still held, and answered once it is whole.
    half.back()->send("X-Orvane-Bridge: 1\r\n\r\n");
    auto reply = half.back()->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST_F(BridgeHttp, TheConnectionWaitingLongestMakesRoom) {
    stop();
    bridge::Options options;
    options.max_connections = 3;
    options.header_timeout = 120s;  // only eviction may close them here
    start(options);
    testsupport::RawConnection a(port()), b(port()), c(port());
    ASSERT_TRUE(plugins_served(a));
    ASSERT_TRUE(plugins_served(b));
    ASSERT_TRUE(plugins_served(c));
    ASSERT_TRUE(plugins_served(a));  // b has now waited longest
    testsupport::RawConnection d(port());
    EXPECT_TRUE(b.closed_by_peer());
    EXPECT_TRUE(plugins_served(a));
    EXPECT_TRUE(plugins_served(c));
    EXPECT_TRUE(plugins_served(d));
}

// Blocks a status route until its peer leaves (its Call is stopped) or the
// test lets it go; counts the routes that were stopped.
struct Gate {
    std::mutex m;
    std::condition_variable_any cv;
    bool open = false;
    std::atomic<int> stopped{0};
    bridge::Reply wait(const bridge::Call& call) {
        std::unique_lock lock(m);
        if (!cv.wait(lock, call.stop, [this] { return open; })) ++stopped;
        return ok_json(R"({"route":"status"})");
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

// The hub's long poll waits its whole route time and more. Before, such
// waits shared one bound with every route that calls the hub, so as many of
// them as the bound made send-version, the proxy and status answer busy; the
// test asserted that lock-out. Now they have a share of their own.
TEST_F(BridgeHttp, LongPollsCannotTakeThePanelsRoutes) {
    stop();
    bridge::Options options;
    options.max_hub_work = 16;  // two long polls at once, fourteen other routes
    start(options);
    Gate gate;
    on_proxy([&gate](const bridge::ProxyRequest& r, const bridge::Call& call) {
        if (r.query && r.query->find("wait=") != std::string::npos) return gate.wait(call);
        return ok_json(R"({"route":"proxy"})");
    });
    const auto poll = request("GET", "/v1/hub/relay/outbox?wait=25", kGood);
    std::vector<std::unique_ptr<testsupport::RawConnection>> polls;
    for (int i = 0; i < 2; ++i) {
        polls.push_back(std::make_unique<testsupport::RawConnection>(port()));
        polls.back()->send(poll);
    }
    ASSERT_TRUE(testsupport::eventually([&] { return calls_.proxy == 2; }, 60s));
    // As many more as the whole bound: each is told busy, before any hub call.
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        testsupport::RawConnection c(port());
        c.send(poll);
        expect_told_busy(c);
    }
    EXPECT_EQ(calls_.proxy, 2);
    // Every panel route is served beside them.
    const std::string small = R"({"project_id":1,"title":"t","path":"/tmp/cut.mov"})";
    const auto sized = kGood + "Content-Length: " + std::to_string(small.size()) + "\r\n";
    for (const auto& [what, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"status", request("GET", "/v1/status", kGood)},
             {"plugins", request("GET", "/v1/plugins", kGood)},
             {"proxy", request("GET", "/v1/hub/me", kGood)},
             {"send-version", request("POST", "/v1/send-version", sized, small)},
             {"send-stills", request("POST", "/v1/send-stills", sized, small)},
         }) {
        SCOPED_TRACE(what);
        auto replies = send(bytes);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 200);
        EXPECT_EQ(replies[0].body.find("busy"), std::string::npos);
    }
    EXPECT_EQ(calls_.local, 0);
    gate.release();
    for (auto& c : polls) {
        auto reply = c->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
}

// When the panels' share is full (a hub that does not answer), what waits on
// the hub is told busy at once, but a status request is answered from what
// is known without the hub: the status route never answers an error.
TEST_F(BridgeHttp, HubWorkOverItsShareIsToldBusyButStatusIsAnswered) {
    stop();
    bridge::Options options;
    options.max_hub_work = 3;  // two routes, one long poll
    start(options);
    Gate gate;
    on_version([&gate](std::string_view, const bridge::Call& call) { return gate.wait(call); });
    const auto post = request("POST", "/v1/send-version", kGood + "Content-Length: 2\r\n", "{}");
    std::vector<std::unique_ptr<testsupport::RawConnection>> conns;
    for (int i = 0; i < 2; ++i) {
        conns.push_back(std::make_unique<testsupport::RawConnection>(port()));
        conns.back()->send(post);
    }
    ASSERT_TRUE(testsupport::eventually([&] { return calls_.version == 2; }, 60s));
    for (const auto& bytes : {post, request("GET", "/v1/hub/me", kGood)}) {
        testsupport::RawConnection c(port());
        c.send(bytes);
        expect_told_busy(c);
    }
    // Status is answered at once, whole, and the connection stays.
    testsupport::RawConnection panel(port());
    for (int i = 0; i < 2; ++i) {
        panel.send(request("GET", "/v1/status", kGood));
        auto reply = panel.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, R"({"route":"status","local":true})");
        EXPECT_EQ(reply->header("content-type"), "application/json");
    }
    EXPECT_EQ(calls_.status, 0);
    EXPECT_EQ(calls_.local, 2);
    EXPECT_EQ(calls_.proxy, 0);
    gate.release();
    for (auto& c : conns) {
        auto reply = c->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
}

TEST_F(BridgeHttp, APeerThatLeavesStopsItsRoute) {
    stop();
    bridge::Options options;
    options.max_workers = 1;
    start(options);
    Gate gate;
    on_status([&gate](const bridge::Call& call) { return gate.wait(call); });
    // One route running, three waiting for the one worker; the three leave,
    // then the one.
    testsupport::RawConnection running(port());
    running.send(request("GET", "/v1/status", kGood));
    ASSERT_TRUE(testsupport::eventually([&] { return calls_.status == 1; }, 60s));
    {
        std::vector<std::unique_ptr<testsupport::RawConnection>> waiting;
        for (int i = 0; i < 3; ++i) {
            waiting.push_back(std::make_unique<testsupport::RawConnection>(port()));
            waiting.back()->send(request("GET", "/v1/status", kGood));
        }
        ASSERT_TRUE(testsupport::eventually([&] { return listener_->connections() == 4; }, 60s));
    }
    running.close();
    // The running route is stopped, and the routes of those who left run
    // stopped from their start, so none of them waits: all four are done
    // and the worker is free.
    ASSERT_TRUE(testsupport::eventually([&] { return gate.stopped == 4; }, 60s));
    EXPECT_TRUE(testsupport::eventually([&] { return listener_->connections() == 0; }, 60s));
    on_status(nullptr);
    auto replies = send(request("GET", "/v1/status", kGood));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(calls_.status, 5);
}

// A peer that sent its request and closed its sending side may still read,
// as HTTP allows: a route that answers without waiting is answered to it,
// one that gives up its wait on the hub for it is not.
TEST_F(BridgeHttp, AHalfClosedPeerGetsWhatItsRouteAnswers) {
    std::atomic<bool> waits{false};
    Gate gate;
    on_status([&](const bridge::Call& call) {
        if (!waits) return ok_json(R"({"route":"status"})");
        auto r = gate.wait(call);
        r.abandoned = call.stop.stop_requested();
        return r;
    });
    for (const auto& [what, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"status", request("GET", "/v1/status", kGood)},
             {"proxy", request("GET", "/v1/hub/me", kGood)},
             {"send-version",
              request("POST", "/v1/send-version", kGood + "Content-Length: 2\r\n", "{}")},
             {"send-stills, chunked",
              request("POST", "/v1/send-stills", kGood + "Transfer-Encoding: chunked\r\n",
                      "2\r\n{}\r\n0\r\n\r\n")},
         }) {
        SCOPED_TRACE(what);
        auto replies = parse_responses(testsupport::raw_exchange(port(), bytes));
        ASSERT_EQ(replies.size(), 1u) << "no reply";
        EXPECT_EQ(replies[0].status, 200);
    }
    EXPECT_EQ(calls_.total(), 4);
    // Abandoned: nothing is sent, and the connection closes.
    waits = true;
    auto raw = testsupport::raw_exchange(port(), request("GET", "/v1/status", kGood));
    EXPECT_EQ(raw, "");
    EXPECT_EQ(gate.stopped, 1);
}

TEST_F(BridgeHttp, ARouteWaitingForAWorkerIsAnsweredInItsTime) {
    stop();
    bridge::Options options;
    options.max_workers = 1;
    options.route_timeout = 500ms;
    start(options);
    Gate gate;
    on_version([&gate](std::string_view, const bridge::Call& call) { return gate.wait(call); });
    testsupport::RawConnection running(port());
    running.send(request("POST", "/v1/send-version", kGood + "Content-Length: 2\r\n", "{}"));
    ASSERT_TRUE(testsupport::eventually([&] { return calls_.version == 1; }, 60s));
    // The one worker stays taken; these two wait for it past their time.
    testsupport::RawConnection status(port()), proxy(port());
    status.send(request("GET", "/v1/status", kGood));
    proxy.send(request("GET", "/v1/hub/me", kGood));
    // The late status is the one from what is known without the hub.
    auto reply = status.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"route":"status","local":true})");
    EXPECT_EQ(calls_.status, 0);
    expect_told_busy(proxy);
    EXPECT_EQ(calls_.proxy, 0);
    gate.release();
    reply = running.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// A status whose route is still busy when its time is up (its hub call,
// or what it waits for behind other routes) is answered then from what is
// known locally, and the route's late reply is dropped. Before, it waited
// for the route however long that took.
TEST_F(BridgeHttp, AStatusIsAnsweredAtItsDeadlineWhateverItsRouteWaitsFor) {
    stop();
    bridge::Options options;
    options.route_timeout = 500ms;
    start(options);
    // The route overruns its time and heeds no stop. Shared, so that a route
    // still running when the test ends waits on something that exists.
    struct Held {
        std::mutex m;
        std::condition_variable cv;
        bool released = false;
        std::atomic<int> begun{0}, ended{0};
        void release() {
            {
                std::lock_guard lock(m);
                released = true;
            }
            cv.notify_all();
        }
    };
    auto held = std::make_shared<Held>();
    on_status([held](const bridge::Call&) {
        ++held->begun;
        {
            std::unique_lock lock(held->m);
            held->cv.wait(lock, [&] { return held->released; });
        }
        ++held->ended;
        return ok_json(R"({"route":"status","late":true})");
    });
    struct Release {
        std::shared_ptr<Held> h;
        ~Release() { h->release(); }
    } release{held};
    testsupport::RawConnection panel(port());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        panel.send(request("GET", "/v1/status", kGood));
        auto reply = panel.read_reply(30s);
        ASSERT_TRUE(reply) << "not answered while its route waits";
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, R"({"route":"status","local":true})");
    }
    ASSERT_GE(held->begun, 1);
    EXPECT_EQ(calls_.local, 2);
    // The late replies go nowhere: the next request gets its own.
    held->release();
    ASSERT_TRUE(testsupport::eventually([&] { return held->ended == held->begun; }, 60s));
    panel.send(request("GET", "/v1/plugins", kGood));
    auto reply = panel.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"route":"plugins"})");
}

// After a burst of routes, a panel asking once a second keeps one route
// thread busy, and the others end after their 30 s without work. Before,
// each wake-up went to any idle thread and began its 30 s again, so the
// threads (and the hub connections they keep) stayed while the panel polled.
TEST_F(BridgeHttp, RouteThreadsABurstStartedEndWhileAPanelPolls) {
    Gate gate;
    std::atomic<bool> hold{true};
    on_status([&](const bridge::Call& call) {
        if (hold) return gate.wait(call);
        return ok_json(R"({"route":"status"})");
    });
    std::vector<std::unique_ptr<testsupport::RawConnection>> burst;
    for (int i = 0; i < 12; ++i) {
        burst.push_back(std::make_unique<testsupport::RawConnection>(port()));
        burst.back()->send(request("GET", "/v1/status", kGood));
    }
    ASSERT_TRUE(testsupport::eventually([&] { return calls_.status == 12; }, 60s));
    EXPECT_GE(listener_->route_threads(), 12u);
    hold = false;
    gate.release();
    for (auto& c : burst) EXPECT_TRUE(c->read_reply());
    burst.clear();
    // The panel asks every 300 ms (the pace shapes the peer; the wait for the
    // threads to end is on a condition, up to 90 s).
    testsupport::RawConnection panel(port());
    bool ended = testsupport::eventually(
        [&] {
            panel.send(request("GET", "/v1/status", kGood));
            auto reply = panel.read_reply();
            EXPECT_TRUE(reply);
            std::this_thread::sleep_for(300ms);
            return listener_->route_threads() <= 2;
        },
        90s);
    EXPECT_TRUE(ended) << listener_->route_threads() << " route threads left";
}

TEST_F(BridgeHttp, DeclaredBodiesCostNothingUntilTheyArrive) {
    stop();
    bridge::Options options;
    options.body_timeout = 120s;  // only the bound on bodies may close them here
    start(options);
    // Four times as many peers as bodies at the limit fit announce one, or a
    // chunked one, and send nothing of it.
    const std::string declared =
        kGood + "Content-Length: " + std::to_string(bridge::kBodyLimit) + "\r\n";
    const std::string chunked = kGood + "Transfer-Encoding: chunked\r\n";
    std::vector<std::unique_ptr<testsupport::RawConnection>> idle;
    for (int i = 0; i < 16; ++i) {
        idle.push_back(std::make_unique<testsupport::RawConnection>(port()));
        idle.back()->send(request("POST", i % 2 ? "/v1/send-version" : "/v1/hub/presence",
                                  i % 4 < 2 ? declared : chunked));
    }
    ASSERT_TRUE(testsupport::eventually([&] { return listener_->connections() == 16; }, 60s));
    // A panel's small bodies are read and served beside them (before, every
    // one was told busy while four such peers stayed).
    const std::string small = R"({"project_id":1,"title":"t","path":"/tmp/cut.mov"})";
    for (const auto& target : {"/v1/send-version", "/v1/send-stills", "/v1/hub/presence"}) {
        SCOPED_TRACE(target);
        auto replies = send(
            request("POST", target,
                    kGood + "Content-Length: " + std::to_string(small.size()) + "\r\n", small));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 200);
    }
    EXPECT_EQ(calls_.version + calls_.stills + calls_.proxy, 3);
    // Those who sent nothing hold nothing, and are left alone.
    EXPECT_TRUE(testsupport::eventually([&] { return listener_->body_bytes() == 0; }, 60s));
    for (auto& c : idle) EXPECT_FALSE(c->closed_by_peer(10ms));
}

TEST_F(BridgeHttp, BodyBytesHeldAreBoundedInTotal) {
    stop();
    bridge::Options options;
    // 3 MiB for bodies over a connection's own 64 KiB.
    options.body_budget = 3 * 1024 * 1024;
    options.body_timeout = 120s;  // only the bound may close them here
    start(options);
    constexpr std::size_t kMiB = 1024 * 1024;
    Gate gate;
    // Large bodies' routes wait until the test lets them go.
    on_version([&gate](std::string_view body, const bridge::Call& call) {
        return body.size() > 64 * 1024 ? gate.wait(call) : ok_json(R"({"route":"version"})");
    });
    // Bodies of 700 KB, of which 600 KB come at first: each grows to hold
    // 1 MiB, and three fill the room.
    const std::string head = kGood + "Content-Length: 700000\r\n";
    const std::string first(600000, ' '), rest(100000, ' ');
    std::vector<std::unique_ptr<testsupport::RawConnection>> peers;
    for (std::size_t i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<testsupport::RawConnection>(port()));
        peers.back()->send(request("POST", "/v1/send-version", head, first));
        ASSERT_TRUE(testsupport::eventually(
            [&] { return listener_->body_bytes() == (i + 1) * kMiB; }, 60s));
    }
    // A fourth needs room: the body arriving longest makes it, and only that
    // one, whose peer is told so (before, it was closed without a word).
    peers.push_back(std::make_unique<testsupport::RawConnection>(port()));
    peers.back()->send(request("POST", "/v1/send-version", head, first));
    expect_told_busy(*peers[0]);
    ASSERT_TRUE(testsupport::eventually([&] { return listener_->body_bytes() == 3 * kMiB; }, 60s));
    for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(peers[i]->closed_by_peer(10ms)) << i;

    // Whole, the three run their routes and cannot be closed for room.
    for (std::size_t i = 1; i < 4; ++i) peers[i]->send(rest);
    ASSERT_TRUE(testsupport::eventually([&] { return calls_.version == 3; }, 60s));
    EXPECT_EQ(listener_->body_bytes(), 3 * kMiB);
    // Another large body finds no room it may take, and is told busy.
    testsupport::RawConnection large(port());
    large.send(request("POST", "/v1/send-version", head, first));
    expect_told_busy(large);
    // A small one is its connection's own, whatever large ones hold.
    const std::string small = R"({"project_id":1})";
    for (const auto& target : {"/v1/send-version", "/v1/send-stills"}) {
        auto replies = send(
            request("POST", target,
                    kGood + "Content-Length: " + std::to_string(small.size()) + "\r\n", small));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 200);
    }
    EXPECT_LE(listener_->body_bytes(), options.body_budget);
    gate.release();
    for (std::size_t i = 1; i < 4; ++i) {
        auto reply = peers[i]->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    EXPECT_TRUE(testsupport::eventually([&] { return listener_->body_bytes() == 0; }, 60s));
}

// Holders whose bodies are whole and whose routes run cannot be closed for
// room. Before, small whole bodies and large ones together filled the room,
// and a panel's body, arriving in two pieces as on a busy host, was told
// busy (or closed without a word) for as long as they stayed.
TEST_F(BridgeHttp, BodiesWhoseRoutesRunCannotShutAPanelsBodyOut) {
    stop();
    bridge::Options options;
    options.max_workers = 64;  // every holder's route runs
    start(options);
    Gate gate;
    // The holders' routes wait until the test lets them go; the panel's answers.
    on_version([&gate](std::string_view body, const bridge::Call& call) {
        return body.starts_with("hold") ? gate.wait(call) : ok_json(R"({"route":"version"})");
    });
    auto holder = [](std::size_t size) {
        std::string body = "hold" + std::string(size - 4, ' ');
        return request("POST", "/v1/send-version",
                       kGood + "Content-Length: " + std::to_string(size) + "\r\n", body);
    };
    std::vector<std::unique_ptr<testsupport::RawConnection>> holders;
    // Three bodies of 1.5 MiB (2 MiB held each) and 32 of 60 KB (64 KiB each):
    // all of the default 8 MiB.
    for (int i = 0; i < 35; ++i) {
        holders.push_back(std::make_unique<testsupport::RawConnection>(port()));
        holders.back()->send(holder(i < 3 ? 1536 * 1024 : 60000));
    }
    ASSERT_TRUE(testsupport::eventually([&] { return calls_.version == 35; }, 60s));
    // The panel's 20 KiB body comes in two halves 0.3 s apart, as from a
    // busy host (the pause shapes the peer; nothing is timed).
    std::string body =
        R"({"project_id":1,"title":")" + std::string(20000, 't') + R"(","path":"/c"})";
    testsupport::RawConnection panel(port());
    panel.send(request("POST", "/v1/send-version",
                       kGood + "Content-Length: " + std::to_string(body.size()) + "\r\n",
                       body.substr(0, body.size() / 2)));
    std::this_thread::sleep_for(300ms);
    panel.send(body.substr(body.size() / 2));
    auto reply = panel.read_reply();
    ASSERT_TRUE(reply) << "closed without a reply";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"route":"version"})");
    // A proxied POST too.
    auto replies = send(request("POST", "/v1/hub/presence", kGood + "Content-Length: 2\r\n", "{}"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    // The room for bodies beyond a connection's own stays bounded.
    EXPECT_LE(listener_->body_bytes(), bridge::Options{}.body_budget);
    gate.release();
    for (auto& c : holders) {
        auto r = c->read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_TRUE(testsupport::eventually([&] { return listener_->body_bytes() == 0; }, 60s));
}

TEST_F(BridgeHttp, AKeptAliveConnectionOutlastsHalfOpenOnes) {
    stop();
    bridge::Options options;
    options.max_connections = 8;
    options.header_timeout = 120s;  // only eviction may close them here
    start(options);
    // A panel's connection, kept alive between its requests.
    testsupport::RawConnection panel(port());
    ASSERT_TRUE(plugins_served(panel));
    // A churning peer: five times the bound of connections that never finish
    // a request, some sending nothing, some half a header, some leaving.
    std::vector<std::unique_ptr<testsupport::RawConnection>> churn;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 10; ++i) {
            churn.push_back(std::make_unique<testsupport::RawConnection>(port()));
            if (i % 2) churn.back()->send(kHalfSent);
        }
        ASSERT_TRUE(plugins_served(panel)) << "round " << round;
        churn.erase(churn.begin(), churn.begin() + 5);
    }
    // Those that made room close once told.
    EXPECT_TRUE(testsupport::eventually([&] { return listener_->connections() <= 8; }, 60s));
}

// A connection closed to make room for a newcomer is told busy first, its
// request may be on its way (before, it was closed without a word).
TEST_F(BridgeHttp, AConnectionClosedForANewcomerIsToldBusyMidRequest) {
    stop();
    bridge::Options options;
    options.max_connections = 4;
    options.header_timeout = options.body_timeout = 120s;  // only eviction may close them here
    start(options);
    testsupport::RawConnection silent(port());
    ASSERT_TRUE(testsupport::eventually([&] { return listener_->connections() == 1; }, 60s));
    testsupport::RawConnection half_head(port());
    half_head.send(kHalfSent);
    ASSERT_TRUE(testsupport::eventually([&] { return listener_->connections() == 2; }, 60s));
    testsupport::RawConnection half_body(port());
    half_body.send(
        request("POST", "/v1/send-version", kGood + "Content-Length: 10\r\n", "{\"a\":"));
    ASSERT_TRUE(testsupport::eventually([&] { return listener_->connections() == 3; }, 60s));
    std::vector<std::unique_ptr<testsupport::RawConnection>> newcomers;
    // The first fits; each one after closes the oldest that never finished a request.
    for (int i = 0; i < 4; ++i) {
        newcomers.push_back(std::make_unique<testsupport::RawConnection>(port()));
        newcomers.back()->send(request("GET", "/v1/plugins", kGood));
        auto reply = newcomers.back()->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    expect_told_busy(silent);
    expect_told_busy(half_head);
    expect_told_busy(half_body);
    EXPECT_EQ(calls_.version, 0);
}

namespace {

// Descriptors of this process open on the listener's port: its listening
// socket and the connections it accepted (the test's own ends of them have
// other local ports).
std::size_t bridge_descriptors(std::uint16_t port) {
    std::set<std::string> inodes;
    std::ifstream tcp("/proc/self/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the column names
    char local_port[8];
    std::snprintf(local_port, sizeof local_port, ":%04X", unsigned(port));
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (local.ends_with(local_port) && inode != "0") inodes.insert(inode);
    }
    std::size_t n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with("socket:[") &&
            inodes.count(target.substr(8, target.size() - 9)))
            ++n;
    }
    return n;
}

// A panel's reply: served, or the busy reply whole.
void expect_served_or_told_busy(const std::vector<testsupport::RawResponse>& replies) {
    ASSERT_EQ(replies.size(), 1u) << "closed without a reply";
    if (replies[0].status == 503)
        EXPECT_EQ(replies[0].body, kBusyBody);
    else
        EXPECT_EQ(replies[0].status, 200);
}

}  // namespace

// Peers that ask for a large status and read nothing of it, beside peers
// that send half a header, churning far past the bound on connections.
// Before, a connection writing its reply that gave its place to a newcomer
// stopped counting and went on writing for as long as its write deadline
// allowed: the bridge held a descriptor for every such peer, far beyond the
// bound.
TEST_F(BridgeHttp, PeersThatReadSlowlyAndChurnHoldNoMoreDescriptorsThanTheBound) {
    stop();
    bridge::Options options;
    options.max_connections = 8;
    // Only a newcomer may close them here.
    options.header_timeout = options.write_timeout = options.idle_timeout = 120s;
    start(options);
    // Far more than the socket buffers hold, so its writes wait on the peer;
    // one body shared by every reply.
    answer_status_with_shared_bytes(16 * 1024 * 1024);
    const std::size_t most = 8 + bridge::admission::leaving_margin(8) + 1;  // and the listener's
    testsupport::RawConnection panel(port());
    ASSERT_TRUE(plugins_served(panel));
    std::vector<std::unique_ptr<testsupport::RawConnection>> peers;
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        peers.push_back(std::make_unique<testsupport::RawConnection>(port()));
        peers.back()->send(i % 3 ? request("GET", "/v1/status", kGood) : kHalfSent);
        if (i % 3) {
            ASSERT_TRUE(testsupport::eventually([&] { return calls_.status == i - i / 3; }, 60s));
        }
        EXPECT_LE(bridge_descriptors(port()), most);
        if (i % 6 == 5) {
            // The panel's kept-alive connection outlasts them, and so does
            // one opened per request.
            EXPECT_TRUE(plugins_served(panel));
            expect_served_or_told_busy(send(request("GET", "/v1/plugins", kGood)));
            EXPECT_LE(bridge_descriptors(port()), most);
        }
    }
    EXPECT_LE(listener_->connections(), most - 1);
    peers.clear();
    EXPECT_TRUE(testsupport::eventually([&] { return bridge_descriptors(port()) <= 2; }, 60s));
}

// A panel's connection just opened, its request not yet sent, when a
// newcomer needs a place while peers read their replies slowly: the slowest
// reader gives its place. Before, the connection opened last was closed
// without a word as the one that never finished a request, and its request
// then met a reset.
TEST_F(BridgeHttp, AConnectionJustOpenedOutlastsSlowReaders) {
    stop();
    bridge::Options options;
    options.max_connections = 4;
    options.header_timeout = options.write_timeout = options.idle_timeout = 120s;
    start(options);
    answer_status_with_shared_bytes(16 * 1024 * 1024);
    std::vector<std::unique_ptr<testsupport::RawConnection>> readers;
    for (int i = 0; i < 4; ++i) {
        readers.push_back(std::make_unique<testsupport::RawConnection>(port()));
        readers.back()->send(request("GET", "/v1/status", kGood));
        ASSERT_TRUE(testsupport::eventually([&] { return calls_.status == i + 1; }, 60s));
    }
    testsupport::RawConnection opened(port());
    testsupport::RawConnection newcomer(port());
    ASSERT_TRUE(plugins_served(newcomer));
    EXPECT_TRUE(plugins_served(opened));
    EXPECT_TRUE(readers[0]->closed_by_peer());
    EXPECT_TRUE(readers[1]->closed_by_peer());
}

// A panel's body coming in pieces when a newcomer takes its place: told busy
// and its later pieces read and dropped, so it reads the busy reply whole.
// Before, its connection was closed at once, and its next piece reset it.
TEST_F(BridgeHttp, APanelsBodyInPiecesIsToldBusyWholeWhenItsPlaceIsTaken) {
    const std::string body =
        R"({"project_id":1,"title":")" + std::string(20000, 't') + R"(","path":"/tmp/cut.mov"})";
    auto chunked = [](const std::string& b) {
        std::ostringstream out;
        out << std::hex << b.size() << "\r\n" << b << "\r\n0\r\n\r\n";
        return out.str();
    };
    struct Case {
        std::string what;
        bool kept;  // the panel asked before, on the same connection
        std::string head, body;
    };
    const std::vector<Case> cases = {
        {"a new connection, a body by its length", false,
         request("POST", "/v1/send-version",
                 kGood + "Content-Length: " + std::to_string(body.size()) + "\r\n"),
         body},
        {"a new connection, a chunked body", false,
         request("POST", "/v1/send-version", kGood + "Transfer-Encoding: chunked\r\n"),
         chunked(body)},
        {"a kept-alive connection, a body by its length", true,
         request("POST", "/v1/send-version",
                 kGood + "Content-Length: " + std::to_string(body.size()) + "\r\n"),
         body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stop();
        bridge::Options options;
        options.max_connections = 8;
        options.header_timeout = options.body_timeout = options.idle_timeout = 120s;
        start(options);
        testsupport::RawConnection panel(port());
        if (c.kept) {
            ASSERT_TRUE(plugins_served(panel));
        }
        auto piece = c.body.size() / 4;
        ASSERT_TRUE(panel.send(c.head + c.body.substr(0, piece)));
        // Peers kept alive between their requests fill the places; the
        // last one takes the panel's.
        std::vector<std::unique_ptr<testsupport::RawConnection>> peers;
        for (int i = 0; i < 8; ++i) {
            peers.push_back(std::make_unique<testsupport::RawConnection>(port()));
            ASSERT_TRUE(plugins_served(*peers.back()));
        }
        // The busy reply has come; the rest of the body follows it, as a
        // panel sends its whole request before it reads.
        ASSERT_TRUE(panel.readable());
        for (int i = 1; i < 4; ++i) {
            EXPECT_TRUE(panel.send(c.body.substr(i * piece, i == 3 ? std::string::npos : piece)))
                << "reset at piece " << i;
            std::this_thread::sleep_for(50ms);  // shapes the peer; nothing is timed
        }
        expect_told_busy(panel);
        EXPECT_EQ(calls_.version, 0);
        EXPECT_LE(listener_->connections(), 8 + bridge::admission::leaving_margin(8));
        // The panel's next request is served.
        testsupport::RawConnection again(port());
        EXPECT_TRUE(plugins_served(again));
    }
}

TEST_F(BridgeHttp, PeersThatStallAreClosed) {
    // Each case shortens only the deadline it is about, so the case shows
    // that this one deadline closes the connection.
    enum Deadline { Header, Body, Idle };
    struct Case {
        std::string what, bytes;
        Deadline deadline;
        bool answered;  // a whole request: answered first, then idle
    };
    std::vector<Case> cases = {
        {"nothing sent", "", Header, false},
        {"half a header", kHalfSent, Header, false},
        {"only empty lines", "\r\n\r\n\r\n", Header, false},
        {"half a body",
         request("POST", "/v1/send-version", kGood + "Content-Length: 10\r\n", "{\"a\":"), Body,
         false},
        {"half a chunked body",
         request("POST", "/v1/send-stills", kGood + "Transfer-Encoding: chunked\r\n", "5\r\nab"),
         Body, false},
        {"idle after a reply", request("GET", "/v1/plugins", kGood), Idle, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stop();
        bridge::Options options;
        options.header_timeout = options.body_timeout = options.idle_timeout = 120s;
        (c.deadline == Header ? options.header_timeout
         : c.deadline == Body ? options.body_timeout
                              : options.idle_timeout) = 300ms;
        start(options);
        testsupport::RawConnection conn(port());
        ASSERT_TRUE(conn.ok());
        conn.send(c.bytes);
        if (c.answered) {
            auto reply = conn.read_reply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200);
        }
        EXPECT_TRUE(conn.closed_by_peer(60s));
    }
    EXPECT_EQ(calls_.version + calls_.stills, 0);

    // A header sent a byte at a time is held to one limit, not one per byte.
    stop();
    bridge::Options options;
    options.header_timeout = 300ms;
    start(options);
    testsupport::RawConnection slow(port());
    std::string header = kHalfSent + "X-Filler: " + std::string(2000, 'a');
    bool closed = false;
    for (std::size_t i = 0; i < header.size() && !closed; ++i) {
        slow.send(header.substr(i, 1));
        closed = slow.closed_by_peer(50ms);
    }
    EXPECT_TRUE(closed);
}

TEST_F(BridgeHttp, AReplyThatIsNotTakenIsGivenUp) {
    stop();
    bridge::Options options;
    options.write_timeout = 300ms;
    start(options);
    // Far more than the socket buffers hold, so the write must wait on the peer.
    on_status([](const bridge::Call&) { return ok_json(std::string(16 * 1024 * 1024, ' ')); });
    testsupport::RawConnection c(port());
    c.send(request("GET", "/v1/status", kGood));
    ASSERT_TRUE(testsupport::eventually([&] { return calls_.status == 1; }, 60s));
    EXPECT_TRUE(testsupport::eventually([&] { return listener_->connections() == 0; }, 60s));
}

// A 24 MiB proxied reply read steadily, far slower than its whole could pass
// in the write deadline, beside an 8 MiB one whose peer stops reading. Before,
// the deadline was set once per reply: the slow reader's 200 was cut short.
TEST_F(BridgeHttp, AReplyReadSlowlyArrivesWholeAndOneNotReadIsCut) {
    stop();
    bridge::Options options;
    // The slow reader takes more than twice that. The kernel wakes a writer
    // once a third of its send buffer (up to 4 MiB) is free: about every
    // half second at the rate below.
    options.write_timeout = 3s;
    options.reply_budget = 64 * 1024 * 1024;  // only the deadline may cut them here
    start(options);
    const std::string big(24 * 1024 * 1024, 'x'), unread(8 * 1024 * 1024, 'u');
    on_proxy([&](const bridge::ProxyRequest& r, const bridge::Call&) {
        return ok_json(r.path == "big" ? big : r.path == "unread" ? unread : "{}");
    });
    testsupport::RawConnection stopped(port());
    stopped.send(request("GET", "/v1/hub/unread", kGood));
    testsupport::RawConnection slow(port());
    slow.send(request("GET", "/v1/hub/big", kGood));
    std::optional<testsupport::RawResponse> read;
    std::jthread reader([&] { read = slow.read_reply_slowly(3 * 1024 * 1024); });
    ASSERT_TRUE(testsupport::eventually([&] { return calls_.proxy == 2; }, 60s));
    // A panel is served meanwhile.
    for (const char* target : {"/v1/plugins", "/v1/hub/me"}) {
        auto replies = send(request("GET", target, kGood));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 200);
    }
    reader.join();
    ASSERT_TRUE(read) << "the slow reader's reply was cut";
    EXPECT_EQ(read->status, 200);
    EXPECT_EQ(read->body.size(), big.size());
    // The reply nobody read was cut, not held whole.
    EXPECT_TRUE(testsupport::eventually([&] { return listener_->reply_bytes() == 0; }, 60s));
    EXPECT_FALSE(stopped.read_reply()) << "a reply nobody read was held whole";
}

TEST_F(BridgeHttp, KeptAliveConnectionsWaitLongerThanAHeaderMay) {
    stop();
    bridge::Options options;
    options.header_timeout = 200ms;
    start(options);
    testsupport::RawConnection c(port());
    c.send(request("GET", "/v1/plugins", kGood));
    ASSERT_TRUE(c.read_reply());
    // A connection opened after that reply and closed for its silence shows
    // that the header limit has passed for the kept-alive one as well; the
    // idle limit is far away.
    testsupport::RawConnection probe(port());
    ASSERT_TRUE(probe.closed_by_peer(60s));
    c.send(request("GET", "/v1/plugins", kGood));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST_F(BridgeHttp, SocketsAreNotInheritedByChildProcesses) {
    testsupport::RawConnection c(port());
    c.send(request("GET", "/v1/plugins", kGood));
    ASSERT_TRUE(c.read_reply());
    int found = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(e.path().filename().c_str());
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            addr.sin_family != AF_INET || ntohs(addr.sin_port) != port())
            continue;
        ++found;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    EXPECT_GE(found, 2) << "the listening socket and the accepted one";
}

TEST(BridgeListener, DescriptorLimitIsRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) GTEST_SKIP();
    rlimit low = before;
    low.rlim_cur = before.rlim_max / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    bridge::raise_descriptor_limit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(BridgeListener, SecondBindOfThePortFails) {
    auto first = bridge::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(first);
    auto second = bridge::Listener::bind("127.0.0.1", (*first)->port());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Address already in use");
}
