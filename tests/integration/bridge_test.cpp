// The bridge's routes over real sockets, with a fake hub on loopback, a real
// upload worker (its task not started, so uploads stay queued) and a real
// plugin manager.
#include "bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "plugins/plugins.h"
#include "runner.h"
#include "support/dead_mount.h"
#include "support/http_server.h"
#include "support/paths.h"
#include "support/raw_http.h"
#include "support/tus_server.h"
#include "uploads.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = jsonio::json;
using testsupport::HttpRequest;
using testsupport::HttpResponse;

namespace {

class Creds : public hub::Credentials {
  public:
    Creds(std::string url, std::optional<std::string> token)
        : url_(std::move(url)), token_(std::move(token)) {}
    std::string hub_url() const override { return url_; }
    std::optional<std::string> token() const override {
        std::lock_guard lock(m_);
        return token_;
    }
    bool token_pending() const override { return pending_; }

    // As a keychain that has not yet answered the read at start.
    void pend() {
        std::lock_guard lock(m_);
        token_.reset();
        pending_ = true;
    }
    // The read at start ends with `token`.
    void arrive(std::string token) {
        {
            std::lock_guard lock(m_);
            token_ = std::move(token);
        }
        token_changed();
        pending_ = false;
    }

  private:
    std::string url_;
    mutable std::mutex m_;
    std::optional<std::string> token_;
    std::atomic<bool> pending_{false};
};

HttpResponse json_reply(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

// The hub's side: records every request and answers with `next`.
struct FakeHub {
    std::mutex m;
    std::vector<HttpRequest> seen;
    std::function<HttpResponse(const HttpRequest&)> answer;
    testsupport::HttpServer server{[this](const HttpRequest& req) {
        std::function<HttpResponse(const HttpRequest&)> a;
        {
            std::lock_guard lock(m);
            seen.push_back(req);
            a = answer;
        }
        return a ? a(req) : json_reply(500, R"({"error":{"message":"no answer set"}})");
    }};
    void set(std::function<HttpResponse(const HttpRequest&)> a) {
        std::lock_guard lock(m);
        answer = std::move(a);
    }
    std::size_t count() {
        std::lock_guard lock(m);
        return seen.size();
    }
    HttpRequest last() {
        std::lock_guard lock(m);
        return seen.back();
    }
};

struct Reply {
    int status = 0;
    std::optional<std::string> content_type;
    std::string body;
    json value() const { return json::parse(body, nullptr, false); }
    std::string code() const {
        auto v = value();
        return v.is_object() && v.contains("error") ? v["error"].value("code", "") : "";
    }
    std::string message() const {
        auto v = value();
        return v.is_object() && v.contains("error") ? v["error"].value("message", "") : "";
    }
};

class Bridge : public ::testing::Test {
  protected:
    void SetUp() override { start(std::string("device-token")); }
    void TearDown() override { stop(); }

    void start(std::optional<std::string> token, fs::path queue_path = {},
               uploads::Queue queue = {}, bridge::Options options = {}) {
        if (queue_path.empty()) queue_path = dir_ / "uploads.json";
        queue_path_ = queue_path;
        auto client = http::Client::create();
        ASSERT_TRUE(client);
        creds_ = std::make_shared<Creds>(hub_.server.base_url(), token);
        hub::Hub h(*client, creds_);
        runner_ = std::make_shared<runner::Runner>(queue_path, tus::Tuning{}, creds_, *client,
                                                   std::move(queue));
        plugins_ = plugins::Plugins::load(dir_ / "plugins.json", dir_ / "Applications",
                                          dir_ / "home", dir_ / "plugin-downloads");
        auto l = bridge::Listener::bind("127.0.0.1", 0, options);
        ASSERT_TRUE(l);
        listener_ = std::move(*l);
        auto made = bridge::router({h, runner_, plugins_});
        auto router = std::make_shared<bridge::Router>(*made);
        if (tweak_) tweak_(*router);
        server_ = std::thread([this, router] { (void)listener_->serve(router); });
    }
    void stop() {
        if (!listener_) return;
        listener_->close();
        server_.join();
        listener_.reset();
    }

    Reply call(const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& extra = "") {
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "X-Orvane-Bridge: 1\r\n" + extra;
        if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
        auto raw = testsupport::exchange(listener_->port(), req, 1, method == "HEAD");
        auto replies = testsupport::parse_responses(raw, method == "HEAD");
        EXPECT_EQ(replies.size(), 1u) << raw;
        if (replies.empty()) return {};
        return {replies[0].status, replies[0].header("content-type"), replies[0].body};
    }

    using Polls = std::vector<std::unique_ptr<testsupport::RawConnection>>;
    // 128 long polls on the hub's outbox, their queries taken in turn from
    // `queries`: only their own share (16) reaches the hub, and the rest are
    // told busy at once.
    void long_polls_over_their_share(const std::vector<std::string>& queries, Polls& polls) {
        for (std::size_t i = 0; i < 128; ++i) {
            polls.push_back(std::make_unique<testsupport::RawConnection>(listener_->port()));
            polls.back()->send("GET /v1/hub/relay/outbox?" + queries[i % queries.size()] +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n\r\n");
        }
        std::size_t told_busy = 0;
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                told_busy = 0;
                for (auto& p : polls)
                    if (p->closed_by_peer(5ms)) ++told_busy;
                return told_busy == 112;
            },
            60s))
            << told_busy << " told busy, the hub saw " << hub_.count();
        ASSERT_TRUE(testsupport::eventually([&] { return hub_.count() == 16; }, 60s));
    }

    fs::path file(const std::string& name, std::size_t size) {
        auto p = dir_ / name;
        testsupport::write_file(p, std::string(size, 'x'));
        return p;
    }

    // A hub that creates versions: the slot points at a relative tus URL.
    void hub_creates(std::optional<std::uint64_t> max_bytes = std::nullopt, std::string stills = "",
                     std::chrono::milliseconds delay = 0ms) {
        hub_.set([max_bytes, stills, delay](const HttpRequest& req) {
            json body = json::parse(req.body, nullptr, false);
            json version = {{"id", 77}};
            if (body.is_object() && body.contains("stills")) {
                json list = json::array();
                if (!stills.empty()) {
                    list = json::parse(stills);
                } else {
                    for (std::size_t i = 0; i < body["stills"].size(); ++i)
                        list.push_back({{"id", "s" + std::to_string(i)}});
                }
                version["stills"] = list;
            }
            json upload = {{"url", "/tus/files"}};
            if (max_bytes) upload["max_bytes"] = *max_bytes;
            auto reply = json_reply(201, json{{"version", version}, {"upload", upload}}.dump());
            reply.delay = delay;
            return reply;
        });
    }

    // The versions the hub was asked to make.
    std::size_t versions_made() {
        std::lock_guard lock(hub_.m);
        return std::count_if(hub_.seen.begin(), hub_.seen.end(),
                             [](const HttpRequest& r) { return r.method == "POST"; });
    }

    // Changes the real routes before the bridge serves them.
    std::function<void(bridge::Router&)> tweak_;
    testsupport::TempDir dir_;
    FakeHub hub_;
    std::shared_ptr<Creds> creds_;
    std::shared_ptr<runner::Runner> runner_;
    std::shared_ptr<plugins::Plugins> plugins_;
    fs::path queue_path_;
    std::unique_ptr<bridge::Listener> listener_;
    std::thread server_;
};

std::string version_body(const json& project, const json& title, const json& path) {
    return json{{"project_id", project}, {"title", title}, {"path", path}}.dump();
}

}  // namespace

TEST_F(Bridge, SendVersionRefusesBadInputBeforeTheHub) {
    auto f = file("cut.mov", 10).string();
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    struct Case {
        std::string name, body, code, message;
    };
    std::vector<Case> cases = {
        {"not json", "{nope", "bad_request", "Expected {project_id, title, path}"},
        {"title missing", R"({"project_id":1,"path":"/x"})", "bad_request",
         "Expected {project_id, title, path}"},
        {"title null", version_body(1, nullptr, f), "bad_request", ""},
        {"path twice", R"({"project_id":1,"title":"t","path":"/a","path":"/b"})", "bad_request",
         ""},
        {"trailing text", version_body(1, "t", f) + " x", "bad_request", ""},
        {"array of two", json::array({1, "t"}).dump(), "bad_request", ""},
        {"a string", R"("hello")", "bad_request", ""},
        {"project null", version_body(nullptr, "t", f), "bad_project_id",
         "project_id must be a simple id"},
        {"project empty", version_body("", "t", f), "bad_project_id", ""},
        {"project with slash", version_body("a/b", "t", f), "bad_project_id", ""},
        {"project object", version_body(json::object(), "t", f), "bad_project_id", ""},
        {"project fraction", version_body(1.5, "t", f), "bad_project_id", ""},
        {"blank title", version_body(1, " \t\n\u00a0", f), "bad_title", "title is required"},
        {"folder", version_body(1, "t", (dir_ / "folder").string()), "bad_path",
         (dir_ / "folder").string() + " is not a readable file"},
        {"missing file", version_body(1, "t", (dir_ / "gone.mov").string()), "bad_path", ""},
        {"dangling link", version_body(1, "t", (dir_ / "dangling").string()), "bad_path", ""},
        {"empty path", version_body(1, "t", ""), "bad_path", " is not a readable file"},
        {"nul in path", version_body(1, "t", f + std::string(1, '\0') + "x"), "bad_path", ""},
    };
    hub_creates();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("POST", "/v1/send-version", c.body);
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(r.code(), c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(r.message(), c.message);
        }
    }
    EXPECT_EQ(hub_.count(), 0u);
    EXPECT_TRUE(runner_->views().empty());
}

