/*
 * Pins how the relay's status becomes one line of text, what a reset clears, and how a status
 * shared between threads is read. The line is picked by rank, so several cases also set
 * lower-ranked fields to show that they are passed over. The threaded test relies on everything
 * done inside one call of with showing up in snapshot as a single change.
 */
#include <gtest/gtest.h>

#include <thread>

#include "relay/relay.h"

using relay::RelayStatus;
using relay::selftest::Check;

// The rank is off, inbound error, outbox error, failing check, running. A stopped relay reads off
// even with both errors set, and an absent list of checks counts like an empty one: neither asks
// for setup.
TEST(RelayStatusLine, FirstRuleThatApplies) {
    const Check good{"decode", "Reading message text", true, "fine", std::nullopt};
    const Check bad{"chats", "Group chats", false, "No group chats found.", "Create."};
    struct Case {
        std::string name;
        RelayStatus status;
        std::string line;
    };
    const Case cases[] = {
        {"initial", RelayStatus{}, "iMessage relay: off"},
        {"off with errors", RelayStatus{"in", "out", std::vector<Check>{bad}, 4, false},
         "iMessage relay: off"},
        {"both errors", RelayStatus{"inbound broke", "outbox broke", std::nullopt, 0, true},
         "iMessage relay: inbound broke"},
        {"outbox error",
         RelayStatus{std::nullopt, "outbox broke", std::vector<Check>{bad}, 0, true},
         "iMessage relay: outbox broke"},
        {"failing check",
         RelayStatus{std::nullopt, std::nullopt, std::vector<Check>{good, bad}, 3, true},
         "iMessage relay: needs setup, open Settings"},
        {"passing checks",
         RelayStatus{std::nullopt, std::nullopt, std::vector<Check>{good}, 3, true},
         "iMessage relay: running, 3 forwarded"},
        {"no checks yet", RelayStatus{std::nullopt, std::nullopt, std::nullopt, 0, true},
         "iMessage relay: running, 0 forwarded"},
        {"empty checks",
         RelayStatus{std::nullopt, std::nullopt, std::vector<Check>{}, 1234567, true},
         "iMessage relay: running, 1234567 forwarded"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status.line(), c.line) << c.name;
}

TEST(RelayStatusLine, ResetKeepsTheChecks) {
    const Check bad{"chats", "Group chats", false, "No group chats found.", "Create."};
    RelayStatus s{"in", "out", std::vector<Check>{bad}, 9, true};
    s.reset();
    EXPECT_FALSE(s.inbound_error);
    EXPECT_FALSE(s.outbox_error);
    EXPECT_EQ(s.forwarded, 0u);
    EXPECT_FALSE(s.running);
    ASSERT_TRUE(s.checks);
    EXPECT_EQ(s.checks->size(), 1u);
}

TEST(SharedStatus, ReadersSeeWholeChanges) {
    relay::SharedStatus shared;
    // Declared after the shared status, so a failed assertion below still joins this thread before
    // the object it writes to goes away.
    std::jthread writer([&] {
        for (int i = 0; i < 2000; ++i)
            shared.with([&](RelayStatus& s) {
                s.running = true;
                s.forwarded += 1;
                s.inbound_error = "e" + std::to_string(s.forwarded);
            });
    });
    for (int i = 0; i < 2000; ++i) {
        const auto snap = shared.snapshot();
        // Before the first change there is no error text to compare. After it text and count must
        // belong together, such as e7 with 7.
        if (snap.running) {
            ASSERT_EQ(snap.inbound_error, "e" + std::to_string(snap.forwarded));
        }
    }
    writer.join();
    EXPECT_EQ(shared.snapshot().forwarded, 2000u);
    EXPECT_EQ(shared.line(), "iMessage relay: e2000");
}
