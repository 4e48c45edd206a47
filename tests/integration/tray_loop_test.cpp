// The status-bar loop against a local hub, on a clock that moves only when
// the loop sleeps: the read schedule, the waiting-count notifications, the
// focus fallback, and when the native menu is (not) replaced.
#include "app/tray_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "hub_creds.h"
#include "support/http_server.h"
#include "support/late_token.h"
#include "support/paths.h"
#include "support/step_clock.h"

using namespace std::chrono_literals;
using testsupport::FakeCreds;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;

namespace {

using FakeClock = testsupport::StepClock;

// The native menu: records what it was given; answers from a script, then
// Done.
class FakeMenu final : public app::TrayMenu {
  public:
    Result<Applied> apply(const std::vector<tray::Entry>& entries,
                          const std::function<void()>& swapped, std::stop_token) override {
        ++calls;
        if (!script.empty()) {
            auto next = script.front();
            script.pop_front();
            if (!next) return fail("menu refused");
            if (*next != Applied::Done) return *next;
        }
        shown = entries;
        swapped();
        return Applied::Done;
    }
    std::deque<std::optional<Applied>> script;  // none: a build error
    std::vector<tray::Entry> shown;
    int calls = 0;
};

// A hub whose answers the test scripts per path: each GET takes the next
// answer, the last one repeats.
struct FakeHub {
    std::mutex m;
    std::map<std::string, std::deque<HttpResponse>> answers;
    std::vector<std::string> seen;
    HttpServer server{[this](const HttpRequest& r) {
        std::lock_guard l(m);
        seen.push_back(r.target);
        auto& q = answers[r.target];
        if (q.empty()) return HttpResponse{404, {}, R"({"error":{"message":"no route"}})"};
        auto a = q.front();
        if (q.size() > 1) q.pop_front();
        return a;
    }};
    void me(std::vector<std::optional<int>> counts) {
        std::lock_guard l(m);
        auto& q = answers["/api/v1/me"];
        for (auto c : counts) {
            if (c)
                q.push_back({200,
                             {},
                             R"({"user":{"display_name":"Ann"},"needs_you_count":)" +
                                 std::to_string(*c) + "}"});
            else
                q.push_back({500, {}, R"({"error":{"message":"down"}})"});
        }
    }
    void answer(const std::string& path, std::vector<HttpResponse> list) {
        std::lock_guard l(m);
        for (auto& a : list) answers["/api/v1/" + path].push_back(std::move(a));
    }
    int count(const std::string& path) {
        std::lock_guard l(m);
        return int(std::count(seen.begin(), seen.end(), "/api/v1/" + path));
    }
};

HttpResponse items(const std::string& json) {
    return {200, {}, R"({"items":)" + json + "}"};
}

// Everything the loop reads and tells, kept for the test to look at.
struct Rig {
    FakeHub hub;
    std::shared_ptr<FakeCreds> creds =
        std::make_shared<FakeCreds>(hub.server.base_url(), std::string("tok"));
    std::vector<std::string> notes;
    std::vector<std::vector<std::optional<std::string>>> published;
    std::optional<std::string> relay, version;
    std::vector<uploads::UploadView> uploads;
    FakeMenu menu;