// While the keychain has not yet answered the read at start, the token may
// well be there: a route waits a moment for it, and is told busy, never
// "not signed in" (with its advice to paste a token), when it does not come.
TEST_F(Bridge, RoutesWaitForATokenTheKeychainIsStillReading) {
    auto f = file("cut.mov", 10);
    hub_creates();
    creds_->pend();
    std::thread keychain([&] {
        std::this_thread::sleep_for(300ms);
        creds_->arrive("late-token");
    });
    auto r = call("POST", "/v1/send-version", version_body(42, "Cut", f.string()));
    keychain.join();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(hub_.last().header("authorization"), "Bearer late-token");

    creds_->pend();
    const auto calls = hub_.count();
    struct Case {
        std::string what, method, target, body;
    };
    std::vector<Case> cases = {
        {"send-version", "POST", "/v1/send-version", version_body(42, "Cut", f.string())},
        {"send-stills", "POST", "/v1/send-stills",
         json{{"project_id", 42}, {"title", "S"}, {"paths", {f.string()}}}.dump()},
        {"proxy", "GET", "/v1/hub/me", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto refused = call(c.method, c.target, c.body);
        EXPECT_EQ(refused.status, 503) << refused.body;
        EXPECT_EQ(refused.code(), "busy");
    }
    EXPECT_EQ(hub_.count(), calls);
    EXPECT_EQ(call("GET", "/v1/status").value()["signed_in"], false);
}

TEST_F(Bridge, SendVersionQueuesTheFile) {
    auto f = file("cut.mov", 1000);
    fs::create_symlink(f, dir_ / "link.mov");
    hub_creates(1000);
    struct Case {
        std::string name, body, title, path, project;
    };
    std::vector<Case> cases = {
        {"object", version_body(42, "  Cut 1 ", f.string()), "  Cut 1 ", f.string(), "42"},
        {"extra key",
         R"({"project_id":"p_1","title":"t","path":")" + f.string() + R"(","extra":[1,{}]})", "t",
         f.string(), "p_1"},
        {"array", json::array({"p-2", "t", f.string()}).dump(), "t", f.string(), "p-2"},
        {"symbolic link", version_body("p", "t", (dir_ / "link.mov").string()), "t",
         (dir_ / "link.mov").string(), "p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("POST", "/v1/send-version", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.content_type, "application/json");
        auto req = hub_.last();
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.target, "/api/v1/projects/" + c.project + "/versions");
        EXPECT_EQ(req.header("authorization"), "Bearer device-token");
        EXPECT_EQ(json::parse(req.body), json({{"title", c.title}}));

        auto views = runner_->views();
        ASSERT_FALSE(views.empty());
        const auto& v = views.back();
        EXPECT_EQ(r.body, json({{"upload_id", v.upload_id}}).dump());
        EXPECT_EQ(v.project_id, c.project);
        EXPECT_EQ(v.title, c.title);
        EXPECT_EQ(v.path, c.path);
        EXPECT_EQ(v.bytes_total, 1000u);
        EXPECT_EQ(v.state, "queued");
    }
    // What reached the queue file: the absolute creation URL and the version.
    auto saved = uploads::Queue::load(queue_path_);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->uploads.size(), cases.size());
    EXPECT_EQ(saved->uploads[0].creation_url, hub_.server.base_url() + "/tus/files");
    EXPECT_EQ(saved->uploads[0].version_id, "77");
    EXPECT_FALSE(saved->uploads[0].still_id);
}

TEST_F(Bridge, SendVersionAfterTheHubCall) {
    auto f = file("cut.mov", 1000).string();
    struct Case {
        std::string name;
        std::function<HttpResponse(const HttpRequest&)> hub;
        int status;
        std::string code, message;
    };
    auto version = [](json id, json upload) {
        return [=](const HttpRequest&) {
            return json_reply(200, json{{"version", {{"id", id}}}, {"upload", upload}}.dump());
        };
    };
    std::vector<Case> cases = {
        {"one byte over the limit", version(1, {{"url", "/t"}, {"max_bytes", 999}}), 413,
         "too_large", "File is larger than the hub accepts"},
        {"limit equal to the size", version(1, {{"url", "/t"}, {"max_bytes", 1000}}), 200, "", ""},
        {"id null", version(nullptr, {{"url", "/t"}}), 502, "bad_hub_response",
         "Version response had no usable id or upload url"},
        {"id with a dot", version("1.2", {{"url", "/t"}}), 502, "bad_hub_response", ""},
        {"url unusable", version(1, {{"url", "http://"}}), 502, "bad_hub_response", ""},
        {"hub 404",
         [](const HttpRequest&) {
             return json_reply(404, R"({"error":{"message":"no such project"}})");
         },
         404, "hub_error", "no such project"},
        {"hub 422 plain",
         [](const HttpRequest&) {
             HttpResponse r;
             r.status = 422;
             r.body = "nope";
             return r;
         },
         422, "hub_error", "nope"},
        {"reply undecodable", [](const HttpRequest&) { return json_reply(200, "[]"); }, 502,
         "hub_unreachable", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub_.set(c.hub);
        auto before = runner_->views().size();
        auto r = call("POST", "/v1/send-version", version_body(1, "t", f));
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.code(), c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(r.message(), c.message);
        }
        EXPECT_EQ(runner_->views().size(), before + (c.status == 200 ? 1 : 0));
    }
}

// A hub (or a proxy before it) that reads the version's POST and drops the
// connection unanswered may have made the version: it gets the POST once,
// so no second version is made, and the panel is told the hub did not
// answer. The panel's earlier call leaves the bridge's connection to the hub
// open, as its calls do.
TEST_F(Bridge, AVersionPostTheHubDropsUnansweredIsSentOnce) {
    auto f = file("cut.mov", 1000).string();
    std::atomic<int> posts{0};
    hub_.set([&](const HttpRequest& req) {
        if (req.method != "POST") return json_reply(200, R"({"user":{"display_name":"Ann"}})");
        ++posts;
        return HttpResponse::dropped();
    });
    struct Case {
        std::string what, route, body;
    };
    std::vector<Case> cases = {
        {"a version", "/v1/send-version", version_body(1, "t", f)},
        {"stills", "/v1/send-stills",
         json{{"project_id", 1}, {"title", "t"}, {"paths", {f}}}.dump()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        posts = 0;
        ASSERT_EQ(call("GET", "/v1/hub/me").status, 200);
        auto r = call("POST", c.route, c.body);
        EXPECT_EQ(r.status, 502) << r.body;
        EXPECT_EQ(r.code(), "hub_unreachable");
        EXPECT_EQ(posts, 1);
        EXPECT_TRUE(runner_->views().empty());
    }
    hub_.set({});  // `posts` ends here
}

TEST_F(Bridge, NotSignedInAfterTheLocalChecks) {
    stop();
    start(std::nullopt);
    auto f = file("a.jpg", 3).string();
    auto r = call("POST", "/v1/send-version", version_body(1, "t", f));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.code(), "not_signed_in");
    EXPECT_EQ(r.message(), "Paste a device token in the Sabrook app settings");
    r = call("POST", "/v1/send-stills",
             json{{"project_id", 1}, {"title", "t"}, {"paths", {f}}}.dump());
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.code(), "not_signed_in");
    r = call("GET", "/v1/hub/me");
    EXPECT_EQ(r.status, 401);
    // Local checks still come first.
    r = call("POST", "/v1/send-version", version_body(1, "t", ""));
    EXPECT_EQ(r.code(), "bad_path");
    EXPECT_EQ(hub_.count(), 0u);
}

TEST_F(Bridge, AnUploadTheQueueCannotKeepIsRefusedAndTheStatusSaysWhy) {
    // An upload answered with an id but never written would vanish with a
    // crash while the panel believes it on its way: refused instead, before
    // the hub is asked once the queue is known not to be savable.
    stop();
    testsupport::write_file(dir_ / "blocker", "a file where a folder should be");
    start(std::string("device-token"), dir_ / "blocker" / "uploads.json");
    hub_creates();
    auto f = file("a.jpg", 3).string();
    const std::string why = "Uploads cannot be saved: Not a directory";
    testing::internal::CaptureStderr();
    auto r = call("POST", "/v1/send-version", version_body(1, "t", f));
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(r.code(), "queue_unsaved");
    EXPECT_EQ(r.message(), why);
    EXPECT_EQ(hub_.count(), 1u) << "the write failed after the version was made";
    auto s = call("POST", "/v1/send-stills",
                  json{{"project_id", 1}, {"title", "t"}, {"paths", {f, f}}}.dump());
    EXPECT_EQ(s.status, 507) << s.body;
    EXPECT_EQ(s.code(), "queue_unsaved");
    EXPECT_EQ(hub_.count(), 1u) << "known unsavable: refused before the hub";
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "queue save failed: Not a directory\n");
    EXPECT_TRUE(runner_->views().empty());

    hub_.set([](const HttpRequest&) { return json_reply(401, "{}"); });
    auto status = call("GET", "/v1/status").value();
    EXPECT_EQ(status["uploads_unsaved"], why);

    // Once the folder can be written again, uploads are taken.
    fs::remove(dir_ / "blocker");
    hub_creates();
    s = call("POST", "/v1/send-stills",
             json{{"project_id", 1}, {"title", "t"}, {"paths", {f, f}}}.dump());
    ASSERT_EQ(s.status, 200) << s.body;
    auto saved = uploads::Queue::load(queue_path_);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->uploads.size(), 2u);
    hub_.set([](const HttpRequest&) { return json_reply(401, "{}"); });
    EXPECT_EQ(call("GET", "/v1/status").value()["uploads_unsaved"], nullptr);
}

// A data folder on a share that stopped answering: the queue's write hangs
// for as long as the share does. Every send is still answered within its
// time, 507 with the reason, and the status says the uploads cannot be
// saved. Before, the first send-version was never answered and every later
// one waited behind it.
TEST_F(Bridge, ADataFolderThatStopsAnsweringStillAnswersEverySend) {
    std::string why;
    auto dead = testsupport::DeadMount::start(DEAD_MOUNT_SERVER, &why);
    if (!dead) GTEST_SKIP() << "no mount that never answers here: " << why;
    stop();
    start(std::string("device-token"), dead->path() / "uploads.json");
    runner_->save_limit = 2s;
    hub_creates();
    auto f = file("a.jpg", 3).string();
    const std::string unsaved = "Uploads cannot be saved: the data folder stopped answering";
    testing::internal::CaptureStderr();
    auto r = call("POST", "/v1/send-version", version_body(1, "t", f));
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(r.code(), "queue_unsaved");
    EXPECT_EQ(r.message(), unsaved);
    EXPECT_EQ(hub_.count(), 1u);
    // Known unsavable: refused at once, before the hub.
    r = call("POST", "/v1/send-version", version_body(1, "t", f));
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(r.message(), unsaved);
    auto s = call("POST", "/v1/send-stills",
                  json{{"project_id", 1}, {"title", "t"}, {"paths", {f}}}.dump());
    EXPECT_EQ(s.status, 507) << s.body;
    EXPECT_EQ(s.message(), unsaved);
    EXPECT_EQ(hub_.count(), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "queue save failed: the data folder stopped answering\n");
    EXPECT_TRUE(runner_->views().empty());
    hub_.set([](const HttpRequest&) { return json_reply(401, "{}"); });
    EXPECT_EQ(call("GET", "/v1/status").value()["uploads_unsaved"], unsaved);
}

