#include "runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(Runtime, SleepEndsEarlyOnStop) {
    std::stop_source src;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        src.request_stop();
    });
    // Far longer than any run of the suite: only the stop can end it.
    EXPECT_FALSE(rt::sleep_for(src.get_token(), 24h));
    EXPECT_TRUE(rt::sleep_for(std::stop_token{}, 1ms));
}

TEST(Runtime, WakeHoldsOnePermit) {
    rt::Wake w;
    w.notify();
    w.notify();  // a second notify does not add a second permit
    EXPECT_TRUE(w.wait_for({}, 0ms));
    EXPECT_FALSE(w.wait_for({}, 10ms));
}

// Every waiter wakes on one change, and a change made before the wait
// began is not lost.
TEST(Runtime, ChangesWakeEveryWaiterAndAreNeverMissed) {
    rt::Changes changes;
    const auto seen = changes.count();
    std::vector<std::jthread> waiters;
    std::atomic<int> woken = 0;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // Far longer than any run of the suite: only the change can end it.
            if (changes.wait_for({}, 24h, seen)) ++woken;
        });
    changes.advance();
    waiters.clear();
    EXPECT_EQ(woken, 3);
    EXPECT_TRUE(changes.wait_for({}, 24h, seen));
    EXPECT_FALSE(changes.wait_for({}, 1ms, changes.count()));
    EXPECT_TRUE(rt::sleep_or_change({}, 24h, changes, seen));

    std::stop_source src;
    src.request_stop();
    EXPECT_FALSE(rt::sleep_or_change(src.get_token(), 24h, changes, changes.count()));
}

TEST(Runtime, LatestCountsEveryReplacement) {
    rt::Latest<int> ch(1);
    auto [v0, ver0] = ch.get();
    ch.send(1);  // equal value is still a change
    auto next = ch.changed({}, ver0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, 1);
    EXPECT_NE(next->second, ver0);
    std::stop_source src;
    src.request_stop();
    EXPECT_FALSE(ch.changed(src.get_token(), next->second));
}

TEST(Runtime, FifoMutexGrantsInArrivalOrder) {
    rt::FifoMutex m;
    m.lock();
    std::vector<int> order;
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
        // Start each waiter only after the previous one has taken a ticket
        // (the holder and i + 1 waiters).
        threads.emplace_back([&, i] {
            m.lock();
            order.push_back(i);
            m.unlock();
        });
        while (m.queued() != static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();
    }
    m.unlock();
    threads.clear();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Runtime, AnExceptionRestartsTheTaskInsteadOfEndingTheProcess) {
    std::stop_source src;
    int runs = 0;
    testing::internal::CaptureStderr();
    rt::keep_running("demo", src.get_token(), [&](std::stop_token) {
        if (++runs < 3) throw std::runtime_error("bad input " + std::to_string(runs));
    });
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(err,
              "demo: stopped by an error: bad input 1; starting it again\n"
              "demo: stopped by an error: bad input 2; starting it again\n");

    // A stop before the pause ends it without another run.
    std::stop_source stopped;
    runs = 0;
    testing::internal::CaptureStderr();
    rt::keep_running("demo", stopped.get_token(), [&](std::stop_token) {
        ++runs;
        stopped.request_stop();
        throw 5;
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "demo: stopped by an error: unknown exception; starting it again\n");
    EXPECT_EQ(runs, 1);
}
