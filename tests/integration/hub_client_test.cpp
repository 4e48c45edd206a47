// The hub client against a local server: what goes on the wire and how each
// kind of failure comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "hub.h"
#include "hub_creds.h"
#include "support/http_server.h"
#include "tls_server.h"

using namespace std::chrono_literals;
using hub::HubError;
using hub::json;
using testsupport::FakeCreds;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;

namespace {

http::ClientPtr shared_client() {
    static http::ClientPtr c = *http::Client::create();
    return c;
}

// A hub that answers by path and remembers what it was sent.
struct FakeHub {
    std::mutex m;
    std::vector<HttpRequest> seen;
    std::function<HttpResponse(const HttpRequest&)> answer = [](const HttpRequest&) {
        return HttpResponse{200, {{"Content-Type", "application/json"}}, "{}"};
    };
    HttpServer server{[this](const HttpRequest& r) {
        std::function<HttpResponse(const HttpRequest&)> a;
        {
            std::lock_guard l(m);
            seen.push_back(r);
            a = answer;
        }
        return a(r);
    }};
    void on(std::function<HttpResponse(const HttpRequest&)> a) {
        std::lock_guard l(m);
        answer = std::move(a);
    }
    HttpRequest last() {
        std::lock_guard l(m);
        return seen.back();
    }
};

std::string refused_base() {
    HttpServer gone([](const HttpRequest&) { return HttpResponse{}; });
    return gone.base_url();
}

}  // namespace

TEST(HubClient, SendsNothingWithoutTokenOrWithABadAddress) {
    FakeHub fake;
    auto creds = std::make_shared<FakeCreds>(fake.server.base_url(), std::nullopt);
    hub::Hub h(shared_client(), creds);

    auto expect_all = [&](const HubError& want) {
        EXPECT_EQ(h.raw("GET", "me").error(), want);
        EXPECT_EQ(h.get_json("focus", std::nullopt, 1s).error(), want);
        EXPECT_EQ(h.post_json("presence", json::object()).error(), want);
        EXPECT_EQ(h.me().error(), want);
        EXPECT_EQ(h.create_version("p1", "t").error(), want);
        EXPECT_EQ(h.create_stills_version("p1", "t", {"a"}).error(), want);
        EXPECT_EQ(h.focus().error(), want);
        EXPECT_EQ(h.relay_outbox().error(), want);
        EXPECT_EQ(h.relay_ack("1", json::object()).error(), want);
    };
    expect_all(HubError::not_signed_in());
    creds->set("hub.example", "tok");
    expect_all(HubError::bad_url("relative URL without a base"));
    EXPECT_EQ(fake.server.requests(), 0);

    // A session of its own bypasses the credentials.
    auto r = hub::raw_request(*shared_client(), {fake.server.base_url(), "other"}, "GET", "me");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(fake.last().header("Authorization"), "Bearer other");
}