// Sends arriving together as the queue's file fails: only the first has a
// version made on the hub, which its refused write leaves empty; the others
// wait for it and are refused before the hub is asked. Before, every send
// already past its check when the first write failed left an empty version.
TEST_F(Bridge, SendsAtOnceDuringAFailingSpellLeaveOneEmptyVersion) {
    struct Spell {
        const char* what;
        bool hangs;  // the folder stopped answering, else it cannot be written
        std::string reason;
    };
    const std::vector<Spell> spells = {
        {"a folder that cannot be written", false, "Not a directory"},
        {"a folder that stopped answering", true, std::string(runner::Runner::kFolderStopped)},
    };
    constexpr int kSends = 8;
    for (const auto& spell : spells) {
        SCOPED_TRACE(spell.what);
        std::string why;
        std::unique_ptr<testsupport::DeadMount> dead;
        fs::path queue_path = dir_ / "blocker" / "uploads.json";
        if (spell.hangs) {
            dead = testsupport::DeadMount::start(DEAD_MOUNT_SERVER, &why);
            if (!dead) {
                std::cerr << "skipped: no mount that never answers here: " << why << "\n";
                continue;
            }
            queue_path = dead->path() / "uploads.json";
        } else {
            testsupport::write_file(dir_ / "blocker", "a file where a folder should be");
        }
        stop();
        start(std::string("device-token"), queue_path);
        runner_->save_limit = 1s;
        // The hub takes a while: every send arrives while the first asks it.
        hub_creates(std::nullopt, "", 300ms);
        const auto before = versions_made();
        auto f = file("a.jpg", 3).string();
        std::vector<Reply> replies(kSends);
        {
            std::vector<std::jthread> sends;
            for (auto& r : replies)
                sends.emplace_back(
                    [&] { r = call("POST", "/v1/send-version", version_body(1, "t", f)); });
        }
        for (const auto& r : replies) {
            EXPECT_EQ(r.status, 507) << r.body;
            EXPECT_EQ(r.message(), "Uploads cannot be saved: " + spell.reason);
        }
        EXPECT_EQ(versions_made() - before, 1u);
        EXPECT_TRUE(runner_->views().empty());
        stop();
        fs::remove(dir_ / "blocker");
    }
}

