/*
 * Covers sending through Messages from the bottom up: building the osascript arguments, choosing
 * the chat ids to try, classifying error texts, running the program under a time limit and finally
 * the sender that combines them. The sender tries the candidate ids in order and moves on only
 * when the error says that the chat was not found; success or another error ends the send. The
 * process runner is the real one, while a fake osascript plays the outcomes and records the
 * arguments of each run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "relay/sender.h"
#include "support/fake_mac_tools.h"

namespace sender = relay::sender;
using ::testing::HasSubstr;
using testsupport::FakeMacTools;

namespace {

using Args = std::vector<std::string>;

// The sender takes its runner through a shared pointer to the interface, so the concrete type is
// hidden here.
std::shared_ptr<const sender::Osascript> real() {
    return std::make_shared<sender::RealOsascript>();
}

}  // namespace

TEST(SenderArgs, ProbeAndSendScripts) {
    const Args probe = sender::probe_args();
    ASSERT_EQ(probe.size(), 2u);
    EXPECT_EQ(probe[0], "-e");
    EXPECT_EQ(probe[1], "tell application \"Messages\" to get id of every chat");
    EXPECT_EQ(probe[1].size(), 51u);

    // The text and chat id travel as script arguments instead of being pasted into the script, so
    // quotes and line breaks need no escaping. The "--" ends the options; without it a text
    // starting with "-x" could be read as one.
    const Args send = sender::send_args("-x \"quoted\"\nline", "any;+;chat1");
    EXPECT_EQ(send, (Args{"-e", "on run argv", "-e",
                          "tell application \"Messages\" to send (item 1 of argv) to chat id "
                          "(item 2 of argv)",
                          "-e", "end run", "--", "-x \"quoted\"\nline", "any;+;chat1"}));
    EXPECT_EQ(send[3].size(), 80u);
}

TEST(SenderArgs, CandidateChatIds) {
    struct Case {
        std::string guid;
        Args ids;
    };
    // The part after the last semicolon, or the whole string if there is none, is tried with
    // "any;+;" and then "iMessage;+;". The stored guid follows unless it is already listed, so an
    // iMessage guid gives two ids and an SMS guid three.
    const Case cases[] = {
        {"iMessage;+;chat123", {"any;+;chat123", "iMessage;+;chat123"}},
        {"SMS;+;chat9", {"any;+;chat9", "iMessage;+;chat9", "SMS;+;chat9"}},
        {"chat42", {"any;+;chat42", "iMessage;+;chat42", "chat42"}},
        {"any;+;X", {"any;+;X", "iMessage;+;X"}},
        {"a;b;c", {"any;+;c", "iMessage;+;c", "a;b;c"}},
        {"ends;", {"any;+;", "iMessage;+;", "ends;"}},
        {"", {"any;+;", "iMessage;+;", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(sender::candidate_guids(c.guid), c.ids) << c.guid;
}

TEST(SenderArgs, RecognisesRefusalAndMissingChat) {
    struct Case {
        std::string error;
        bool not_allowed;
        bool not_found;
    };
    // Either the error number or the wording is enough, and letter case does not matter. The
    // wording for a missing chat may use a curly or a straight apostrophe, but "not authorized"
    // needs exactly one space. A timeout belongs to neither group.
    const Case cases[] = {
        {"execution error: Not authorized to send Apple events to Messages. (-1743)", true, false},
        {"error -1743", true, false},
        {"NOT AUTHORIZED", true, false},
        {"nOt AuThOrIzEd to do that", true, false},
        {"not  authorized", false, false},
        {"execution error: Messages got an error: Can\u2019t get chat id \"x\". (-1728)", false,
         true},
        {"Can't get chat id \"x\".", false, true},
        {"CAN\u2019T GET CHAT", false, true},
        {"(-1728)", false, true},
        {"execution error: Messages got an error: AppleEvent timed out. (-1712)", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sender::not_allowed(c.error), c.not_allowed) << c.error;
        EXPECT_EQ(sender::chat_not_found(c.error), c.not_found) << c.error;
    }
}

TEST(RealOsascript, PassesArgumentsAndTrimsOutput) {
    FakeMacTools tools;
    // The dollar sign and backquotes would be expanded if a shell were involved; they must arrive
    // unchanged, as must the line break and the UTF-8 bytes.
    const Args args = sender::send_args("-n \"hi\"\n\xC3\xA9t\xC3\xA9 'x' $HOME `id`", "c;+;1");
    auto out = sender::RealOsascript().run(args, sender::kSendLimit);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "ok");
    EXPECT_EQ(tools.osascript_runs(), std::vector<Args>{args});
}

TEST(RealOsascript, Failures) {
    struct Case {
        std::string mode, arg, error;
    };
    // Error text is trimmed at both ends, and a byte that is not valid UTF-8 becomes the
    // replacement character U+FFFD. A silent failure has an empty error, so callers must test the
    // result and not the text.
    const Case cases[] = {
        {"fail", "  \n boom: it broke \n", "boom: it broke"},
        {"fail", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {"silent", "", ""},
        {"denied", "", "execution error: Not authorized to send Apple events to Messages. (-1743)"},
    };
    FakeMacTools tools;
    for (const auto& c : cases) {
        tools.osascript(c.mode, c.arg);
        auto out = sender::RealOsascript().run(sender::probe_args(), sender::kProbeLimit);
        ASSERT_FALSE(out) << c.mode;
        EXPECT_EQ(out.error(), c.error) << c.mode;
    }
}

TEST(RealOsascript, AHungRunIsKilledAtItsLimit) {
    FakeMacTools tools;
    tools.osascript("hang", "60");
    const auto t0 = std::chrono::steady_clock::now();
    // The message gives whole seconds rounded down, so a limit of 1500 ms is reported as 1 s.
    auto out = sender::RealOsascript().run(sender::probe_args(), std::chrono::milliseconds(1500));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "osascript did not finish within 1 s and was stopped");
    // The bound is far above the limit to leave room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST(RealOsascript, MissingProgram) {
    FakeMacTools tools;
    tools.remove("osascript");
    auto out = sender::RealOsascript().run(sender::probe_args(), sender::kProbeLimit);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "cannot run osascript: No such file or directory");
}

TEST(AppleScriptSender, TriesTheNextIdOnlyWhenTheChatWasNotFound) {
    struct Case {
        std::string name, mode, arg;
        std::size_t runs;
        std::optional<std::string> error;  // none: sent
    };
    // An SMS guid has three candidate ids, which lets the cases tell one, two and three attempts
    // apart.
    const std::string guid = "SMS;+;chat9";
    // In "notfound" mode the argument names the one chat id that the fake accepts. When none
    // works, the error returned is that of the last attempt, which names the stored guid.
    const Case cases[] = {
        {"first id works", "ok", "", 1, std::nullopt},
        {"second id works", "notfound", "iMessage;+;chat9", 2, std::nullopt},
        {"stored guid works", "notfound", "SMS;+;chat9", 3, std::nullopt},
        {"no id works", "notfound", "none", 3,
         "execution error: Messages got an error: Can\u2019t get chat id \"SMS;+;chat9\". (-1728)"},
        {"refused", "denied", "", 1,
         "execution error: Not authorized to send Apple events to Messages. (-1743)"},
        {"other error ends the send", "fail", "AppleEvent timed out. (-1712)", 1,
         "AppleEvent timed out. (-1712)"},
        {"silent failure ends the send", "silent", "", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case starts with an empty record of runs.
        FakeMacTools tools;
        tools.osascript(c.mode, c.arg);
        auto r = sender::AppleScriptSender(real()).send(guid, "hello");
        EXPECT_EQ(r.has_value(), !c.error);
        if (!r && c.error) {
            EXPECT_EQ(r.error(), *c.error);
        }
        const auto runs = tools.osascript_runs();
        // Must stop on a mismatch: the expected count is at most three, the number of candidates,
        // which keeps ids[i] below in range.
        ASSERT_EQ(runs.size(), c.runs);
        const auto ids = sender::candidate_guids(guid);
        for (std::size_t i = 0; i < runs.size(); ++i)
            EXPECT_EQ(runs[i], sender::send_args("hello", ids[i]));
    }
}

TEST(AppleScriptSender, MissingOsascriptIsTriedOnce) {
    FakeMacTools tools;
    tools.remove("osascript");
    auto r = sender::AppleScriptSender(real()).send("iMessage;+;chat1", "hello");
    ASSERT_FALSE(r);
    // This text does not say that the chat is missing, so it goes back to the caller unchanged.
    EXPECT_EQ(r.error(), "cannot run osascript: No such file or directory");
}

TEST(AppleScriptSender, AHungSendIsStoppedAndNotRetried) {
    FakeMacTools tools;
    tools.osascript("hang", "60");
    auto r = sender::AppleScriptSender(real(), std::chrono::milliseconds(1000))
                 .send("iMessage;+;chat1", "hello");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("did not finish"));
    // This guid has two candidate ids, yet only one run is allowed. A stopped run may already have
    // passed the message on, so another attempt could deliver it twice.
    EXPECT_EQ(tools.osascript_runs().size(), 1u);
}