TEST(HubClient, EndpointsPutTheirRequestsOnTheWire) {
    FakeHub fake;
    fake.on([](const HttpRequest& r) {
        if (r.target.find("/versions") != std::string::npos)
            return HttpResponse{201, {}, R"({"version":{"id":9},"upload":{"url":"/tus"}})"};
        if (r.target == "/api/v1/me")
            return HttpResponse{200, {}, R"({"user":{"display_name":"Ann"},"needs_you_count":2})"};
        return HttpResponse{200, {}, R"({"items":[]})"};
    });
    auto creds = std::make_shared<FakeCreds>(fake.server.base_url(), "tok");
    hub::Hub h(shared_client(), creds);

    struct Case {
        std::string name;
        std::function<bool()> call;
        std::string method, target, body;
        std::optional<std::string> content_type;
    };
    std::vector<Case> cases = {
        {"me", [&] { return bool(h.me()); }, "GET", "/api/v1/me", "", std::nullopt},
        {"focus", [&] { return bool(h.focus()); }, "GET", "/api/v1/focus", "", std::nullopt},
        {"needs_you", [&] { return bool(h.needs_you()); }, "GET", "/api/v1/needs_you", "",
         std::nullopt},
        {"version", [&] { return bool(h.create_version("p-1", "a \"b\"")); }, "POST",
         "/api/v1/projects/p-1/versions", R"({"title":"a \"b\""})", "application/json"},
        {"stills",
         [&] {
             return bool(h.create_stills_version("p1", "T", {"b.jpg", "a.jpg"}));
         },
         "POST", "/api/v1/projects/p1/versions",
         R"({"kind":"stills","stills":[{"filename":"b.jpg"},{"filename":"a.jpg"}],"title":"T"})",
         "application/json"},
        {"inbound",
         [&] {
             return bool(h.relay_inbound(json{{"b", 1}, {"a", 2}}));
         },
         "POST", "/api/v1/relay/inbound", R"({"a":2,"b":1})", "application/json"},
        {"outbox", [&] { return bool(h.relay_outbox()); }, "GET", "/api/v1/relay/outbox?wait=25",
         "", std::nullopt},
        {"ack",
         [&] {
             return bool(h.relay_ack("m_1", json{{"ok", true}}));
         },
         "POST", "/api/v1/relay/outbox/m_1/ack", R"({"ok":true})", "application/json"},
        {"heartbeat", [&] { return bool(h.relay_heartbeat(json::object())); }, "POST",
         "/api/v1/relay/heartbeat", "{}", "application/json"},
        {"raw without type", [&] { return bool(h.raw("PATCH", "notes/1", "a=b", hub::Body{"x"})); },
         "PATCH", "/api/v1/notes/1?a=b", "x", "application/json"},
        {"raw with type",
         [&] {
             return bool(h.raw("POST", "presence", std::nullopt, hub::Body{"x", "text/plain"}));
         },
         "POST", "/api/v1/presence", "x", "text/plain"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_TRUE(tc.call());
        auto seen = fake.last();
        EXPECT_EQ(seen.method, tc.method);
        EXPECT_EQ(seen.target, tc.target);
        EXPECT_EQ(seen.body, tc.body);
        EXPECT_EQ(seen.header("Content-Type"), tc.content_type);
        EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
        EXPECT_EQ(seen.header("User-Agent"), "orvane-desktop/0.1.7");
        // No header beyond these: none of the library's defaults (Accept).
        std::set<std::string> names;
        for (const auto& [name, value] : seen.headers) {
            std::string n = name;
            for (auto& ch : n) ch = char(std::tolower(static_cast<unsigned char>(ch)));
            names.insert(n);
        }
        std::set<std::string> want{"authorization", "host", "user-agent"};
        if (!tc.body.empty()) want.insert({"content-length", "content-type"});
        EXPECT_EQ(names, want);
    }
    auto me = h.me();
    ASSERT_TRUE(me);
    EXPECT_EQ(hub::write(*me), R"({"user":{"display_name":"Ann"},"needs_you_count":2})");

    // A saved token applies to the next call.
    creds->set(fake.server.base_url(), "new");
    ASSERT_TRUE(h.me());
    EXPECT_EQ(fake.last().header("Authorization"), "Bearer new");
}

