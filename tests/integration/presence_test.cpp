// The presence heartbeat with a fake clock and idle source against a local
// hub.
#include "presence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "hub_creds.h"
#include "support/fake_relay_hub.h"
#include "support/http_server.h"
#include "support/late_token.h"
#include "support/paths.h"

using namespace std::chrono_literals;
using testsupport::FakeCreds;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;

namespace {

// Time moves only when the task sleeps; the run ends after `cycles` sleeps.
class FakeClock final : public presence::Clock {
  public:
    // The pre-decrement in sleep_for counts this down. With 3 the sleeps return true, true and
    // false, so the heartbeat makes three passes and ends after its third sleep.
    explicit FakeClock(int cycles) : left_(cycles) {}
    rt::Clock::time_point now() override { return t_; }
    // Returns at once and leaves the stop token alone, so hours of heartbeat run in no real time
    // and the end depends on the cycle count.
    bool sleep_for(std::stop_token, rt::Clock::duration d) override {
        ++sleeps;
        if (!steps.empty()) {
            t_ += steps.front();
            steps.pop_front();
        } else {
            t_ += d;
        }
        return --left_ > 0;
    }
    int sleeps = 0;
    std::deque<rt::Clock::duration> steps;  // overrides the tick, one per sleep

  private:
    // Starts far above zero, so a step back such as -90 s still gives a time after the epoch.
    rt::Clock::time_point t_{std::chrono::hours(1000)};
    int left_;
};

// Answers the given readings in turn, then repeats the last.
class FakeIdle final : public presence::IdleSource {
  public:
    // The list needs at least one reading, because idle() clamps its index to size() - 1.
    explicit FakeIdle(std::vector<std::optional<std::chrono::nanoseconds>> r)
        : readings_(std::move(r)) {}
    std::optional<std::chrono::nanoseconds> idle() override {
        ++calls;
        auto i = std::min<std::size_t>(next_++, readings_.size() - 1);
        return readings_[i];
    }
    // Lets a test prove that the idle source was left alone when there was no token.
    int calls = 0;

  private:
    std::vector<std::optional<std::chrono::nanoseconds>> readings_;
    std::size_t next_ = 0;
};

// Records each request and answers with `status`. The server is declared last, so its handler
// finds the mutex and the list already built, and the server goes first on destruction. Set
// `status` before the run starts.
struct Hub {
    std::mutex m;
    std::vector<HttpRequest> seen;
    int status = 200;
    HttpServer server{[this](const HttpRequest& r) {
        std::lock_guard l(m);
        seen.push_back(r);
        if (status == 200) return HttpResponse{200, {}, "{}"};
        return HttpResponse{status, {}, R"({"error":{"message":"boom"}})"};
    }};
};

// Rounds instead of cutting off: 299.9 has no exact binary form, and a truncated product could
// land 1 ns short of 299900000000.
std::chrono::nanoseconds secs(double s) {
    return std::chrono::nanoseconds(std::llround(s * 1e9));
}

struct Outcome {
    int sends;
    int idle_calls;
    std::string stderr_text;
};

// Runs the heartbeat on the calling thread until the fake clock ends it, then returns what one run
// did. Every request the server saw during the run counts as a send, whatever its answer was.
Outcome run(Hub& hub, std::optional<std::string> token,
            std::vector<std::optional<std::chrono::nanoseconds>> idle, int cycles,
            std::chrono::milliseconds tick, std::deque<rt::Clock::duration> steps = {}) {
    auto creds = std::make_shared<FakeCreds>(hub.server.base_url(), std::move(token));
    auto client = *http::Client::create();
    hub::Hub h(client, creds);
    auto fake_idle = std::make_shared<FakeIdle>(std::move(idle));
    FakeClock clock(cycles);
    clock.steps = std::move(steps);
    // Taken as a difference, so earlier requests to the same hub don't count.
    int before = hub.server.requests();
    testing::internal::CaptureStderr();
    presence::run(h, tick, fake_idle, {}, clock);
    auto err = testing::internal::GetCapturedStderr();
    // The loop has to stop at the first sleep that returns false and must not leave before it.
    EXPECT_EQ(clock.sleeps, cycles);
    return {hub.server.requests() - before, fake_idle->calls, err};
}

}  // namespace