// A send waiting for the one before it. While that one asks the hub, the
// wait is short: past the runner's hold the next send goes ahead, so a slow
// answer shuts no other send out; a send whose own time to wait ends first
// is told busy. While that one's write of the queue goes on, the waiting
// send is told the queue was still being saved, not that the data folder
// stopped answering, and no version is made for it. Before, every send asked
// the hub at once, and one that then waited out another's write was told
// the folder stopped answering, beside a version left empty.
TEST_F(Bridge, ASendWaitingForTheOneBeforeItGoesAheadOrIsToldWhatThatOneIsDoing) {
    struct Case {
        const char* what;
        bool folder_hangs;
        std::chrono::milliseconds first_hub_delay;  // the second's is none
        std::chrono::milliseconds hub_hold;
        int status;
        std::string message;   // of the second send's error
        std::size_t versions;  // when the second is answered
    };
    const std::vector<Case> cases = {
        {"asking the hub past the hold", false, 4000ms, 500ms, 200, "", 2},
        {"asking the hub, the second's wait over first", false, 4000ms, 10000ms, 503,
         "The bridge is busy; try again shortly", 1},
        {"writing the queue", true, 300ms, 500ms, 507,
         "Uploads cannot be saved: the queue was still being saved for an earlier change", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        std::unique_ptr<testsupport::DeadMount> dead;
        fs::path queue_path = dir_ / "data" / "uploads.json";
        if (c.folder_hangs) {
            dead = testsupport::DeadMount::start(DEAD_MOUNT_SERVER, &why);
            if (!dead) {
                std::cerr << "skipped: no mount that never answers here: " << why << "\n";
                continue;
            }
            queue_path = dead->path() / "uploads.json";
        }
        stop();
        bridge::Options options;
        // The second send waits for its turn 2 s (its time less what a
        // send keeps for the hub and the write); the first's write is given
        // up on only after 6 s.
        options.route_timeout = 12s;
        start(std::string("device-token"), queue_path, {}, options);
        runner_->save_limit = 6s;
        runner_->hub_hold = c.hub_hold;
        // The first send's project is one the hub is slow to make versions in.
        const auto delay = c.first_hub_delay;
        hub_creates();
        std::function<HttpResponse(const HttpRequest&)> creates;
        {
            std::lock_guard lock(hub_.m);
            creates = hub_.answer;
        }
        hub_.set([creates, delay](const HttpRequest& req) {
            auto reply = creates(req);
            if (req.target.starts_with("/api/v1/projects/1/")) reply.delay = delay;
            return reply;
        });
        const auto before = versions_made();
        auto f = file("a.jpg", 3).string();
        Reply first;
        std::jthread sending(
            [&] { first = call("POST", "/v1/send-version", version_body(1, "t", f)); });
        ASSERT_TRUE(testsupport::eventually([&] { return versions_made() > before; }, 30s));
        auto second = call("POST", "/v1/send-version", version_body(2, "t", f));
        EXPECT_EQ(second.status, c.status) << second.body;
        EXPECT_EQ(second.message(), c.message);
        EXPECT_EQ(versions_made() - before, c.versions);
        // Nothing is known wrong with the file while the first still writes.
        hub_.set([](const HttpRequest&) { return json_reply(401, "{}"); });
        EXPECT_EQ(call("GET", "/v1/status").value()["uploads_unsaved"], nullptr);
        sending.join();
        if (!c.folder_hangs) {
            EXPECT_EQ(first.status, 200) << first.body;
        }
        stop();
    }
}

TEST_F(Bridge, SendStillsWritesTheQueueOnceForAllItsFiles) {
    // On a queue of 1,500 records, 200 stills are one write of the file,
    // not one per file.
    stop();
    uploads::Queue q;
    for (int i = 0; i < 1500; ++i)
        q.uploads.push_back(uploads::Upload::create("p", "old " + std::to_string(i), "/x.mov", 10,
                                                    "v", "http://h/t"));
    start(std::string("device-token"), dir_ / "uploads.json", q);
    hub_creates();
    std::vector<std::string> paths;
    for (int i = 0; i < 200; ++i) paths.push_back(file("s" + std::to_string(i) + ".jpg", 3));
    // Every write of the queue ends in the rename of its temporary file.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir_.path().c_str(), IN_MOVED_TO), 0);
    auto r = call("POST", "/v1/send-stills",
                  json{{"project_id", 1}, {"title", "t"}, {"paths", paths}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    int writes = 0;
    alignas(inotify_event) char events[65536];
    for (;;) {
        auto n = ::read(watch, events, sizeof events);
        if (n <= 0) break;
        for (char* at = events; at < events + n;) {
            auto* e = reinterpret_cast<inotify_event*>(at);
            if (e->len && std::string(e->name) == "uploads.json") ++writes;
            at += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(runner_->views().size(), 1700u);
    auto saved = uploads::Queue::load(queue_path_);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->uploads.size(), 1700u);
}

TEST_F(Bridge, SendStillsChecksPathsInOrder) {
    std::vector<std::string> five;
    for (int i = 0; i < 5; ++i) five.push_back(file("s" + std::to_string(i) + ".jpg", 5).string());
    fs::create_directory(dir_ / "folder");
    five[2] = (dir_ / "folder").string();
    auto stills = [](json paths) {
        return json{{"project_id", "p"}, {"title", "t"}, {"paths", paths}}.dump();
    };
    auto one = file("one.jpg", 1).string();
    struct Case {
        std::string name, body, code, message;
    };
    std::vector<Case> cases = {
        {"not json", "[", "bad_request", "Expected {project_id, title, paths}"},
        {"number in paths", stills({one, 3}), "bad_request", ""},
        {"paths null", stills(nullptr), "bad_request", ""},
        {"no paths", stills(json::array()), "bad_request", "Send 1 to 200 files in paths"},
        {"201 paths", stills(std::vector<std::string>(201, one)), "bad_request",
         "Send 1 to 200 files in paths"},
        {"third of five is a folder", stills(five), "bad_path",
         five[2] + " is not a readable file"},
        {"ends in dot dot", stills({(dir_ / "folder" / "..").string()}), "bad_path", ""},
        {"root", stills({"/"}), "bad_path", ""},
        {"blank title", json{{"project_id", "p"}, {"title", " "}, {"paths", {one}}}.dump(),
         "bad_title", ""},
        {"bad project", json{{"project_id", true}, {"title", "t"}, {"paths", {one}}}.dump(),
         "bad_project_id", ""},
    };
    hub_creates();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("POST", "/v1/send-stills", c.body);
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(r.code(), c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(r.message(), c.message);
        }
    }
    EXPECT_EQ(hub_.count(), 0u);
    EXPECT_TRUE(runner_->views().empty());

    // 200 paths are accepted.
    auto r = call("POST", "/v1/send-stills", stills(std::vector<std::string>(200, one)));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(runner_->views().size(), 200u);
}

TEST_F(Bridge, SendStillsPairsStillIdsByPosition) {
    auto a = file("b.jpg", 10).string();
    auto b = file("a.jpg", 20).string();
    fs::create_directory(dir_ / "sub");
    auto c = file("sub/c.jpg", 30).string();
    hub_.set([](const HttpRequest&) {
        return json_reply(200,
                          R"({"version":{"id":"v9","stills":[{"id":11},{"id":"x_2"},{"id":-3}]},
                                  "upload":{"url":"https://tus.example/files/","max_bytes":30}})");
    });
    auto r =
        call("POST", "/v1/send-stills",
             json{{"project_id", 5}, {"title", " Stills "}, {"paths", {a, b, c + "/"}}}.dump());
    // A trailing slash on a regular file is no file.
    EXPECT_EQ(r.code(), "bad_path");

    r = call("POST", "/v1/send-stills",
             json{{"project_id", 5}, {"title", " Stills "}, {"paths", {a, b, c}}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    auto req = hub_.last();
    EXPECT_EQ(req.target, "/api/v1/projects/5/versions");
    EXPECT_EQ(
        req.body,
        R"({"kind":"stills","stills":[{"filename":"b.jpg"},{"filename":"a.jpg"},{"filename":"c.jpg"}],"title":" Stills "})");

    auto views = runner_->views();
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(r.value(),
              json({{"upload_ids", {views[0].upload_id, views[1].upload_id, views[2].upload_id}},
                    {"version_id", "v9"}}));
    auto saved = uploads::Queue::load(queue_path_);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->uploads.size(), 3u);
    std::vector<std::string> still_ids, paths;
    for (const auto& u : saved->uploads) {
        still_ids.push_back(u.still_id.value_or(""));
        paths.push_back(u.path);
        EXPECT_EQ(u.creation_url, "https://tus.example/files/");
        EXPECT_EQ(u.version_id, "v9");
        EXPECT_EQ(u.title, " Stills ");
    }
    EXPECT_EQ(still_ids, (std::vector<std::string>{"11", "x_2", "-3"}));
    EXPECT_EQ(paths, (std::vector<std::string>{a, b, c}));
}

TEST_F(Bridge, SendStillsRefusesAnUnusableReply) {
    auto a = file("a.jpg", 10).string();
    auto b = file("b.jpg", 10).string();
    struct Case {
        std::string name, stills;
        std::optional<std::uint64_t> max;
        int status;
        std::string code;
    };
    std::vector<Case> cases = {
        {"fewer still ids", R"([{"id":1}])", std::nullopt, 502, "bad_hub_response"},
        {"more still ids", R"([{"id":1},{"id":2},{"id":3}])", std::nullopt, 502,
         "bad_hub_response"},
        {"still id not simple", R"([{"id":1},{"id":"a b"}])", std::nullopt, 502,
         "bad_hub_response"},
        {"too large", R"([{"id":1},{"id":2}])", 9, 413, "too_large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub_creates(c.max, c.stills);
        auto r = call("POST", "/v1/send-stills",
                      json{{"project_id", 1}, {"title", "t"}, {"paths", {a, b}}}.dump());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code(), c.code);
    }
    EXPECT_EQ(hub_.count(), cases.size()) << "the version was created each time";
    EXPECT_TRUE(runner_->views().empty());
}

TEST_F(Bridge, StatusReportsUserAndUploads) {
    stop();
    uploads::Queue q;
    auto up = uploads::Upload::create("p", "T", "/x.mov", 10, "v", "http://h/t");
    q.uploads.push_back(up);
    auto failed = uploads::Upload::create("p", "F", "/y.mov", 20, "v", "http://h/t");
    failed.state = uploads::UploadState::failed("network: boom");
    q.uploads.push_back(failed);
    start(std::string("device-token"), dir_ / "uploads.json", q);

    hub_.set([](const HttpRequest& req) {
        EXPECT_EQ(req.target, "/api/v1/me");
        return json_reply(200,
                          R"({"user":{"display_name":"Ana","email":"a@x"},"needs_you_count":3})");
    });
    auto r = call("GET", "/v1/status");
    ASSERT_EQ(r.status, 200);
    auto expected_rows = json::array();
    expected_rows.push_back({{"bytes_sent", 0},
                             {"bytes_total", 10},
                             {"error", nullptr},
                             {"path", "/x.mov"},
                             {"project_id", "p"},
                             {"state", "queued"},
                             {"title", "T"},
                             {"upload_id", up.upload_id}});
    expected_rows.push_back({{"bytes_sent", 0},
                             {"bytes_total", 20},
                             {"error", "network: boom"},
                             {"path", "/y.mov"},
                             {"project_id", "p"},
                             {"state", "failed"},
                             {"title", "F"},
                             {"upload_id", failed.upload_id}});
    json expected = {{"hub_url", hub_.server.base_url()},
                     {"signed_in", true},
                     {"uploads", expected_rows},
                     {"uploads_unsaved", nullptr},
                     {"user", {{"display_name", "Ana"}}}};
    EXPECT_EQ(r.body, expected.dump());

    // Any failure of the user call only means not signed in.
    hub_.set([](const HttpRequest&) { return json_reply(500, "{}"); });
    r = call("GET", "/v1/status");
    expected["signed_in"] = false;
    expected["user"] = nullptr;
    EXPECT_EQ(r.body, expected.dump());

    // HEAD answers like GET, without the body.
    r = call("HEAD", "/v1/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
}

TEST_F(Bridge, StatusWithoutTokenOrHub) {
    stop();
    start(std::nullopt);
    auto r = call("GET", "/v1/status");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, json({{"hub_url", hub_.server.base_url()},
                            {"signed_in", false},
                            {"uploads", json::array()},
                            {"uploads_unsaved", nullptr},
                            {"user", nullptr}})
                          .dump());
    EXPECT_EQ(hub_.count(), 0u);
}

TEST_F(Bridge, PluginsBeforeAnyManifest) {
    auto r = call("GET", "/v1/plugins");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, R"({"auto_update":true,"plugins":[]})");
}

TEST_F(Bridge, ProxyPassesAllowedCallsThrough) {
    hub_.set([](const HttpRequest& req) {
        HttpResponse r;
        r.status = req.method == "POST" ? 202 : 404;
        r.headers.emplace_back("Content-Type", "text/x-hub; v=1");
        r.headers.emplace_back("X-Secret", "not passed on");
        r.body = "hub body for " + req.method;
        return r;
    });
    auto r = call("GET", "/v1/hub/me?a=1&b=x%20y");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.content_type, "text/x-hub; v=1");
    EXPECT_EQ(r.body, "hub body for GET");
    auto req = hub_.last();
    EXPECT_EQ(req.target, "/api/v1/me?a=1&b=x%20y");
    EXPECT_EQ(req.header("authorization"), "Bearer device-token");
    EXPECT_FALSE(req.header("content-type"));
    EXPECT_EQ(req.body, "");

    r = call("POST", "/v1/hub/presence", R"({"active":true})",
             "Content-Type: application/json; charset=utf-8\r\nX-Panel: 1\r\n");
    EXPECT_EQ(r.status, 202);
    req = hub_.last();
    EXPECT_EQ(req.target, "/api/v1/presence");
    EXPECT_EQ(req.body, R"({"active":true})");
    EXPECT_EQ(req.header("content-type"), "application/json; charset=utf-8");
    EXPECT_FALSE(req.header("x-panel"));
    EXPECT_FALSE(req.header("x-orvane-bridge"));

    r = call("PATCH", "/v1/hub/notes/abc-1", "x");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(hub_.last().target, "/api/v1/notes/abc-1");
    EXPECT_EQ(hub_.last().header("content-type"), "application/json");
}

TEST_F(Bridge, ProxyRefusesWhatIsNotAllowed) {
    hub_.set([](const HttpRequest&) { return json_reply(200, "{}"); });
    struct Case {
        std::string method, target;
    };
    std::vector<Case> cases = {
        {"POST", "/v1/hub/notes"},      {"POST", "/v1/hub/Presence"},
        {"DELETE", "/v1/hub/me"},       {"PUT", "/v1/hub/me"},
        {"HEAD", "/v1/hub/me"},         {"PATCH", "/v1/hub/notes"},
        {"PATCH", "/v1/hub/notes/a/b"}, {"GET", "/v1/hub/a/../me"},
        {"GET", "/v1/hub/a/%2E%2E/me"}, {"GET", "/v1/hub/me%7E"},
        {"GET", "/v1/hub/me/"},         {"GET", "/v1/hub/a//b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = call(c.method, c.target);
        EXPECT_EQ(r.status, 404);
        if (c.method != "HEAD") {
            EXPECT_EQ(r.code(), "not_proxied");
            EXPECT_EQ(r.message(), "That hub call is not available through the bridge");
        } else {
            EXPECT_EQ(r.body, "");
        }
    }
    EXPECT_EQ(hub_.count(), 0u);
}

TEST_F(Bridge, ProxyReplyFraming) {
    struct Case {
        std::string name;
        HttpResponse hub;
        int status;
        std::optional<std::string> content_type;
        std::string body;
    };
    HttpResponse no_type;
    no_type.status = 200;
    no_type.body = "[1]";
    HttpResponse no_content;
    no_content.status = 204;
    HttpResponse not_modified;
    not_modified.status = 304;
    HttpResponse odd;
    odd.raw = "HTTP/1.1 599 Odd\r\nContent-Length: 2\r\n\r\nok";
    std::vector<Case> cases = {
        {"no content type", no_type, 200, "application/json", "[1]"},
        {"no content", no_content, 204, "application/json", ""},
        {"not modified", not_modified, 304, "application/json", ""},
        {"unusual status", odd, 599, "application/json", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub_.set([h = c.hub](const HttpRequest&) { return h; });
        auto r = call("GET", "/v1/hub/things");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.content_type, c.content_type);
        EXPECT_EQ(r.body, c.body);
    }
    // A 204 followed by another request on the same connection: the framing held.
    hub_.set([no_content](const HttpRequest&) { return no_content; });
    testsupport::RawConnection conn(listener_->port());
    std::string req = "GET /v1/hub/x HTTP/1.1\r\nHost: localhost\r\nX-Orvane-Bridge: 1\r\n\r\n";
    conn.send(req + req);
    auto first = conn.read_reply();
    auto second = conn.read_reply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 204);
    EXPECT_EQ(second->status, 204);
}

TEST(BridgeHubErrors, MapToReplies) {
    struct Case {
        hub::HubError error;
        unsigned status;
        std::string code;
    };
    std::vector<Case> cases = {
        {hub::HubError::not_signed_in(), 401, "not_signed_in"},
        {hub::HubError::bad_url("empty host"), 502, "hub_unreachable"},
        {hub::HubError::network("timed out"), 502, "hub_unreachable"},
        {hub::HubError::decode("eof"), 502, "hub_unreachable"},
        {hub::HubError::status_error(404, "gone"), 404, "hub_error"},
        {hub::HubError::status_error(999, "x"), 999, "hub_error"},
        {hub::HubError::status_error(1000, "x"), 502, "hub_error"},
        {hub::HubError::status_error(0, "x"), 502, "hub_error"},
        {hub::HubError::status_error(101, "x"), 502, "hub_error"},
    };
    for (const auto& c : cases) {
        auto r = bridge::hub_err(c.error);
        EXPECT_EQ(r.status, c.status);
        auto v = json::parse(r.body);
        EXPECT_EQ(v["error"]["code"], c.code);
        if (c.code == "hub_unreachable") {
            EXPECT_EQ(v["error"]["message"], c.error.text());
        }
        if (c.code == "hub_error") {
            EXPECT_EQ(v["error"]["message"], c.error.message);
        }
    }
}

// Attacks on the bridge with a hub that never answers: each shows that a
// panel is still served, and in its time.
namespace {

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n\r\n";
}

HttpResponse silent(const HttpRequest&) {
    HttpResponse r;
    r.hang = true;
    return r;
}

// The hub's long poll: it answers after 25 s when nothing comes, longer than
// the bridge's route time.
HttpResponse long_poll(const HttpRequest&) {
    auto r = json_reply(200, R"({"messages":[]})");
    r.delay = 25s;
    return r;
}

// A hub whose long poll holds and whose other calls answer at once.
void hub_with_long_poll(FakeHub& hub) {
    hub.set([](const HttpRequest& req) {
        if (req.target.starts_with("/api/v1/relay/outbox")) return long_poll(req);
        if (req.target.starts_with("/api/v1/me"))
            return json_reply(200, R"({"user":{"display_name":"Ada"},"needs_you_count":0})");
        if (req.target.starts_with("/api/v1/presence")) return json_reply(201, R"({"ok":true})");
        json version = {{"id", 77}};
        return json_reply(201,
                          json{{"version", version}, {"upload", {{"url", "/tus/files"}}}}.dump());
    });
}

std::string post(const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each peer either still waits, or was told busy, whole, before its
// connection closed; a long poll that ran may also have ended at the
// bridge's route time (15 s, on a machine slow enough), as hub_unreachable.
void expect_waiting_or_told_busy(std::vector<std::unique_ptr<testsupport::RawConnection>>& peers,
                                 std::size_t& told_busy) {
    for (auto& p : peers) {
        auto reply = p->read_reply(5ms);
        if (!reply) {
            EXPECT_FALSE(p->closed_by_peer(5ms)) << "closed without a reply";
            continue;
        }
        auto v = json::parse(reply->body, nullptr, false);
        std::string code = v.is_object() && v.contains("error") ? v["error"].value("code", "") : "";
        if (reply->status == 502 && code == "hub_unreachable") continue;
        ++told_busy;
        EXPECT_EQ(reply->status, 503);
        EXPECT_EQ(code, "busy") << reply->body;
        EXPECT_EQ(reply->header("connection"), "close");
    }
}

}  // namespace

TEST_F(Bridge, StatusIsAnsweredInItsTimeWhileTheHubIsSilent) {
    stop();
    bridge::Options options;
    options.route_timeout = 2s;
    start(std::string("device-token"), {}, {}, options);
    hub_.set(silent);
    // Twice as many status requests as there are workers, all kept open.
    std::vector<std::unique_ptr<testsupport::RawConnection>> waiting;
    for (int i = 0; i < 64; ++i) {
        waiting.push_back(std::make_unique<testsupport::RawConnection>(listener_->port()));
        waiting.back()->send(get("/v1/status"));
    }
    ASSERT_TRUE(testsupport::eventually([&] { return hub_.count() > 0; }, 60s));
    // The plugin list needs no hub and is answered while they wait.
    auto r = call("GET", "/v1/plugins");
    EXPECT_EQ(r.status, 200);
    // Every status is answered within a few times its time (a silent hub
    // held the later ones for a minute and more), as when the hub is down.
    for (auto& c : waiting) {
        auto reply = c->read_reply(10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        auto body = json::parse(reply->body, nullptr, false);
        EXPECT_EQ(body["signed_in"], false);
        EXPECT_EQ(body["user"], nullptr);
    }
}

TEST_F(Bridge, AFloodThatLeavesDoesNotHoldThePanelUp) {
    // The user call never answers; the panel's own proxied call does.
    hub_.set([](const HttpRequest& req) {
        if (req.target.starts_with("/api/v1/me")) return silent(req);
        return json_reply(200, R"({"ok":true})");
    });
    // A local process sends status requests and leaves at once, three
    // times as many as there are workers.
    for (int i = 0; i < 100; ++i) {
        testsupport::RawConnection c(listener_->port());
        c.send(get("/v1/status"));
    }
    // Each left its route and its hub call behind, so the panel's call goes
    // out at once (before, it waited behind them for 15 s and more).
    auto raw = testsupport::exchange(listener_->port(), get("/v1/hub/projects"), 1, false, 10s);
    auto replies = testsupport::parse_responses(raw);
    ASSERT_EQ(replies.size(), 1u) << "not answered in 10 s";
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body, R"({"ok":true})");
}

TEST_F(Bridge, WorkBeyondTheShareIsToldBusyStatusIsAnsweredAndNewcomersAreServed) {
    stop();
    bridge::Options options;
    options.max_connections = 16;  // at most 7 routes wait on the hub, and one long poll
    start(std::string("device-token"), {}, {}, options);
    hub_.set(silent);
    std::vector<std::unique_ptr<testsupport::RawConnection>> conns;
    for (int i = 0; i < 7; ++i) {
        conns.push_back(std::make_unique<testsupport::RawConnection>(listener_->port()));
        conns.back()->send(get("/v1/hub/projects"));
    }
    ASSERT_TRUE(testsupport::eventually([&] { return hub_.count() == 7; }, 60s));
    // A proxied call over the share hears so at once; a status request is
    // answered from what the program knows without the hub, as when the hub
    // does not answer in time (before, it was told busy too).
    for (int i = 0; i < 4; ++i) {
        testsupport::RawConnection c(listener_->port());
        c.send(get("/v1/hub/projects"));
        auto reply = c.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 503);
        EXPECT_EQ(json::parse(reply->body)["error"]["code"], "busy");
        EXPECT_TRUE(c.closed_by_peer());
        auto r = call("GET", "/v1/status");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.value()["signed_in"], false);
        EXPECT_EQ(r.value()["hub_url"], hub_.server.base_url());
    }
    EXPECT_EQ(hub_.count(), 7u);
    for (int i = 0; i < 20; ++i) {
        auto r = call("GET", "/v1/plugins");
        EXPECT_EQ(r.status, 200);
    }
}