TEST(HubClient, StatusesAndContentTypesComeBackAsTheyCame) {
    FakeHub fake;
    fake.on([](const HttpRequest& r) {
        std::string p = r.target.substr(std::string("/api/v1/").size());
        if (p == "missing") return HttpResponse{404, {}, "gone"};
        if (p == "boom")
            return HttpResponse{
                500, {{"Content-Type", "application/json"}}, R"({"error":{"message":"boom"}})"};
        if (p == "empty") return HttpResponse{204, {}, ""};
        HttpResponse raw;
        if (p == "no-type") raw.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
        if (p == "two-types")
            raw.raw =
                "HTTP/1.1 200 OK\r\nContent-Type: text/a\r\nContent-Type: text/b\r\n"
                "Content-Length: 2\r\n\r\n{}";
        if (p == "non-ascii")
            raw.raw =
                "HTTP/1.1 200 OK\r\nContent-Type: text/\xC3\xA9\r\nContent-Length: 2\r\n\r\n{}";
        if (p == "empty-type")
            raw.raw = "HTTP/1.1 200 OK\r\nContent-Type:\r\nContent-Length: 2\r\n\r\n{}";
        if (p == "tab-type")
            raw.raw = "HTTP/1.1 200 OK\r\nContent-Type: a;\tb=c\r\nContent-Length: 2\r\n\r\n{}";
        return raw;
    });
    hub::Hub h(shared_client(), std::make_shared<FakeCreds>(fake.server.base_url(), "tok"));

    struct TypeCase {
        std::string path;
        std::optional<std::string> type;
    };
    for (const auto& tc : std::vector<TypeCase>{{"no-type", std::nullopt},
                                                {"two-types", "text/a"},
                                                {"non-ascii", std::nullopt},
                                                {"empty-type", ""},
                                                {"tab-type", "a;\tb=c"},
                                                {"boom", "application/json"}}) {
        auto r = h.raw("GET", tc.path);
        ASSERT_TRUE(r) << tc.path << ": " << r.error().text();
        EXPECT_EQ(r->content_type, tc.type) << tc.path;
    }

    auto missing = h.raw("GET", "missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "gone");
    EXPECT_EQ(h.get_json("missing", std::nullopt, 20s).error(),
              HubError::status_error(404, "gone"));
    auto boom = h.post_json("boom", json::object());
    ASSERT_FALSE(boom);
    EXPECT_EQ(boom.error().text(), "hub answered 500: boom");
    EXPECT_TRUE(h.post_json("empty", json::object()));
    EXPECT_EQ(h.get_json("empty", std::nullopt, 20s).error().kind, HubError::Kind::Decode);
}

TEST(HubClient, TransportFailuresAreNetworkErrorsWithoutSecrets) {
    FakeHub fake;
    HttpServer elsewhere([](const HttpRequest& r) {
        return HttpResponse{200, {}, r.header("Authorization") ? "leaked" : "clean"};
    });
    fake.on([&](const HttpRequest& r) {
        HttpResponse resp;
        auto path = r.target.substr(0, r.target.find('?'));
        if (path == "/api/v1/hang") resp.hang = true;
        if (path == "/api/v1/cut")
            resp.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"a\":";
        if (path == "/api/v1/away") {
            resp.status = 302;
            resp.headers = {{"Location", elsewhere.base_url() + "/landed"}};
        }
        return resp;
    });
    std::string port = std::to_string(fake.server.port());
    std::string with_password = "http://user:secret@127.0.0.1:" + port;
    auto client = shared_client();
    hub::Session session{with_password, "tok"};

    // Redirected to another port: followed, without the token.
    auto away = hub::raw_request(*client, session, "GET", "away");
    ASSERT_TRUE(away) << away.error().text();
    EXPECT_EQ(away->body, "clean");

    testsupport::TlsServer tls;
    ASSERT_TRUE(tls.ok());
    struct Case {
        std::string name;
        hub::Session session;
        std::string path;
        std::string text_start;
    };
    std::string shown = "http://127.0.0.1:" + port;
    std::string refused = refused_base();
    std::vector<Case> cases = {
        {"never answers", session, "hang",
         "network: error sending request for url (" + shown + "/api/v1/hang?q=1)"},
        {"body cut short", session, "cut",
         "network: request or response body error for url (" + shown + "/api/v1/cut?q=1)"},
        {"refused port",
         {refused, "tok"},
         "me",
         "network: error sending request for url (" + refused + "/api/v1/me?q=1)"},
        {"self-signed certificate",
         {tls.base_url(), "tok"},
         "me",
         "network: error sending request for url (" + tls.base_url() + "/api/v1/me?q=1)"},
        {"token that cannot be a header",
         {with_password, "se\r\ncret"},
         "me",
         "network: builder error for url (" + shown + "/api/v1/me?q=1)"},
    };
    int before = fake.server.requests();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Short only where the wait is the point.
        auto timeout = tc.path == "hang" ? 300ms : 20s;
        auto r = hub::request(*client, tc.session, "GET", tc.path, "q=1", std::nullopt, timeout);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, HubError::Kind::Network);
        auto text = r.error().text();
        EXPECT_EQ(text, tc.text_start);
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("tok"), std::string::npos) << text;
    }
    // hang and cut reached the server; the bad token never did.
    EXPECT_EQ(fake.server.requests(), before + 2);

    // get_json is bounded by the caller's timeout.
    hub::Hub h(client, std::make_shared<FakeCreds>(fake.server.base_url(), "tok"));
    auto slow = h.get_json("hang", std::nullopt, 200ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, HubError::Kind::Network);
}

