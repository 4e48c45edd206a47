// The bridge's admission rules as tables: which share of the workers each
// kind of request takes, what a refused one is answered, what of a body
// counts against the shared room, and whose room may be taken for another.
#include "bridge_admission.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace bridge::admission;
using Id = Ledger::Id;

TEST(BridgeAdmission, EachRequestHasItsKind) {
    struct Case {
        Route route;
        std::optional<std::string_view> query;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {Route::Plugins, std::nullopt, Kind::Local},
        {Route::None, std::nullopt, Kind::Local},
        {Route::Status, std::nullopt, Kind::Status},
        {Route::Status, "wait=25", Kind::Status},
        {Route::SendVersion, std::nullopt, Kind::Hub},
        {Route::SendStills, "wait=25", Kind::Hub},
        {Route::Proxy, std::nullopt, Kind::Hub},
        {Route::Proxy, "", Kind::Hub},
        {Route::Proxy, "page=2&per=50", Kind::Hub},
        {Route::Proxy, "waiting=1&await=2", Kind::Hub},
        {Route::Proxy, "wait=25", Kind::LongPoll},
        {Route::Proxy, "after=9&wait=25", Kind::LongPoll},
        {Route::Proxy, "wait", Kind::LongPoll},
        {Route::Proxy, "wait=", Kind::LongPoll},
        // Spelt as the hub reads it: before, these took the panels' share.
        {Route::Proxy, "%77ait=25", Kind::LongPoll},
        {Route::Proxy, "%77%61%69%74=25", Kind::LongPoll},
        {Route::Proxy, "w%61it", Kind::LongPoll},
        {Route::Proxy, "page=2&%57AIT=25", Kind::LongPoll},
        {Route::Proxy, "WAIT=25", Kind::LongPoll},
        {Route::Proxy, "after=9;wait=25", Kind::LongPoll},
        {Route::Proxy, "wait[]=25", Kind::LongPoll},
        {Route::Proxy, "wait%5B%5D=25", Kind::LongPoll},
        // Names the hub reads as something else.
        {Route::Proxy, "wait%3D25", Kind::Hub},
        {Route::Proxy, "wait+=25", Kind::Hub},
        {Route::Proxy, "wa+it=25", Kind::Hub},
        {Route::Proxy, "wai%74x=1", Kind::Hub},
        {Route::Proxy, "%7", Kind::Hub},
        {Route::Proxy, "x=wait", Kind::Hub},
        {Route::Proxy, "x=%26wait%3D25", Kind::Hub},
        {Route::Proxy, "[wait]=1", Kind::Hub},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query.value_or("(none)")));
        EXPECT_EQ(kind_of(c.route, c.query), c.kind) << int(c.route);
    }
}