// A status request whose time ends while every worker is taken by a route
// that overruns its own. Before, it was answered 200 with an empty body
// and no content type.
TEST_F(Bridge, StatusAtItsDeadlineAnswersFromWhatIsKnownLocally) {
    stop();
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> overrunning{0};
    auto release = [&] {
        {
            std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
    };
    // Whatever the test finds, the overrunning route ends before what it waits on.
    struct Releaser {
        std::function<void()> f;
        ~Releaser() { f(); }
    } releaser{release};
    tweak_ = [&](bridge::Router& r) {
        r.send_version = [&](std::string_view, const bridge::Call&) {
            ++overrunning;
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return released; });
            return bridge::busy();
        };
    };
    bridge::Options options;
    options.max_workers = 1;
    options.route_timeout = 500ms;
    uploads::Queue queue;
    queue.uploads.push_back(
        uploads::Upload::create("7", "Cut", "/tmp/cut.mov", 10, "v1", "http://h/t"));
    start(std::string("device-token"), {}, std::move(queue), options);
    hub_.set(
        [](const HttpRequest&) { return json_reply(200, R"({"user":{"display_name":"Ada"}})"); });
    testsupport::RawConnection overrun(listener_->port());
    overrun.send(
        "POST /v1/send-version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: "
        "1\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_TRUE(testsupport::eventually([&] { return overrunning == 1; }, 60s));
    auto r = call("GET", "/v1/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    auto v = r.value();
    ASSERT_TRUE(v.is_object()) << "body: " << r.body;
    EXPECT_EQ(v["hub_url"], hub_.server.base_url());
    EXPECT_EQ(v["signed_in"], false);
    EXPECT_EQ(v["user"], nullptr);
    ASSERT_EQ(v["uploads"].size(), 1u);
    EXPECT_EQ(v["uploads"][0]["title"], "Cut");
    EXPECT_EQ(hub_.count(), 0u);
    release();
    EXPECT_TRUE(overrun.read_reply());
}

// A network share that stopped answering: a look-up in it hangs in the
// kernel for as long as the share does, and nothing interrupts it.
TEST_F(Bridge, LookupsHangingInADeadMountCostOtherFilesNothing) {
    std::string why;
    auto dead = testsupport::DeadMount::start(DEAD_MOUNT_SERVER, &why);
    if (!dead) GTEST_SKIP() << "no mount that never answers here: " << why;
    hub_creates();
    auto post = [](const std::string& target, const std::string& body) {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n" +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // Two dozen panels send files on it, each on a connection of its own.
    constexpr std::size_t kHung = 24;
    std::vector<std::unique_ptr<testsupport::RawConnection>> hung;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < kHung; ++i) {
        paths.push_back((dead->path() / ("take-" + std::to_string(i) + ".mov")).string());
        hung.push_back(std::make_unique<testsupport::RawConnection>(listener_->port()));
        hung.back()->send(post("/v1/send-version", version_body(7, "cut", paths.back())));
    }
    EXPECT_TRUE(testsupport::eventually([&] { return dead->lookups() >= kHung; }, 20s))
        << "only " << dead->lookups() << " look-ups reached the mount";
    // A file on the local disk is sent as usual while they hang (before, it
    // waited behind them and was refused as unreadable).
    auto good = file("cut.mov", 10).string();
    auto r = call("POST", "/v1/send-version", version_body(7, "cut", good));
    EXPECT_EQ(r.status, 200) << r.body;
    r = call("POST", "/v1/send-stills",
             json{{"project_id", 7}, {"title", "stills"}, {"paths", {good}}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // A look-up that does not end in time counts as not readable.
    for (std::size_t i = 0; i < kHung; ++i) {
        auto reply = hung[i]->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 422);
        auto v = json::parse(reply->body, nullptr, false);
        EXPECT_EQ(v["error"]["code"], "bad_path");
        EXPECT_EQ(v["error"]["message"], paths[i] + " is not a readable file");
    }
    // The look-ups still hang, and cost the next local file nothing either.
    EXPECT_EQ(call("POST", "/v1/send-version", version_body(7, "cut", good)).status, 200);
    EXPECT_EQ(runner_->views().size(), 3u);
}

// When every look-up thread hangs in a dead mount, a look-up that no thread
// can make says nothing of its file. Before, a healthy local file was then
// refused 422 "is not a readable file".
TEST_F(Bridge, ALookUpNeverMadeIsBusyNotABadPath) {
    std::string why;
    auto dead = testsupport::DeadMount::start(DEAD_MOUNT_SERVER, &why);
    if (!dead) GTEST_SKIP() << "no mount that never answers here: " << why;
    stop();
    bridge::Options options;
    options.max_workers = 160;  // every hung send runs at once
    options.max_hub_work = 400;
    options.max_connections = 1000;
    start(std::string("device-token"), {}, {}, options);
    hub_creates();
    // As many sends of files on it as there are look-up threads.
    constexpr std::size_t kHung = 128;
    std::vector<std::unique_ptr<testsupport::RawConnection>> hung;
    for (std::size_t i = 0; i < kHung; ++i) {
        auto path = (dead->path() / ("take-" + std::to_string(i) + ".mov")).string();
        hung.push_back(std::make_unique<testsupport::RawConnection>(listener_->port()));
        hung.back()->send(post("/v1/send-version", version_body(7, "cut", path)));
    }
    ASSERT_TRUE(testsupport::eventually([&] { return dead->lookups() >= kHung; }, 60s))
        << "only " << dead->lookups() << " look-ups reached the mount";
    auto good = file("cut.mov", 10).string();
    // The one busy reply, as for every refusal: before, this one kept its
    // connection open.
    for (const auto& bytes :
         {post("/v1/send-version", version_body(7, "cut", good)),
          post("/v1/send-stills",
               json{{"project_id", 7}, {"title", "stills"}, {"paths", {good}}}.dump())}) {
        testsupport::RawConnection c(listener_->port());
        c.send(bytes);
        auto reply = c.read_reply();
        ASSERT_TRUE(reply) << "closed without a reply";
        EXPECT_EQ(reply->status, 503) << reply->body;
        EXPECT_EQ(json::parse(reply->body, nullptr, false)["error"]["code"], "busy");
        EXPECT_EQ(reply->header("content-type"), "application/json");
        EXPECT_EQ(reply->header("connection"), "close");
        EXPECT_TRUE(c.closed_by_peer());
    }
    EXPECT_EQ(call("GET", "/v1/plugins").status, 200);
    EXPECT_TRUE(runner_->views().empty());
    // The look-ups that hang still count as not readable.
    auto reply = hung.front()->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 422);
}

// A client that sends its whole request and then closes its sending side
// (shutdown(SHUT_WR)) still reads: what the bridge answers without the hub
// reaches it; a wait on the hub is stopped and answers nothing.
TEST_F(Bridge, AHalfClosedPeerIsAnsweredWhatNeedsNoHub) {
    auto good = file("cut.mov", 10).string();
    auto missing = (dir_ / "missing.mov").string();
    auto request = [](const std::string& method, const std::string& target,
                      const std::string& body = "") {
        std::string r =
            method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n";
        if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + body;
    };
    struct Case {
        std::string what;
        bool signed_in;
        std::string request;
        int status;  // 0: no reply, the connection closes
        std::string code;
    };
    std::vector<Case> cases = {
        {"status, signed out", false, get("/v1/status"), 200, ""},
        {"send-version, not JSON", true, request("POST", "/v1/send-version", "["), 422,
         "bad_request"},
        {"send-stills, blank title", true,
         request("POST", "/v1/send-stills",
                 json{{"project_id", 7}, {"title", " "}, {"paths", {good}}}.dump()),
         422, "bad_title"},
        {"send-version, missing file", true,
         request("POST", "/v1/send-version", version_body(7, "cut", missing)), 422, "bad_path"},
        {"send-version, signed out", false,
         request("POST", "/v1/send-version", version_body(7, "cut", good)), 401, "not_signed_in"},
        {"proxy, not allowed", true, request("DELETE", "/v1/hub/me"), 404, "not_proxied"},
        {"proxy, signed out", false, get("/v1/hub/me"), 401, "not_signed_in"},
        {"status, signed in", true, get("/v1/status"), 0, ""},
        {"proxy, signed in", true, get("/v1/hub/me"), 0, ""},
        {"send-version, signed in", true,
         request("POST", "/v1/send-version", version_body(7, "cut", good)), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stop();
        start(c.signed_in ? std::optional<std::string>("device-token") : std::nullopt);
        hub_.set(silent);
        auto replies =
            testsupport::parse_responses(testsupport::raw_exchange(listener_->port(), c.request));
        if (c.status == 0) {
            // Before, the hub's silence was waited for and then told as an
            // answer ("signed_in": false, hub_unreachable).
            EXPECT_TRUE(replies.empty());
            continue;
        }
        ASSERT_EQ(replies.size(), 1u) << "no reply";
        EXPECT_EQ(replies[0].status, c.status);
        auto v = json::parse(replies[0].body, nullptr, false);
        if (c.code.empty())
            EXPECT_EQ(v["signed_in"], false);
        else
            EXPECT_EQ(v["error"]["code"], c.code);
    }
    EXPECT_TRUE(runner_->views().empty());
}

TEST_F(Bridge, APeerThatHalfClosesWhileTheHubThinksStopsTheHubCall) {
    hub_.set(silent);
    for (const auto& target : {"/v1/status", "/v1/hub/me"}) {
        SCOPED_TRACE(target);
        auto before = hub_.count();
        testsupport::RawConnection c(listener_->port());
        c.send(get(target));
        ASSERT_TRUE(testsupport::eventually([&] { return hub_.count() > before; }, 60s));
        c.shut_send();
        // The hub call is given up, and nothing is said for it (waited for,
        // it would end after 15 s as not signed in, or hub_unreachable).
        EXPECT_TRUE(c.closed_by_peer());
        EXPECT_FALSE(c.read_reply(0ms));
    }
}

TEST_F(Bridge, PeersHoldingBodiesCannotShutAPanelsPostsOut) {
    stop();
    bridge::Options options;
    options.body_timeout = 120s;  // only the bound on bodies may close them here
    start(std::string("device-token"), {}, {}, options);
    hub_creates();
    auto port = listener_->port();
    auto post = [](const std::string& target, const std::string& framing) {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n" +
               framing + "\r\n";
    };
    const std::string declared = "Content-Length: " + std::to_string(bridge::kBodyLimit) + "\r\n";
    // Local processes announce bodies at the limit, chunked or not, and send
    // nothing more; others send most of one and stall, more than fit at once.
    std::vector<std::unique_ptr<testsupport::RawConnection>> hostile;
    for (int i = 0; i < 16; ++i) {
        hostile.push_back(std::make_unique<testsupport::RawConnection>(port));
        hostile.back()->send(post(i % 2 ? "/v1/send-version" : "/v1/hub/presence",
                                  i % 4 < 2 ? declared : "Transfer-Encoding: chunked\r\n"));
    }
    for (int i = 0; i < 6; ++i) {
        hostile.push_back(std::make_unique<testsupport::RawConnection>(port));
        hostile.back()->send(post("/v1/send-version", declared) +
                             std::string(bridge::kBodyLimit - 1000, ' '));
    }
    ASSERT_TRUE(testsupport::eventually(
        [&] { return listener_->body_bytes() >= 3 * bridge::kBodyLimit; }, 60s));
    // Every kind of panel POST is served beside them (before, four such
    // peers had each one told busy for as long as they stayed).
    auto f = file("cut.mov", 100).string();
    auto r = call("POST", "/v1/send-version", version_body(1, "Cut", f));
    EXPECT_EQ(r.status, 200) << r.body;
    r = call("POST", "/v1/send-stills",
             json{{"project_id", 1}, {"title", "Stills"}, {"paths", {f, f}}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    r = call("POST", "/v1/hub/presence", R"({"active":true})");
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(runner_->views().size(), 3u);
    EXPECT_LE(listener_->body_bytes(), bridge::Options{}.body_budget);
    // Those that announced and sent nothing hold nothing and are left alone.
    for (int i = 0; i < 16; ++i) EXPECT_FALSE(hostile[std::size_t(i)]->closed_by_peer(10ms)) << i;
}

TEST_F(Bridge, RepliesNotTakenAreBoundedInTotal) {
    stop();
    bridge::Options options;
    options.reply_budget = 16 * 1024 * 1024;  // two of the replies below
    options.write_timeout = 120s;             // only the bound may close them here
    start(std::string("device-token"), {}, {}, options);
    const std::string big(6 * 1024 * 1024, 'x');
    hub_.set([big](const HttpRequest& req) {
        if (req.target == "/api/v1/big") return json_reply(200, big);
        return json_reply(200, R"({"ok":true})");
    });
    // A local process asks for a large hub reply eight times and never reads.
    std::vector<std::unique_ptr<testsupport::RawConnection>> hostile;
    for (int i = 0; i < 8; ++i) {
        hostile.push_back(std::make_unique<testsupport::RawConnection>(listener_->port()));
        hostile.back()->send(get("/v1/hub/big"));
    }
    ASSERT_TRUE(testsupport::eventually([&] { return hub_.count() == 8; }, 60s));
    // Those whose replies waited longest were closed to make room (before,
    // every reply was held whole until its peer took it or half a minute
    // passed).
    EXPECT_TRUE(testsupport::eventually([&] { return listener_->connections() <= 2; }, 30s));
    EXPECT_LE(listener_->reply_bytes(), options.reply_budget);
    // A panel is served meanwhile, a large hub reply too.
    EXPECT_EQ(call("GET", "/v1/plugins").status, 200);
    EXPECT_EQ(call("GET", "/v1/hub/projects").body, R"({"ok":true})");
    // Told busy only while replies still being read from the hub take the
    // room, it is served when it asks again.
    Reply r;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            r = call("GET", "/v1/hub/big");
            return r.status != 503;
        },
        60s));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), big.size());
    EXPECT_LE(listener_->reply_bytes(), options.reply_budget);
}