// The hub client keeps its connections alive, and libcurl sends a request
// again on a new connection when a kept-alive one closes before any reply.
// A hub (or a proxy before it) that reads a call, acts on it and drops the
// connection unanswered would then act twice: the calls that act on the hub
// go on a new connection each and reach it once. The others keep their
// connection (a new one costs a TLS handshake), as repeating them is harmless.
TEST(HubClient, ACallThatActsReachesTheHubOnceWhenItDropsTheConnection) {
    FakeHub fake;
    std::atomic<bool> drop{false};
    fake.on([&](const HttpRequest& r) {
        if (r.method != "GET" && drop) return HttpResponse::dropped();
        std::string body = "{}";
        if (r.target == "/api/v1/me")
            body = R"({"user":{"display_name":"Ann"},"needs_you_count":0})";
        if (r.target.ends_with("/versions"))
            body = R"({"version":{"id":1,"stills":[{"id":2}]},"upload":{"url":"/t"}})";
        return HttpResponse{200, {{"Content-Type", "application/json"}}, body};
    });
    hub::Hub h(shared_client(), std::make_shared<FakeCreds>(fake.server.base_url(), "tok"));
    // Each call's failure, if any.
    auto failure = [](const auto& r) { return r ? std::optional<HubError>() : r.error(); };
    const json note = {{"text", "fix the grade"}};
    struct Case {
        std::string what;
        std::function<std::optional<HubError>()> call;
        std::string target;
        bool once;
    };
    std::vector<Case> cases = {
        {"a version", [&] { return failure(h.create_version("p1", "Cut 1")); },
         "/api/v1/projects/p1/versions", true},
        {"a stills version", [&] { return failure(h.create_stills_version("p1", "S", {"a.jpg"})); },
         "/api/v1/projects/p1/versions", true},
        {"a panel's edit of a note",
         [&] {
             return failure(h.raw("PATCH", "notes/n1", std::nullopt, hub::Body{note.dump(), {}}));
         },
         "/api/v1/notes/n1", true},
        {"presence", [&] { return failure(h.post_json("presence", json::object())); },
         "/api/v1/presence", false},
        {"a panel's presence",
         [&] {
             return failure(h.raw("POST", "presence", std::nullopt, hub::Body{"{}", {}}));
         },
         "/api/v1/presence", false},
        {"a relayed message", [&] { return failure(h.relay_inbound(json::object())); },
         "/api/v1/relay/inbound", false},
        {"an ack", [&] { return failure(h.relay_ack("m1", json::object())); },
         "/api/v1/relay/outbox/m1/ack", false},
        {"a heartbeat", [&] { return failure(h.relay_heartbeat(json::object())); },
         "/api/v1/relay/heartbeat", false},
    };
    auto sent = [&](const std::string& target) {
        std::lock_guard l(fake.m);
        return std::count_if(fake.seen.begin(), fake.seen.end(),
                             [&](const HttpRequest& r) { return r.target == target; });
    };

    // Answered: a call that acts comes on a connection of its own, the
    // others on the one the earlier call left open.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(h.me());
        const int before = fake.server.connections();
        auto failed = c.call();
        EXPECT_FALSE(failed) << failed->text();
        EXPECT_EQ(fake.server.connections(), before + (c.once ? 1 : 0));
    }

    // Dropped after being read, with a connection kept alive from an earlier
    // call: sent once, and the failure is the caller's to report.
    drop = true;
    for (const auto& c : cases) {
        if (!c.once) continue;
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(h.me());
        const auto before = sent(c.target);
        auto failed = c.call();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->kind, HubError::Kind::Network) << failed->text();
        EXPECT_EQ(sent(c.target), before + 1);
    }
}