    app::TraySources sources() {
        return {hub::Hub(*http::Client::create(), creds),
                [this] { return relay; },
                [this] { return uploads; },
                [this] { return version; },
                [this](auto urls) { published.push_back(std::move(urls)); },
                [this](std::string body) { notes.push_back(std::move(body)); }};
    }
};

std::string needs_label(const std::vector<tray::Entry>& entries) {
    return entries.at(1).as_item()->label;
}

// Runs the loop until the fake clock ends it; gives what it printed.
std::string run(app::TrayLoop& loop) {
    testing::internal::CaptureStderr();
    loop.run({});
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(TrayLoop, ReadsTheHubAtOnceThenEverySixtySecondsAndSleepsThreeBetweenTicks) {
    Rig rig;
    rig.hub.me({1});
    rig.hub.answer("focus", {items("[]")});
    FakeClock clock(41);  // ticks at 0, 3, ..., 120 s
    app::TrayLoop loop(rig.sources(), rig.menu, clock);
    auto err = run(loop);
    EXPECT_EQ(err, "");
    EXPECT_EQ(rig.hub.count("me"), 3);  // at 0, 60 and 120 s
    EXPECT_EQ(rig.hub.count("focus"), 3);
    EXPECT_EQ(clock.sleeps, std::vector<rt::Clock::duration>(41, 3s));
    // Nothing changed after the first tick: one menu only.
    EXPECT_EQ(rig.menu.calls, 1);
}

TEST(TrayLoop, ATickThatTakesLongStillReadsSixtySecondsAfterTheLastReadBegan) {
    Rig rig;
    rig.hub.me({1});
    rig.hub.answer("focus", {items("[]")});
    FakeClock clock(1);
    app::TrayLoop loop(rig.sources(), rig.menu, clock);
    loop.tick({});  // read at 0
    clock.advance(59s);
    loop.tick({});
    EXPECT_EQ(rig.hub.count("me"), 1);
    clock.advance(1s);  // 60 s after the first read began
    loop.tick({});
    EXPECT_EQ(rig.hub.count("me"), 2);
    clock.advance(59999ms);
    loop.tick({});
    EXPECT_EQ(rig.hub.count("me"), 2);
}

TEST(TrayLoop, WaitingCountRisesNotifyAfterGoodReadsOnly) {
    struct Case {
        const char* what;
        std::vector<std::optional<int>> counts;  // none: the read fails
        std::vector<std::string> notes;
        std::vector<std::string> labels;  // after each read
        std::string err;
    };
    std::vector<Case> cases = {
        {"3, 5, 5, 2, 4",
         {3, 5, 5, 2, 4},
         {"5 waiting on you", "4 waiting on you"},
         {"Needs you: 3", "Needs you: 5", "Needs you: 5", "Needs you: 2", "Needs you: 4"},
         ""},
        {"a failed read between makes the count unknown",
         {3, std::nullopt, 7, std::nullopt, 2, 4},
         {"4 waiting on you"},
         {"Needs you: 3", "Needs you: -", "Needs you: 7", "Needs you: -", "Needs you: 2",
          "Needs you: 4"},
         "poll: hub answered 500: down\npoll: hub answered 500: down\n"},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.hub.me(c.counts);
        rig.hub.answer("focus", {items("[]")});
        FakeClock clock(1);
        app::TrayLoop loop(rig.sources(), rig.menu, clock);
        std::vector<std::string> labels;
        testing::internal::CaptureStderr();
        for (std::size_t i = 0; i < c.counts.size(); ++i) {
            loop.tick({});
            labels.push_back(needs_label(rig.menu.shown));
            clock.advance(60s);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
        EXPECT_EQ(rig.notes, c.notes) << c.what;
        EXPECT_EQ(labels, c.labels) << c.what;
    }
}

TEST(TrayLoop, FocusFallsBackToNeedsYouOnlyAfterA404) {
    struct Case {
        const char* what;
        std::vector<HttpResponse> focus;
        std::vector<HttpResponse> needs_you;
        int needs_you_calls;
        std::string focus_section;
        std::vector<std::optional<std::string>> urls;
        std::string err;
    };
    std::vector<Case> cases = {
        {"404, then needs_you's items",
         {{404, {}, "{}"}},
         {items(R"([{"title":"Grade","url":"/p/1"},{"title":"Logo"}])")},
         1,
         "focus:0 Focus: Grade|focus:1 Logo|",
         {"/p/1", std::nullopt},
         ""},
        {"404, and needs_you fails too",
         {{404, {}, "{}"}},
         {{503, {}, R"({"error":{"message":"busy"}})"}},
         1,
         "",
         {},
         "focus: hub answered 503: busy\n"},
        {"500: no fallback", {{500, {}, "{}"}}, {items("[]")}, 0, "", {}, ""},
        {"undecodable: no fallback", {{200, {}, "not json"}}, {items("[]")}, 0, "", {}, ""},
        {"no items array: known and empty",
         {{200, {}, R"({"things":[]})"}},
         {},
         0,
         "focus-none Focus: nothing needs you|",
         {},
         ""},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.hub.me({1});
        rig.hub.answer("focus", c.focus);
        rig.hub.answer("needs_you", c.needs_you);
        FakeClock clock(1);
        app::TrayLoop loop(rig.sources(), rig.menu, clock);
        testing::internal::CaptureStderr();
        loop.tick({});
        auto err = testing::internal::GetCapturedStderr();
        if (!c.err.empty()) {
            EXPECT_EQ(err, c.err) << c.what;
        } else if (c.focus_section.empty()) {
            EXPECT_EQ(err.rfind("focus: ", 0), 0u) << c.what << ": " << err;
        } else {
            EXPECT_EQ(err, "") << c.what;
        }
        EXPECT_EQ(rig.hub.count("needs_you"), c.needs_you_calls) << c.what;
        std::string section;
        for (const auto& e : rig.menu.shown)
            if (auto* i = e.as_item(); i && i->id.rfind("focus", 0) == 0)
                section += i->id + " " + i->label + "|";
        EXPECT_EQ(section, c.focus_section) << c.what;
        ASSERT_EQ(rig.published.size(), 1u) << c.what;
        EXPECT_EQ(rig.published[0], c.urls) << c.what;
    }
}

TEST(TrayLoop, WithoutATokenBothReadsFailEachMinuteAndTheMenuShowsNothingKnown) {
    Rig rig;
    rig.creds->set(rig.hub.server.base_url(), std::nullopt);
    FakeClock clock(21);  // reads at 0 and 60 s
    app::TrayLoop loop(rig.sources(), rig.menu, clock);
    auto err = run(loop);
    EXPECT_EQ(
        err,
        "poll: not signed in\nfocus: not signed in\npoll: not signed in\nfocus: not signed in\n");
    EXPECT_TRUE(rig.hub.seen.empty());
    EXPECT_EQ(needs_label(rig.menu.shown), "Needs you: -");
    EXPECT_EQ(rig.menu.shown.size(), 7u);
    for (const auto& urls : rig.published) EXPECT_TRUE(urls.empty());
}

// The token's read at start ends after the loop began (a keychain that is
// locked or slow to answer). Until then the loop reads nothing and says
// only that it waits for the keychain; the next tick after the read ended
// reads the hub, well inside the minute. A read that ends without a token
// is a verdict like any other.
TEST(TrayLoop, ATokenReadAtStartThatEndsLateIsReadWithAtTheNextTick) {
    struct Case {
        const char* what;
        std::optional<std::string> token;
        int reads;  // of "me" and of "focus"
        std::string label;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"the token comes", "tok", 1, "Needs you: 4", ""},
        {"none is stored", std::nullopt, 0, "Needs you: -",
         "poll: not signed in\nfocus: not signed in\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.hub.me({4});
        rig.hub.answer("focus", {items("[]")});
        testsupport::TempDir dir;
        auto store = std::make_shared<testsupport::LateStore>();
        auto sources = rig.sources();
        sources.hub =
            hub::Hub(*http::Client::create(),
                     testsupport::late_creds(dir.path(), rig.hub.server.base_url(), store));
        FakeClock clock(1);
        app::TrayLoop loop(sources, rig.menu, clock);

        testing::internal::CaptureStderr();
        loop.tick({});
        clock.advance(3s);
        loop.tick({});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(rig.hub.seen.empty());
        EXPECT_EQ(needs_label(rig.menu.shown), "Needs you: waiting for the keychain");

        store->answer(c.token);
        clock.advance(3s);
        testing::internal::CaptureStderr();
        loop.tick({});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(rig.hub.count("me"), c.reads);
        EXPECT_EQ(rig.hub.count("focus"), c.reads);
        EXPECT_EQ(needs_label(rig.menu.shown), c.label);
        // The next read keeps its minute from there.
        clock.advance(57s);
        loop.tick({});
        EXPECT_EQ(rig.hub.count("me"), c.reads);
    }
}

// A token saved while the loop runs signed out is read with at the next
// tick, not a minute after the last read.
TEST(TrayLoop, ATokenSavedLaterIsReadWithAtTheNextTick) {
    Rig rig;
    rig.hub.me({2});
    rig.hub.answer("focus", {items("[]")});
    testsupport::TempDir dir;
    auto store = std::make_shared<testsupport::LateStore>();
    auto creds = testsupport::late_creds(dir.path(), rig.hub.server.base_url(), store);
    store->answer(std::nullopt);
    auto sources = rig.sources();
    sources.hub = hub::Hub(*http::Client::create(), creds);
    FakeClock clock(1);
    app::TrayLoop loop(sources, rig.menu, clock);
    testing::internal::CaptureStderr();
    loop.tick({});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "poll: not signed in\nfocus: not signed in\n");
    ASSERT_TRUE(creds->save(creds->hub_url(), "tok"));
    clock.advance(3s);
    loop.tick({});
    EXPECT_EQ(rig.hub.count("me"), 1);
    EXPECT_EQ(needs_label(rig.menu.shown), "Needs you: 2");
}

TEST(TrayLoop, TheMenuIsReplacedOnlyWhenSomethingChangedAndRetriedWhenNotApplied) {
    Rig rig;
    rig.hub.me({2});
    rig.hub.answer("focus", {items(R"([{"title":"A","url":"/a"}])")});
    FakeClock clock(1);
    app::TrayLoop loop(rig.sources(), rig.menu, clock);

    // An open menu, no item, then a build error: each time nothing counts as
    // applied and the focus addresses are not swapped.
    rig.menu.script = {app::TrayMenu::Applied::Busy, app::TrayMenu::Applied::NoItem, std::nullopt};
    testing::internal::CaptureStderr();
    loop.tick({});
    loop.tick({});
    loop.tick({});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tray menu: menu refused\n");
    EXPECT_TRUE(rig.published.empty());
    EXPECT_TRUE(loop.applied().empty());
    loop.tick({});
    EXPECT_EQ(rig.menu.calls, 4);
    EXPECT_EQ(rig.published.size(), 1u);
    loop.tick({});
    EXPECT_EQ(rig.menu.calls, 4);  // unchanged

    // A staged update shows at the next tick, without a hub read.
    rig.version = "0.1.8";
    loop.tick({});
    EXPECT_EQ(rig.menu.calls, 5);
    EXPECT_EQ(rig.hub.count("me"), 1);
    EXPECT_EQ(rig.menu.shown.at(rig.menu.shown.size() - 3).as_item()->id, "restart-update");

    // The relay line and upload rows come from their sources every tick.
    rig.relay = "Relay: watching";
    rig.uploads = {uploads::UploadView{"u", "p", "Cut", "/f", 10, 5, "uploading", std::nullopt}};
    loop.tick({});
    EXPECT_EQ(rig.menu.calls, 6);
    std::string labels;
    for (const auto& e : rig.menu.shown)
        if (auto* i = e.as_item()) labels += i->label + "|";
    EXPECT_EQ(labels,
              "Open Sabrook|Needs you: 2|Focus: A|Uploading Cut 50%|Relay: watching|Restart to "
              "update to 0.1.8|Settings|Quit|");
}

TEST(TrayLoop, NewAddressesUnderTheSameTitlesAreSwappedWithTheMenu) {
    Rig rig;
    rig.hub.me({2});
    rig.hub.answer(
        "focus", {items(R"([{"title":"A","url":"/a"}])"), items(R"([{"title":"A","url":"/b"}])")});
    FakeClock clock(1);
    app::TrayLoop loop(rig.sources(), rig.menu, clock);
    loop.tick({});
    clock.advance(60s);
    loop.tick({});
    ASSERT_EQ(rig.published.size(), 2u);
    EXPECT_EQ(rig.published[1], (std::vector<std::optional<std::string>>{"/b"}));
    EXPECT_EQ(rig.menu.calls, 2);
}

// A tick that throws costs one line; the loop keeps its state and goes on.
TEST(TrayLoop, AnExceptionInATickIsReportedAndTheLoopGoesOn) {
    Rig rig;
    rig.hub.me({1});
    rig.hub.answer("focus", {items("[]")});
    auto sources = rig.sources();
    int reads = 0;
    sources.relay_line = [&]() -> std::optional<std::string> {
        if (++reads == 2) throw std::runtime_error("boom");
        return std::nullopt;
    };
    FakeClock clock(3);
    app::TrayLoop loop(sources, rig.menu, clock);
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(loop.run({}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tray: stopped by an error: boom; starting it again\n");
    EXPECT_EQ(reads, 4);  // the tick that threw, and two after it
    EXPECT_EQ(clock.sleeps.size(), 3u);
    EXPECT_EQ(rig.hub.count("me"), 1) << "the next read keeps its minute";
    EXPECT_EQ(needs_label(loop.applied()), "Needs you: 1");
}

// A hub's HTML error page, and a JSON message with a line break, each stay
// on their one line.
TEST(TrayLoop, AHubErrorPageStaysOnOneLine) {
    Rig rig;
    const std::string page = "<html>\r\n<body>Sign in\n</body>\n</html>\n";
    rig.hub.answer("me", {{401, {{"Content-Type", "text/html"}}, page}});
    rig.hub.answer("focus", {{500, {}, R"({"error":{"message":"down\nfor now"}})"}});
    FakeClock clock(1);
    app::TrayLoop loop(rig.sources(), rig.menu, clock);
    EXPECT_EQ(run(loop),
              "poll: hub answered 401: <html>\\r\\n<body>Sign in\\n</body>\\n</html>\\n\n"
              "focus: hub answered 500: down\\nfor now\n");
}