// As many long polls as the bridge ran hub routes at once. Before, they took
// every place, and send-version, presence and status were told busy for as
// long as they stayed (the test asserted that as wanted).
TEST_F(Bridge, LongPollsOnTheHubCannotShutThePanelsRoutesOut) {
    hub_with_long_poll(hub_);
    Polls polls;
    long_polls_over_their_share({"wait=25"}, polls);
    if (HasFatalFailure()) return;
    std::size_t told_busy = 0;
    auto f = file("cut.mov", 100).string();
    auto r = call("POST", "/v1/send-version", version_body(1, "Cut", f));
    EXPECT_EQ(r.status, 200) << r.body;
    r = call("POST", "/v1/hub/presence", R"({"active":true})");
    EXPECT_EQ(r.status, 201) << r.body;
    r = call("GET", "/v1/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.value()["signed_in"], true);
    EXPECT_EQ(r.value()["user"]["display_name"], "Ada");
    EXPECT_EQ(call("GET", "/v1/plugins").status, 200);
    // What each long poll received: nothing yet, or the busy reply.
    told_busy = 0;
    expect_waiting_or_told_busy(polls, told_busy);
    EXPECT_EQ(told_busy, 112u);
}

// Long polls spelt as the hub reads them but not as they were matched: the
// query goes to the hub as it came, and a hub decodes its names. Before,
// these took the panels' share: send-version was told busy and status said
// signed out.
TEST_F(Bridge, LongPollsSpeltOtherwiseAreStillLongPolls) {
    hub_with_long_poll(hub_);
    const std::vector<std::string> spellings = {
        "%77ait=25", "w%61%69t=25", "WAIT=25", "after=9;wait=25", "wait[]=25", "x=1&W%41it=25",
    };
    Polls polls;
    long_polls_over_their_share(spellings, polls);
    if (HasFatalFailure()) return;
    std::size_t told_busy = 0;
    // Every panel route is served beside them, status signed in.
    auto f = file("cut.mov", 100).string();
    auto r = call("POST", "/v1/send-version", version_body(1, "Cut", f));
    EXPECT_EQ(r.status, 200) << r.body;
    r = call("POST", "/v1/hub/presence", R"({"active":true})");
    EXPECT_EQ(r.status, 201) << r.body;
    r = call("GET", "/v1/hub/projects");
    EXPECT_NE(r.code(), "busy") << r.body;
    r = call("GET", "/v1/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.value()["signed_in"], true);
    EXPECT_EQ(call("GET", "/v1/plugins").status, 200);
    // Each poll still waits on the hub, or was told busy, whole.
    told_busy = 0;
    expect_waiting_or_told_busy(polls, told_busy);
    EXPECT_EQ(told_busy, 112u);
    // The hub saw each query as it was sent.
    std::lock_guard lock(hub_.m);
    for (const auto& seen : hub_.seen) {
        if (!seen.target.starts_with("/api/v1/relay/outbox")) continue;
        auto query = seen.target.substr(seen.target.find('?') + 1);
        EXPECT_NE(std::find(spellings.begin(), spellings.end(), query), spellings.end()) << query;
    }
}

// Holders that send whole bodies on the long poll (so their routes run) beside
// a panel whose 20 KiB body arrives in two halves, as from a busy host.
// Before, the holders' bodies filled the room and the panel's POSTs were
// told busy, or closed without a word, for as long as they stayed.
TEST_F(Bridge, HoldersOfWholeBodiesCannotShutAPanelsPostsOut) {
    hub_with_long_poll(hub_);
    auto body_get = [](std::size_t size) {
        return "GET /v1/hub/relay/outbox?wait=25 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "X-Orvane-Bridge: 1\r\nContent-Length: " +
               std::to_string(size) + "\r\n\r\n" + std::string(size, 'h');
    };
    std::vector<std::unique_ptr<testsupport::RawConnection>> holders;
    for (int i = 0; i < 35; ++i) {
        holders.push_back(std::make_unique<testsupport::RawConnection>(listener_->port()));
        holders.back()->send(body_get(i < 3 ? 1536 * 1024 : 60000));
    }
    ASSERT_TRUE(testsupport::eventually([&] { return hub_.count() >= 16; }, 60s));
    auto f = file("cut.mov", 100).string();
    auto body = version_body(1, std::string(20000, 't'), f);
    auto request = post("/v1/send-version", body);
    auto half = request.size() - body.size() / 2;
    testsupport::RawConnection panel(listener_->port());
    panel.send(request.substr(0, half));
    std::this_thread::sleep_for(300ms);  // shapes the peer; nothing is timed
    panel.send(request.substr(half));
    auto reply = panel.read_reply();
    ASSERT_TRUE(reply) << "closed without a reply";
    EXPECT_EQ(reply->status, 200) << reply->body;
    auto r = call("POST", "/v1/hub/presence", R"({"active":true})");
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(runner_->views().size(), 1u);
    EXPECT_LE(listener_->body_bytes(), bridge::Options{}.body_budget);
    std::size_t told_busy = 0;
    expect_waiting_or_told_busy(holders, told_busy);
}

// A panel reads a 6 MiB proxied reply at 1 MiB/s; meanwhile another peer's
// reply waits unread, and a third asks for one when there is no room.
// Before, the panel's reply counted as waiting and was closed for the
// newcomer's: cut short after its head. Now a reply is never cut while its
// peer reads, and the newcomer is refused before its head.
TEST_F(Bridge, ASlowReaderGetsItsWholeReplyAndANewcomerIsRefusedBeforeItsHead) {
    stop();
    bridge::Options options;
    options.reply_budget = 16 * 1024 * 1024;  // room for two such replies
    options.write_timeout = 120s;             // only the room may close them here
    start(std::string("device-token"), {}, {}, options);
    const std::string big(6 * 1024 * 1024, 'x');
    hub_.set([&big](const HttpRequest&) { return json_reply(200, big); });
    auto port = listener_->port();
    std::optional<testsupport::RawResponse> slow;
    testsupport::RawConnection panel(port);
    panel.send(get("/v1/hub/big"));
    std::jthread reader([&] { slow = panel.read_reply_slowly(1024 * 1024); });
    ASSERT_TRUE(testsupport::eventually([&] { return hub_.count() == 1; }, 60s));
    ASSERT_TRUE(
        testsupport::eventually([&] { return listener_->reply_bytes() >= big.size(); }, 60s));
    testsupport::RawConnection unread(port);
    unread.send(get("/v1/hub/big"));
    // Both held, unless the socket buffers took the panel's rest meanwhile
    // (a loaded machine): then the newcomer simply finds room.
    ASSERT_TRUE(testsupport::eventually([&] { return hub_.count() == 2; }, 60s));
    testsupport::eventually([&] { return listener_->reply_bytes() >= 2 * big.size(); }, 10s);
    testsupport::RawConnection newcomer(port);
    newcomer.send(get("/v1/hub/big"));
    auto reply = newcomer.read_reply();
    ASSERT_TRUE(reply) << "cut short";
    // Busy, unless the unread reply had stalled long enough to give way (or
    // there was room after all).
    if (reply->status == 503)
        EXPECT_EQ(json::parse(reply->body)["error"]["code"], "busy");
    else
        EXPECT_EQ(reply->body.size(), big.size());
    reader.join();
    ASSERT_TRUE(slow) << "the slow reader's reply was cut";
    EXPECT_EQ(slow->status, 200);
    EXPECT_EQ(slow->body.size(), big.size());
    EXPECT_LE(listener_->reply_bytes(), options.reply_budget);
}

// Holders of whole bodies on the long poll (four of 1 to 2 MiB, fifteen of
// 64 KiB) and a peer that keeps sending 64 KiB bodies that are not JSON to
// send-version, beside a panel whose 20 KiB body comes in three pieces a
// quarter of a second apart. Before, the panel's connection was closed
// with nothing written.
TEST_F(Bridge, APanelsBodyInPiecesBesideHoldersAndASpammerIsServed) {
    hub_with_long_poll(hub_);
    auto body_get = [](std::size_t size) {
        return "GET /v1/hub/relay/outbox?wait=25 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "X-Orvane-Bridge: 1\r\nContent-Length: " +
               std::to_string(size) + "\r\n\r\n" + std::string(size, 'h');
    };
    std::vector<std::unique_ptr<testsupport::RawConnection>> holders;
    for (std::size_t size : {std::size_t(2) << 20, std::size_t(2) << 20, std::size_t(1536) << 10,
                             std::size_t(1) << 20}) {
        holders.push_back(std::make_unique<testsupport::RawConnection>(listener_->port()));
        holders.back()->send(body_get(size));
    }
    for (int i = 0; i < 15; ++i) {
        holders.push_back(std::make_unique<testsupport::RawConnection>(listener_->port()));
        holders.back()->send(body_get(64 * 1024));
    }
    ASSERT_TRUE(testsupport::eventually([&] { return hub_.count() >= 16; }, 60s));
    std::atomic<bool> stop{false};
    std::atomic<int> spam_replies{0};
    std::jthread spammer([&] {
        auto c = std::make_unique<testsupport::RawConnection>(listener_->port());
        const auto junk = post("/v1/send-version", std::string(64 * 1024, '#'));
        while (!stop) {
            c->send(junk);
            auto r = c->read_reply(30s);
            if (!r) {
                c = std::make_unique<testsupport::RawConnection>(listener_->port());
                continue;
            }
            EXPECT_EQ(r->status, 422);
            ++spam_replies;
        }
    });
    ASSERT_TRUE(testsupport::eventually([&] { return spam_replies > 2; }, 60s));
    // Those told busy (beyond the long polls' share) come back at once.
    std::jthread again([&] {
        while (!stop) {
            testsupport::RawConnection c(listener_->port());
            c.send(body_get(std::size_t(2) << 20));
            (void)c.read_reply(5s);
        }
    });
    auto f = file("cut.mov", 100).string();
    auto body = version_body(1, std::string(20000, 't'), f);
    auto request = post("/v1/send-version", body);
    auto head = request.size() - body.size();
    testsupport::RawConnection panel(listener_->port());
    // Three pieces a quarter of a second apart (the pauses shape the peer;
    // nothing is timed).
    panel.send(request.substr(0, head + body.size() / 3));
    std::this_thread::sleep_for(250ms);
    panel.send(request.substr(head + body.size() / 3, body.size() / 3));
    std::this_thread::sleep_for(250ms);
    panel.send(request.substr(head + 2 * (body.size() / 3)));
    auto reply = panel.read_reply();
    stop = true;
    ASSERT_TRUE(reply) << "closed without a reply";
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(runner_->views().size(), 1u);
    EXPECT_LE(listener_->body_bytes(), bridge::Options{}.body_budget);
    std::size_t told_busy = 0;
    expect_waiting_or_told_busy(holders, told_busy);
}

// Peers told busy that keep their side open hold their connections while the
// bridge reads what they may still send; when they fill the bound on
// connections, a newcomer takes the place of one of them, not that of a
// panel whose body is still arriving in pieces (which had its connection
// closed, its busy reply lost to the reset its next piece caused).
TEST_F(Bridge, APanelsBodyInPiecesBesidePeersToldBusyThatStayOpenIsServed) {
    stop();
    bridge::Options options;
    options.max_connections = 16;  // one long poll at a time: the rest are told busy
    start(std::string("device-token"), {}, {}, options);
    hub_with_long_poll(hub_);
    testsupport::RawConnection poll(listener_->port());
    poll.send(get("/v1/hub/relay/outbox?wait=25"));
    ASSERT_TRUE(testsupport::eventually([&] { return hub_.count() >= 1; }, 60s));
    std::atomic<int> told_busy{0};
    // Stops (asked by its destructor) however the test ends.
    std::jthread flood([&](std::stop_token stop_flood) {
        std::deque<std::unique_ptr<testsupport::RawConnection>> open;
        while (!stop_flood.stop_requested()) {
            auto c = std::make_unique<testsupport::RawConnection>(listener_->port());
            c->send(get("/v1/hub/relay/outbox?wait=25"));
            if (auto r = c->read_reply(5s); r && r->status == 503) ++told_busy;
            open.push_back(std::move(c));  // read, never closed
            if (open.size() > 200) open.pop_front();
        }
    });
    ASSERT_TRUE(testsupport::eventually([&] { return told_busy > 50; }, 60s));
    auto f = file("cut.mov", 100).string();
    auto body = version_body(1, std::string(20000, 't'), f);
    auto request = post("/v1/send-version", body);
    auto head = request.size() - body.size();
    for (int i = 0; i < 3; ++i) {
        testsupport::RawConnection panel(listener_->port());
        // Three pieces a quarter of a second apart (the pauses shape the
        // peer; nothing is timed).
        panel.send(request.substr(0, head + body.size() / 3));
        std::this_thread::sleep_for(250ms);
        panel.send(request.substr(head + body.size() / 3, body.size() / 3));
        std::this_thread::sleep_for(250ms);
        panel.send(request.substr(head + 2 * (body.size() / 3)));
        auto reply = panel.read_reply();
        ASSERT_TRUE(reply) << "closed without a reply";
        EXPECT_EQ(reply->status, 200) << reply->body;
    }
    flood.request_stop();
    EXPECT_EQ(runner_->views().size(), 3u);
}

namespace {

// A peer that asks and never reads, with a small receive buffer, so that
// what the bridge writes it stays with the bridge.
class Unread {
  public:
    Unread(std::uint16_t port, const std::string& request) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ~Unread() { ::close(fd_); }
    Unread(const Unread&) = delete;
    Unread& operator=(const Unread&) = delete;

  protected:
    int fd_ = -1;
};

uploads::Queue queue_of(std::size_t rows) {
    uploads::Queue q;
    for (std::size_t i = 0; i < rows; ++i)
        q.uploads.push_back(uploads::Upload::create(
            "1", "Cut " + std::to_string(i),
            "/Volumes/Projects/Footage/cut-" + std::to_string(i) + ".mov", 1000 + i,
            "v" + std::to_string(i), "http://127.0.0.1/tus/files"));
    return q;
}

}  // namespace

// Status replies on a 15,000-row queue (megabytes each) that their peers
// never read. They share one body, counted once in the reply room; a status
// that needs a new body when there is no room for it is answered with the
// one held (a status a change older), never refused, while the panel's small
// replies are served. Before, status replies were held outside every bound,
// each a copy of its own; then such a status was told busy.
TEST_F(Bridge, UnreadStatusRepliesShareOneBodyWithinTheReplyRoom) {
    stop();
    bridge::Options options;
    options.reply_budget = 5 * 1024 * 1024;  // one status body, not two
    options.reply_stall = 300s;              // only the room decides here
    options.stale_grace = 300s;
    options.write_timeout = 300s;
    start(std::string("device-token"), {}, queue_of(15000), options);
    hub_with_long_poll(hub_);
    auto first = call("GET", "/v1/status");
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(first.value()["uploads"].size(), 15000u);
    const std::size_t body = first.body.size();
    ASSERT_GT(body, 5u * 1024 * 1024 * 7 / 8 / 2);  // two do not fit
    ASSERT_LT(body, 5u * 1024 * 1024 * 7 / 8);      // one does
    std::vector<std::unique_ptr<Unread>> unread;
    for (int i = 0; i < 40; ++i)
        unread.push_back(std::make_unique<Unread>(listener_->port(), get("/v1/status")));
    // Every one is held, and counted: the body once, and each its head.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return listener_->reply_bytes() >= body && listener_->connections() == 40; }, 60s))
        << listener_->reply_bytes() << " bytes held";
    EXPECT_LT(listener_->reply_bytes(), body + 40 * 1024);
    // The same status for the panel costs nothing more.
    auto r = call("GET", "/v1/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, first.body);
    // The queue changes: a new status body has no room beside the unread
    // one, so the status is the one held, whole.
    ASSERT_TRUE(runner_->enqueue(
        uploads::Upload::create("1", "New", "/tmp/new.mov", 5, "v", "http://h/t")));
    auto older = call("GET", "/v1/status");
    EXPECT_EQ(older.status, 200);
    EXPECT_TRUE(older.body == first.body) << older.body.substr(0, 200);
    // The panel's small replies are served beside them.
    EXPECT_EQ(call("GET", "/v1/plugins").status, 200);
    EXPECT_LE(listener_->reply_bytes(), options.reply_budget);
    // Once the unread peers leave (and their room is given back), the new
    // status is served whole.
    unread.clear();
    Reply after;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            after = call("GET", "/v1/status");
            EXPECT_EQ(after.status, 200);
            return after.value()["uploads"].size() == 15001u;
        },
        60s));
    EXPECT_TRUE(testsupport::eventually([&] { return listener_->reply_bytes() == 0; }, 60s));
}