TEST(HubClient, AStopAbandonsTheOutboxLongPoll) {
    FakeHub fake;
    fake.on([](const HttpRequest&) {
        HttpResponse r;
        r.hang = true;
        return r;
    });
    hub::Hub h(shared_client(), std::make_shared<FakeCreds>(fake.server.base_url(), "tok"));
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto r = h.relay_outbox(stop.get_token());
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HubError::Kind::Network);
    EXPECT_EQ(fake.last().target, "/api/v1/relay/outbox?wait=25");
}

namespace {

// A body of `size` bytes: `doc`, then spaces (white space after a document
// is allowed).
std::string padded(const std::string& doc, std::uint64_t size) {
    return doc + std::string(size - doc.size(), ' ');
}

// The error text of a failed call, or "ok".
template <class T>
std::string outcome(const hub::HubResult<T>& r) {
    return r ? std::string("ok") : r.error().text();
}

}  // namespace

// Each route reads its reply up to its bound and no further: a reply of
// exactly the bound is read, one byte more is refused with the text of any
// other reply that is not what was asked for, unless only the status counts.
TEST(HubClient, EachRouteReadsItsReplyUpToItsBoundOnly) {
    std::mutex m;
    std::string body;
    int status = 200;
    FakeHub fake;
    fake.on([&](const HttpRequest&) {
        std::lock_guard l(m);
        return HttpResponse{status, {{"Content-Type", "application/json"}}, body};
    });
    auto client = shared_client();
    auto creds = std::make_shared<FakeCreds>(fake.server.base_url(), "tok");
    hub::Hub h(client, creds);
    const hub::Session session{fake.server.base_url(), "tok"};

    constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;
    const std::string me = R"({"user":{"display_name":"A"},"needs_you_count":1})";
    const std::string version = R"({"version":{"id":1},"upload":{"url":"/files/"}})";
    struct Case {
        std::string what;
        std::string method, path;
        std::uint64_t bound;
        std::string doc;
        std::function<std::string()> call;
        bool status_only = false;
    };
    const std::vector<Case> cases = {
        {"me", "GET", "me", 64 * KiB, me, [&] { return outcome(h.me()); }},
        {"the connection test's read of me", "GET", "me", 64 * KiB, me,
         [&] {
             auto r = hub::raw_request(*client, session, "GET", "me");
             return r ? outcome(hub::decode<hub::Me>(*r)) : r.error().text();
         }},
        {"focus", "GET", "focus", MiB, R"({"items":[]})", [&] { return outcome(h.focus()); }},
        {"needs_you", "GET", "needs_you", MiB, R"({"items":[]})",
         [&] { return outcome(h.needs_you()); }},
        {"outbox", "GET", "relay/outbox", 4 * MiB, "[]", [&] { return outcome(h.relay_outbox()); }},
        {"new version", "POST", "projects/p1/versions", MiB, version,
         [&] { return outcome(h.create_version("p1", "t")); }},
        {"proxied GET", "GET", "projects/7/notes", 8 * MiB, "x",
         [&] { return outcome(h.raw("GET", "projects/7/notes")); }},
        {"proxied PATCH", "PATCH", "notes/7", 8 * MiB, "x",
         [&] {
             return outcome(h.raw("PATCH", "notes/7", std::nullopt, hub::Body{"{}", {}}));
         }},
        {"presence", "POST", "presence", 64 * KiB, "{}",
         [&] { return outcome(h.post_json("presence", json::object())); }, true},
        {"heartbeat", "POST", "relay/heartbeat", 64 * KiB, "{}",
         [&] { return outcome(h.relay_heartbeat(json::object())); }, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        EXPECT_EQ(hub::reply_limit(tc.method, tc.path), tc.bound);
        {
            std::lock_guard l(m);
            body = padded(tc.doc, tc.bound);
        }
        EXPECT_EQ(tc.call(), "ok");
        {
            std::lock_guard l(m);
            body += ' ';
        }
        EXPECT_EQ(tc.call(), tc.status_only ? "ok"
                                            : "unexpected response: reply body larger than " +
                                                  std::to_string(tc.bound) + " bytes");
    }

    // An error status over the bound keeps its status; its message is the
    // start of the body, as for any body that is no JSON error.
    {
        std::lock_guard l(m);
        status = 502;
        body = padded(R"({"error":{"message":"long"}})", 64 * KiB + 1);
    }
    EXPECT_EQ(h.me().error(), HubError::status_error(502, body.substr(0, 200)));
    EXPECT_EQ(h.post_json("presence", json::object()).error(),
              HubError::status_error(502, body.substr(0, 200)));
    {
        std::lock_guard l(m);
        status = 200;
        // Within its bound, but denser than a tree of it may be.
        body = R"({"items":[{})";
        for (int i = 0; i < 100000; ++i) body += ",{}";
        body += "]}";
    }
    auto dense = h.focus();
    ASSERT_FALSE(dense);
    EXPECT_EQ(dense.error().text().rfind("unexpected response: more than 65536 values at line 1, "
                                         "column ",
                                         0),
              0u)
        << dense.error().text();
}

namespace {

// The process's peak resident memory since the last reset_peak, in bytes.
std::uint64_t peak_rss() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

// 80 MiB of [{},{},...] as the user record: before, it was read whole and
// parsed into a tree of some 2.6 GB; now the transfer stops at the route's
// 64 KiB and the reply is refused unread.
TEST(HubClient, AnEnormousReplyCostsNoMoreMemoryThanItsBound) {
    constexpr std::uint64_t kSize = 80 * 1024 * 1024;
    std::atomic<int> ended{0}, whole{0};
    FakeHub fake;
    fake.on([&](const HttpRequest&) {
        HttpResponse r;
        r.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(kSize) + "\r\n\r\n";
        r.stream = [&](const testsupport::Streamer& out) {
            std::string block;
            for (int i = 0; i < 21845; ++i) block += "{},";
            std::uint64_t at = 1;
            bool ok = out.write("[");
            for (; ok && at + block.size() + 3 <= kSize; at += block.size()) ok = out.write(block);
            if (ok) ok = out.write(std::string(kSize - at - 3, ' ') + "{}]");
            if (ok) ++whole;
            ++ended;
        };
        return r;
    });
    auto client = shared_client();
    hub::Hub h(client, std::make_shared<FakeCreds>(fake.server.base_url(), "tok"));
    const std::string refused = "unexpected response: reply body larger than 65536 bytes";

    reset_peak();
    const auto before = peak_rss();
    ASSERT_GT(before, 0u);
    EXPECT_EQ(outcome(h.me()), refused);
    auto raw = hub::raw_request(*client, {fake.server.base_url(), "tok"}, "GET", "me");
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_EQ(outcome(hub::decode<hub::Me>(*raw)), refused);
    const auto growth = peak_rss() - before;
    EXPECT_LT(growth, 16u * 1024 * 1024) << growth << " bytes";

    // The hub could not send it all: both transfers were stopped.
    for (int i = 0; i < 6000 && ended < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ended, 2);
    EXPECT_EQ(whole, 0);
}
