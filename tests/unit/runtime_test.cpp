#include "runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(Runtime, SleepEndsEarlyOnStop) {
    std::stop_source src;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        src.request_stop();
    });
    auto t0 = rt::Clock::now();
    EXPECT_FALSE(rt::sleep_for(src.get_token(), 10s));
    EXPECT_LT(rt::Clock::now() - t0, 5s);
    EXPECT_TRUE(rt::sleep_for(std::stop_token{}, 1ms));
}

TEST(Runtime, WakeHoldsOnePermit) {
    rt::Wake w;
    w.notify();
    w.notify();  // a second notify does not add a second permit
    EXPECT_TRUE(w.wait_for({}, 0ms));
    EXPECT_FALSE(w.wait_for({}, 10ms));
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
    std::atomic<int> queued{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
        // Start each waiter only after the previous one has taken a ticket.
        threads.emplace_back([&, i] {
            ++queued;
            m.lock();
            order.push_back(i);
            m.unlock();
        });
        while (queued.load() != i + 1) std::this_thread::yield();
        std::this_thread::sleep_for(5ms);
    }
    m.unlock();
    threads.clear();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}