namespace {

// A peer that asks for a status and reads it slowly but steadily: a little
// at a time through a small receive buffer.
class Trickle : public Unread {
  public:
    using Unread::Unread;

    // Takes up to `bytes` of what has come, never waiting.
    void take(std::size_t bytes) {
        std::string scratch(bytes, '\0');
        (void)::recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT);
    }

    // What has come up to `marker` (all that came, when the peer closed
    // first or a minute passed).
    std::string take_until(std::string_view marker) {
        std::string got;
        char buf[4096];
        auto until = std::chrono::steady_clock::now() + 60s;
        while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, std::size_t(n));
        }
        return got;
    }

};

// A crowd of such readers, a new one every 50 ms, each taking 4 KiB every
// 100 ms (the pauses shape the peers; nothing is timed), the oldest leaving
// beyond 40; and the queue changing every 100 ms. Both stop with it.
class SlowCrowd {
  public:
    SlowCrowd(std::uint16_t port, runner::Runner& runner)
        : readers_([port](std::stop_token stop) {
              std::deque<std::unique_ptr<Trickle>> open;
              for (int round = 0; !stop.stop_requested(); ++round) {
                  open.push_back(std::make_unique<Trickle>(port, get("/v1/status")));
                  if (open.size() > 40) open.pop_front();
                  if (round % 2)
                      for (auto& r : open) r->take(4096);
                  std::this_thread::sleep_for(50ms);
              }
          }),
          changes_([&runner](std::stop_token stop) {
              for (int i = 0; !stop.stop_requested(); ++i) {
                  (void)runner.enqueue(uploads::Upload::create(
                      "1", "Crowd " + std::to_string(i), "/tmp/crowd.mov", 5, "v", "http://h/t"));
                  std::this_thread::sleep_for(100ms);
              }
          }) {}