TEST(BridgeAdmission, LongPollsNeverTakeThePanelsShare) {
    struct Case {
        std::size_t max_hub_work;
        unsigned max_workers;
        std::size_t connections;
        WorkShares want;
    };
    const std::vector<Case> cases = {
        // The defaults: 16 long polls at once, each with its thread.
        {128, 32, 1024, {112, 32, 16, 16}},
        // Half the bound on connections caps both together.
        {128, 32, 16, {7, 32, 1, 1}},
        {128, 8, 64, {28, 8, 4, 4}},
        // Even the smallest leaves each kind one.
        {1, 1, 1, {1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        auto s = work_shares(c.max_hub_work, c.max_workers, c.connections);
        SCOPED_TRACE(std::to_string(c.max_hub_work) + "/" + std::to_string(c.connections));
        EXPECT_EQ(s.hub_jobs, c.want.hub_jobs);
        EXPECT_EQ(s.hub_threads, c.want.hub_threads);
        EXPECT_EQ(s.poll_jobs, c.want.poll_jobs);
        EXPECT_EQ(s.poll_threads, c.want.poll_threads);
        EXPECT_LE(s.hub_jobs + s.poll_jobs, std::max<std::size_t>(2, c.connections / 2));
    }
    // A status request is never refused; everything else that waits is busy.
    EXPECT_EQ(when_full(Kind::Status), WhenFull::LocalStatus);
    EXPECT_EQ(when_full(Kind::Hub), WhenFull::Busy);
    EXPECT_EQ(when_full(Kind::LongPoll), WhenFull::Busy);
}

TEST(BridgeAdmission, AConnectionGivingItsPlaceLeavesAsItsPeerCanTell) {
    struct Case {
        std::string what;
        Doing doing;
        Leave leave;
    };
    const std::vector<Case> cases = {
        {"answered for the last time", Doing::Closing, Leave::Close},
        // Its request may be on its way: before, it was closed without a
        // word, and a request arriving then was reset.
        {"nothing of a request sent", Doing::Waiting, Leave::Busy},
        // Its peer reads slowest of all held; its reply cannot be finished.
        {"writing its reply", Doing::Writing, Leave::Close},
        {"part of a header sent", Doing::Header, Leave::Busy},
        // More of it may come: closed at once, its next piece would reset the
        // connection and lose the busy reply.
        {"a body arriving", Doing::Body, Leave::BusyLingering},
    };
    for (const auto& c : cases) EXPECT_EQ(leave_for_newcomer(c.doing), c.leave) << c.what;
}

TEST(BridgeAdmission, SocketsLeavingHaveAMarginBeyondTheBound) {
    struct Case {
        std::size_t bound, margin;
    };
    const std::vector<Case> cases = {{1, 4},  {8, 4},    {16, 4},    {17, 4},
                                     {20, 5}, {256, 64}, {1024, 256}};
    for (const auto& c : cases) EXPECT_EQ(leaving_margin(c.bound), c.margin) << c.bound;
}

TEST(BridgeAdmission, APanelsBodyIsItsConnectionsOwn) {
    EXPECT_EQ(shared_part(0), 0u);
    EXPECT_EQ(shared_part(4096), 0u);
    EXPECT_EQ(shared_part(32 * 1024), 0u);
    EXPECT_EQ(shared_part(kBodyAllowance), 0u);
    // Beyond it, the whole body counts.
    EXPECT_EQ(shared_part(128 * 1024), 128u * 1024);
    EXPECT_EQ(shared_part(2 * 1024 * 1024), 2u * 1024 * 1024);
}

namespace {

const auto t0 = Ledger::Clock::time_point{} + 1h;

struct Holder {
    Id id;
    Stage stage;
    std::size_t bytes;
    std::chrono::milliseconds idle = 0ms;  // since it entered or its peer last took bytes
};

// A ledger holding `holders` (entered in that order, each `idle` before now).
Ledger with(Ledger::Rule rule, std::size_t bound, std::size_t floor,
            const std::vector<Holder>& holders) {
    Ledger l(rule, bound, floor, 100, 5s);
    for (const auto& h : holders) {
        l.enter(h.id, Stage::Arriving, t0);
        EXPECT_TRUE(l.hold(h.id, h.bytes, t0).ok) << h.id;
        l.stage(h.id, h.stage, t0 - h.idle);
    }
    return l;
}

}  // namespace

TEST(BridgeAdmission, WhoseRoomABodyMayTake) {
    struct Case {
        std::string what;
        std::vector<Holder> holders;
        std::size_t asks;  // what the newcomer (id 9, entered last) asks
        bool ok;
        std::vector<Id> taken;
    };
    const std::vector<Case> cases = {
        {"room left", {{1, Stage::Arriving, 400}}, 600, true, {}},
        {"the oldest arriving body gives way first",
         {{1, Stage::Arriving, 400}, {2, Stage::Arriving, 400}},
         400,
         true,
         {1}},
        {"as many as it needs, oldest first",
         {{1, Stage::Arriving, 300}, {2, Stage::Arriving, 300}, {3, Stage::Arriving, 300}},
         700,
         true,
         {1, 2}},
        {"never a body whose route runs",
         {{1, Stage::Running, 600}, {2, Stage::Arriving, 300}},
         400,
         true,
         {2}},
        {"only running bodies: refused", {{1, Stage::Running, 1000}}, 200, false, {}},
        {"not more than the bound", {}, 1001, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = with(Ledger::Rule::Bodies, 1000, 0, c.holders);
        l.enter(9, Stage::Arriving, t0);
        auto v = l.hold(9, c.asks, t0);
        EXPECT_EQ(v.ok, c.ok);
        EXPECT_EQ(v.taken, c.taken);
        EXPECT_LE(l.held(), 1000u);
        for (auto id : v.taken) EXPECT_FALSE(l.holds(id));
    }
    // A body that began later is never taken from: it is the faster one.
    Ledger l(Ledger::Rule::Bodies, 1000, 0, 100);
    l.enter(1, Stage::Arriving, t0);
    l.enter(2, Stage::Arriving, t0);
    ASSERT_TRUE(l.hold(2, 900, t0).ok);
    auto v = l.hold(1, 200, t0);
    EXPECT_FALSE(v.ok);
    EXPECT_TRUE(l.holds(2));
}

TEST(BridgeAdmission, WhoseRoomAReplyMayTake) {
    struct Case {
        std::string what;
        std::vector<Holder> holders;
        std::size_t asks;
        bool ok;
        std::vector<Id> taken;
        std::size_t floor = 0;
    };
    const std::vector<Case> cases = {
        {"a reply whose peer keeps reading is never cut: the newcomer is refused",
         {{1, Stage::Sending, 900, 4900ms}},
         200,
         false,
         {}},
        {"one whose peer took nothing for the stall time gives way",
         {{1, Stage::Sending, 900, 5s}},
         200,
         true,
         {1}},
        {"the one stalled longest first, whatever the order they came in",
         {{1, Stage::Sending, 450, 6s}, {2, Stage::Sending, 450, 60s}},
         200,
         true,
         {2}},
        {"never one still being read from the hub",
         {{1, Stage::Running, 900, 60s}},
         200,
         false,
         {}},
        // With a floor of 250, replies over `small` (100) hold at most 750.
        {"a small one fits beside large ones that fill their share",
         {{1, Stage::Sending, 375}, {2, Stage::Sending, 375}},
         100,
         true,
         {},
         250},
        {"a large one does not",
         {{1, Stage::Sending, 375}, {2, Stage::Sending, 375}},
         101,
         false,
         {},
         250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = with(Ledger::Rule::Replies, 1000, c.floor, c.holders);
        l.enter(9, Stage::Running, t0);
        auto v = l.hold(9, c.asks, t0);
        EXPECT_EQ(v.ok, c.ok);
        EXPECT_EQ(v.taken, c.taken);
    }
    // Each step its peer takes starts the stall time again.
    Ledger l(Ledger::Rule::Replies, 1000, 0, 100, 5s);
    l.enter(1, Stage::Running, t0 - 60s);
    ASSERT_TRUE(l.hold(1, 900, t0 - 60s).ok);
    l.stage(1, Stage::Sending, t0 - 60s);
    l.progress(1, t0 - 1s);
    l.enter(2, Stage::Running, t0);
    EXPECT_FALSE(l.hold(2, 200, t0).ok);
    EXPECT_TRUE(l.hold(2, 200, t0 + 4s).ok);
    EXPECT_FALSE(l.holds(1));
    EXPECT_EQ(l.held(), 200u);
    // What leaves gives its room back.
    l.leave(2);
    EXPECT_EQ(l.held(), 0u);
}

// A header is its connection's own up to what its fields cost taken apart,
// counted from its lines before any is parsed; a request beyond its own
// allowances counts whole, header and body in one account.
TEST(BridgeAdmission, WhatARequestHoldsIsOneAccount) {
    struct Case {
        std::string what;
        std::size_t bytes, lines, body;
        std::size_t part;
    };
    const std::size_t fat = header_cost(64999, 32500);  // "a:" lines up to the limit
    const std::vector<Case> cases = {
        {"a panel's header and JSON body", 300, 6, 4096, 0},
        {"a browser's header", 2000, 25, 0, 0},
        {"a body beyond its own counts alone", 300, 6, 128 * 1024, 128 * 1024},
        {"a header of many empty fields counts whole", 64999, 32500, 0, fat},
        {"both beyond: both count", 64999, 32500, 128 * 1024, fat + 128 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(request_part(header_cost(c.bytes, c.lines), c.body), c.part);
    }
    // Many fields cost far more than their bytes: 64 KiB of them about 5 MB.
    EXPECT_GT(fat, 40 * kHeaderAllowance);
}

// A body written to many peers (one status between two changes of the
// queue) is counted once while any of them refers to it, and its bytes go
// back with the last; a stalled reader gives back only what is its alone.
TEST(BridgeAdmission, SharedReplyBytesCountOnce) {
    Ledger l(Ledger::Rule::Replies, 1000, 0, 100, 5s);
    for (Id id : {1, 2, 3}) {
        l.enter(id, Stage::Running, t0 - 10s);
        ASSERT_TRUE(l.hold(id, 10, t0 - 10s, 77, 600).ok) << id;
        l.stage(id, Stage::Sending, t0 - 10s);
    }
    EXPECT_EQ(l.held(), 630u);
    // Another body of 600 fits only once the shared one is free: every
    // reader of it stalled, so all three give way, oldest first.
    l.enter(4, Stage::Running, t0);
    auto v = l.hold(4, 10, t0, 88, 600);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.taken, (std::vector<Id>{1, 2, 3}));
    EXPECT_EQ(l.held(), 610u);
    // A reader of a body already held adds only its own part, room or not.
    l.enter(5, Stage::Running, t0);
    ASSERT_TRUE(l.hold(5, 10, t0, 88, 600).ok);
    EXPECT_EQ(l.held(), 620u);
    // One that reads on is never cut: a third body is refused, nothing changed.
    l.enter(6, Stage::Running, t0);
    EXPECT_FALSE(l.hold(6, 10, t0, 99, 600).ok);
    EXPECT_EQ(l.held(), 620u);
    // A holder moving to its own bytes gives its reference back.
    ASSERT_TRUE(l.hold(5, 20, t0).ok);
    EXPECT_EQ(l.held(), 630u);
    l.leave(4);
    EXPECT_EQ(l.held(), 20u);
    l.leave(5);
    l.leave(6);
    EXPECT_EQ(l.held(), 0u);
}

// Readers of a shared text (a status) that the queue has left behind give
// way to a newer text once written longer than the grace, the oldest text
// first and all of its readers together; a shared body that still finds no
// room may be held over the bound, but never with a second text there.
TEST(BridgeAdmission, AStaleTextGivesWayAndAStatusIsNeverRefused) {
    struct Reader {
        Id id;
        std::size_t own;
        Ledger::Key key;  // 0: bytes of its own only
        std::size_t text;
        std::uint64_t generation;
        std::chrono::milliseconds writing;  // since its reply began
    };
    struct Case {
        std::string what;
        std::vector<Reader> readers;
        Ledger::Key key;
        std::uint64_t generation;
        bool beyond;
        bool ok;
        std::vector<Id> taken;
        std::size_t held;
    };
    const std::vector<Case> cases = {
        {"readers of a stale text past the grace give way, all together",
         {{1, 10, 77, 600, 1, 3s}, {2, 10, 77, 600, 1, 3s}},
         88,
         2,
         false,
         true,
         {1, 2},
         610},
        {"not within the grace", {{1, 10, 77, 600, 1, 1s}}, 88, 2, false, false, {}, 610},
        {"a text with a reader still within the grace stays whole",
         {{1, 10, 77, 600, 1, 3s}, {2, 10, 77, 600, 1, 1s}},
         88,
         2,
         false,
         false,
         {},
         620},
        {"never for an older text", {{1, 10, 77, 600, 2, 3s}}, 88, 1, false, false, {}, 610},
        {"the oldest text first",
         {{1, 10, 77, 300, 1, 3s}, {2, 10, 66, 300, 2, 3s}},
         88,
         3,
         false,
         true,
         {1},
         920},
        {"over the bound, a text others hold costs only its own part",
         {{1, 10, 77, 600, 1, 1s}, {2, 385, 0, 0, 0, 1s}},
         77,
         1,
         true,
         true,
         {},
         1005},
        {"over the bound, its own text when others hold none",
         {{1, 900, 0, 0, 0, 1s}},
         88,
         2,
         true,
         true,
         {},
         1510},
        {"never a second text over the bound",
         {{1, 10, 77, 600, 1, 1s}},
         88,
         2,
         true,
         false,
         {},
         610},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ledger l(Ledger::Rule::Replies, 1000, 0, 100, 5s, 2s);
        for (const auto& r : c.readers) {
            l.enter(r.id, Stage::Running, t0 - r.writing);
            ASSERT_TRUE(l.hold(r.id, r.own, t0 - r.writing, r.key, r.text, true, r.generation).ok);
            l.stage(r.id, Stage::Sending, t0 - r.writing);
        }
        l.enter(9, Stage::Running, t0);
        auto v = l.hold(9, 10, t0, c.key, 600, true, c.generation, c.beyond);
        EXPECT_EQ(v.ok, c.ok);
        EXPECT_EQ(v.taken, c.taken);
        if (!c.ok) l.leave(9);
        EXPECT_EQ(l.held(), c.held);
    }
    // The newest text held is the one a status with no room carries.
    Ledger l(Ledger::Rule::Replies, 1000, 0, 100, 5s, 2s);
    EXPECT_FALSE(l.newest_shared());
    for (auto [id, key, generation] : {std::tuple{1, 77, 3}, {2, 66, 5}, {3, 55, 4}}) {
        l.enter(Id(id), Stage::Running, t0);
        ASSERT_TRUE(
            l.hold(Id(id), 10, t0, Ledger::Key(key), 100, true, std::uint64_t(generation)).ok);
    }
    EXPECT_EQ(l.newest_shared(), Ledger::Key(66));
}