TEST(Presence, SendsOnlyWhenSignedInActiveAndDue) {
    struct Case {
        std::string name;
        std::optional<std::string> token;
        std::vector<std::optional<std::chrono::nanoseconds>> idle;
        int cycles;
        std::chrono::milliseconds tick;
        int sends;
    };
    // The first pass comes before any sleep, so one cycle can already send. Thirteen passes 5 s
    // apart fall at 0, 5 and so on up to 60 s: sends at 0 and 60. In the last case the passes fall
    // at 0, 30, 60 and 90 s; the one at 60 is due but the user is idle for 400 s, so the second
    // send waits for 90.
    std::vector<Case> cases = {
        {"no token", std::nullopt, {secs(1)}, 3, 5s, 0},
        {"just under the threshold", "t", {secs(299.9)}, 1, 5s, 1},
        {"at the threshold", "t", {secs(300)}, 3, 5s, 0},
        {"idle time unknown", "t", {std::nullopt}, 3, 60s, 0},
        {"cycles 59.9 s apart", "t", {secs(0)}, 2, 59900ms, 1},
        {"cycles 60 s apart", "t", {secs(0)}, 2, 60s, 2},
        {"a working user for 13 ticks of 5 s", "t", {secs(1)}, 13, 5s, 2},
        {"back after a long pause", "t", {secs(1), secs(400), secs(400), secs(0.5)}, 4, 30s, 2},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh hub per case keeps the request counts apart.
        Hub hub;
        auto out = run(hub, tc.token, tc.idle, tc.cycles, tc.tick);
        EXPECT_EQ(out.sends, tc.sends);
        EXPECT_EQ(out.stderr_text, "");
        if (!tc.token) {
            EXPECT_EQ(out.idle_calls, 0);
        }
    }

    // One more run to pin the exact request, since the table above only counts.
    Hub hub;
    run(hub, "t", {secs(0)}, 1, 5s);
    ASSERT_EQ(hub.seen.size(), 1u);
    EXPECT_EQ(hub.seen[0].method, "POST");
    EXPECT_EQ(hub.seen[0].target, "/api/v1/presence");
    EXPECT_EQ(hub.seen[0].body, R"({"source":"desktop"})");
    EXPECT_EQ(hub.seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(hub.seen[0].header("Authorization"), "Bearer t");
}

TEST(Presence, AClockThatGoesBackCountsAsNoTimePassed) {
    // The passes read t, t - 90 s and t + 110 s. The second is not due, and the third is past the
    // 60 s gap whether counted from the send or from the earlier reading, which makes two sends.
    Hub hub;
    // Sent at t; the next reading is 90 s earlier, then 200 s after that.
    auto out = run(hub, "t", {secs(0)}, 3, 5s, {-90s, 200s});
    EXPECT_EQ(out.sends, 2);
}

TEST(Presence, RetriesAFailedSendEveryCycleAndSaysWhy) {
    // A failed send must not start the 60 s wait: the passes are only 5 s apart, yet all three
    // send, and each failure prints its own line even when the text is the same.
    Hub hub;
    hub.status = 500;
    auto out = run(hub, "t", {secs(0)}, 3, 5s);
    EXPECT_EQ(out.sends, 3);
    EXPECT_EQ(out.stderr_text,
              "presence: hub answered 500: boom\npresence: hub answered 500: boom\n"
              "presence: hub answered 500: boom\n");
}

TEST(Presence, TicksReuseOneConnection) {
    Hub hub;
    // At 60 s apart all five passes are due, so a client that reconnected for each beat would show
    // up in the count.
    auto out = run(hub, "t", {secs(0)}, 5, 60s);
    EXPECT_EQ(out.sends, 5);
    EXPECT_EQ(hub.server.connections(), 1);
}

TEST(Presence, StopsWhenAskedWithoutSending) {
    Hub hub;
    auto creds = std::make_shared<FakeCreds>(hub.server.base_url(), "t");
    hub::Hub h(*http::Client::create(), creds);
    // The stop is already set when the run begins, and no clock is passed in, so only the stop can
    // end this run.
    std::stop_source stop;
    stop.request_stop();
    presence::run(
        h, 5s,
        std::make_shared<FakeIdle>(std::vector<std::optional<std::chrono::nanoseconds>>{secs(0)}),
        stop.get_token());
    EXPECT_EQ(hub.server.requests(), 0);
}

// Time stands still; a sleep waits for real, until a stop or, where the
// loop watches one, a change of the token.
class StillClock final : public presence::Clock {
  public:
    rt::Clock::time_point now() override { return rt::Clock::time_point{std::chrono::hours(1000)}; }
    bool sleep_for(std::stop_token st, rt::Clock::duration d) override {
        return rt::sleep_for(st, d);
    }
    bool sleep_or_change(std::stop_token st, rt::Clock::duration d, const rt::Changes& changes,
                         std::uint64_t seen) override {
        return rt::sleep_or_change(st, d, changes, seen);
    }
};

// A token that comes while presence sleeps (its read at start ended late,
// or one was saved) is used at once, not a tick later.
TEST(Presence, ATokenThatComesDuringATickIsUsedAtOnce) {
    Hub hub;
    testsupport::TempDir dir;
    auto store = std::make_shared<testsupport::LateStore>();
    auto creds = std::make_shared<testsupport::WatchedCreds>(
        testsupport::late_creds(dir.path(), hub.server.base_url(), store));
    StillClock clock;
    // Declared after the hub, the store and the clock, so its destructor requests the stop and
    // joins while they still exist, also when an ASSERT returns early.
    std::jthread task([&](std::stop_token st) {
        presence::run(hub::Hub(*http::Client::create(), creds), std::chrono::minutes(10),
                      std::make_shared<FakeIdle>(
                          std::vector<std::optional<std::chrono::nanoseconds>>{secs(0)}),
                      st, clock);
    });
    // Answering before the loop has looked once would only test a token present from the start.
    // The tick of 10 minutes rules out an ordinary wake-up.
    ASSERT_TRUE(testsupport::wait_until([&] { return creds->lookers() == 1; }));
    store->answer("late");
    ASSERT_TRUE(testsupport::wait_until([&] {
        std::lock_guard l(hub.m);
        return !hub.seen.empty();
    }));
    std::lock_guard l(hub.m);
    EXPECT_EQ(hub.seen.at(0).header("Authorization"), "Bearer late");
}

TEST(Presence, IdleSecondsBecomeDurations) {
    double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        std::optional<std::chrono::nanoseconds> out;
    };
    // Negative, infinite and NaN input gives no reading, while -0.0 counts as zero. 1e30 s would
    // overflow a 64-bit count of nanoseconds, so it is held at the maximum.
    std::vector<Case> cases = {
        {1.5, 1500ms},        {0.000000001, 1ns},           {-0.0, 0ns},
        {299.9, 299900ms},    {-1, std::nullopt},           {inf, std::nullopt},
        {-inf, std::nullopt}, {std::nan(""), std::nullopt}, {1e30, std::chrono::nanoseconds::max()},
    };
    for (const auto& tc : cases) EXPECT_EQ(presence::idle_from_seconds(tc.in), tc.out) << tc.in;
}