  private:
    std::jthread readers_, changes_;
};

}  // namespace

// Readers of status replies that keep reading, slowly, while the queue
// changes: each holds a text of the queue as it stood when it asked. Before,
// every such text counted whole in the reply room until read, none was ever
// taken from a reader that kept reading, and a panel's status was refused
// busy once they filled it. Now the panel's status is served whole every
// time: a reader of a text the queue has left behind gives way to a newer
// one once it has been written longer than the grace (with none, at once: a
// panel that has just sent sees its upload), and while none has, the panel
// gets the newest text held.
TEST_F(Bridge, APanelsStatusIsServedBesideSlowSteadyReadersWhileTheQueueChanges) {
    struct Case {
        std::string what;
        std::chrono::milliseconds grace;
        bool sees_its_upload;
    };
    const std::vector<Case> cases = {
        {"stale readers give way to the panel's newer text", 0ms, true},
        {"within their grace the panel gets the newest text held", 300s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stop();
        bridge::Options options;
        options.reply_budget = 2 * 1024 * 1024;  // two texts of the queue below, not three
        options.reply_stall = 300s;              // no reader stalls here
        options.write_timeout = 300s;
        options.stale_grace = c.grace;
        start(std::string("device-token"), dir_ / (std::to_string(c.grace.count()) + ".json"),
              queue_of(3500), options);
        hub_with_long_poll(hub_);
        auto first = call("GET", "/v1/status");
        ASSERT_EQ(first.status, 200);
        ASSERT_GT(first.body.size(), options.reply_budget * 7 / 8 / 3);
        ASSERT_LT(first.body.size(), options.reply_budget * 7 / 8 / 2);
        SlowCrowd crowd(listener_->port(), *runner_);
        ASSERT_TRUE(testsupport::eventually(
            [&] { return listener_->reply_bytes() > first.body.size(); }, 60s));
        for (int i = 0; i < 10; ++i) {
            auto id = runner_->enqueue(
                uploads::Upload::create("1", "Mine", "/tmp/mine.mov", 5, "v", "http://h/t"));
            ASSERT_TRUE(id);
            auto r = call("GET", "/v1/status");
            ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
            auto v = r.value();
            ASSERT_TRUE(v.is_object()) << "not whole: " << r.body.size() << " bytes";
            EXPECT_EQ(v["signed_in"], true);
            EXPECT_GE(v["uploads"].size(), 3500u);
            if (c.sees_its_upload) {
                bool seen = false;
                for (const auto& row : v["uploads"]) seen = seen || row["upload_id"] == *id;
                EXPECT_TRUE(seen) << "its upload is not in the status";
            }
            // Within the room, and beyond it never more than one text.
            EXPECT_LE(listener_->reply_bytes(), options.reply_budget + 2 * first.body.size());
            std::this_thread::sleep_for(100ms);
        }
    }
}

// Many peers ask for the status of a long queue that keeps changing while
// the hub answers the user call late, so the rows are written anew as their
// time runs out. Every status whose hub call answered says signed in.
// Before, one whose body for that sign-in was not yet made by its
// deadline fell back to the body from what is known locally, signed out,
// though the hub had answered (for a hub naming someone else each time, as
// good as always: only the latest few sign-ins' bodies were kept).
TEST_F(Bridge, AStatusWhoseHubCallAnsweredSaysSignedInWhateverItsRowsWaitFor) {
    // Under ThreadSanitizer 24 hub calls at once take far longer than half a
    // second; the hub's lateness and the route's time keep their ratio.
#if defined(__SANITIZE_THREAD__)
    static constexpr int kSlowdown = 4;
#else
    static constexpr int kSlowdown = 1;
#endif
    struct Case {
        std::string what;
        bool same_user;
    };
    const std::vector<Case> cases = {
        {"one user, late, while the rows are written anew", true},
        {"a hub naming someone else each time", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stop();
        bridge::Options options;
        options.route_timeout = 1500ms * kSlowdown;
        start(std::string("device-token"), dir_ / (c.what.substr(0, 3) + ".json"), queue_of(50000),
              options);
        std::atomic<int> answers{0};
        hub_.set([&answers, same = c.same_user](const HttpRequest&) {
            auto name = same ? std::string("Ada") : "User " + std::to_string(answers++);
            auto r = json_reply(
                200, json{{"user", {{"display_name", name}}}, {"needs_you_count", 0}}.dump());
            r.delay = 500ms * kSlowdown;
            return r;
        });
        std::jthread changes([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                runner_->file_is_behind();
                std::this_thread::sleep_for(5ms);
            }
        });
        // Each reads what tells the sign-in (megabytes of rows follow).
        std::vector<std::unique_ptr<Trickle>> peers;
        for (int i = 0; i < 24; ++i)
            peers.push_back(std::make_unique<Trickle>(listener_->port(), get("/v1/status")));
        for (auto& p : peers) {
            auto head = p->take_until(R"(,"uploads":)");
            EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head.substr(0, 40);
            EXPECT_NE(head.find(R"("signed_in":true,"uploads":)"), std::string::npos)
                << head.substr(head.find("\r\n\r\n"));
        }
    }
}
