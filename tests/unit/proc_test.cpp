/*
 * Runs real child processes through proc and checks what comes back: exit code or signal, both
 * output streams, the time limit, stop requests and start errors. Most tests pass a small script
 * to sh through the helper below, while those about arguments and lookup name the program
 * directly. The descriptor limit test starts this same test program again, and the two copies work
 * together through an environment variable and a file. Polling loops have a bound, so a failure
 * ends the test instead of hanging it.
 */
#include "proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <thread>

#include "support/paths.h"

namespace {

using namespace std::chrono_literals;

// The third member is the input, left unset here. The default limit of 60 s is far above what the
// scripts need, so a slow machine does not turn into a timeout.
proc::Command sh(std::string script, std::chrono::milliseconds timeout = 60s) {
    return {"sh", {"-c", std::move(script)}, std::nullopt, timeout};
}

TEST(Proc, ExitCodesAndOutputs) {
    struct Case {
        std::string script;
        int code;
        std::string out, err;
    };
    const Case cases[] = {
        {"echo hello", 0, "hello\n", ""},
        {"echo oops >&2; exit 3", 3, "", "oops\n"},
        {"printf 'a\\0b'; exit 255", 255, std::string("a\0b", 3), ""},
    };
    for (const auto& c : cases) {
        auto r = proc::run(sh(c.script));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->exit_code, c.code) << c.script;
        EXPECT_EQ(r->out, c.out) << c.script;
        EXPECT_EQ(r->err, c.err) << c.script;
        EXPECT_EQ(r->success(), c.code == 0);
        EXPECT_FALSE(r->timed_out);
    }
}

TEST(Proc, ArgumentsAreNeverInterpretedByAShell) {
    // printf repeats its format for each remaining argument, so every argument ends in a bar and
    // the borders between them show: "a b" stays one argument.
    auto r = proc::run({"printf", {"%s|", "$HOME", "a b", "`id`", ";"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "$HOME|a b|`id`|;|");
}

TEST(Proc, ANulInAnArgumentOrThePathIsRefusedNotCutShort) {
    testsupport::TempDir dir;
    auto marker = dir / "ran";
    const std::string touch = "touch '" + marker.string() + "'";
    struct Case {
        const char* what;
        proc::Command cmd;
        std::string error;
    };
    const Case cases[] = {
        {"argument",
         {"sh", {"-c", touch, std::string("pay 100\0 not 1000", 17)}},
         "argument 3 holds a NUL byte"},
        {"program",
         {std::string("sh\0-not-this", 12), {"-c", touch}},
         "the program path holds a NUL byte"},
    };
    for (const auto& c : cases) {
        auto r = proc::run(c.cmd);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        auto detached = proc::spawn_detached(c.cmd.program, c.cmd.args);
        ASSERT_FALSE(detached) << c.what;
        EXPECT_EQ(detached.error(), c.error) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(marker)) << "nothing was started";
    // Input is a byte stream: a NUL there is fine.
    auto fed = proc::run({"cat", {}, std::string("a\0b", 3)});
    ASSERT_TRUE(fed) << fed.error();
    EXPECT_EQ(fed->out, std::string("a\0b", 3));
}

TEST(Proc, StdinIsFedAndDefaultsToEmpty) {
    auto r = proc::run({"cat", {}, std::string("line1\nline2")});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "line1\nline2");
    auto none = proc::run({"cat", {}});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->out, "");
    // A child that never reads its input does not block the caller.
    auto ignored = proc::run({"true", {}, std::string(4 << 20, 'x')});
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->exit_code, 0);
}

TEST(Proc, LargeOutputOnBothPipesDoesNotDeadlock) {
    // Far beyond a pipe's buffer on both streams at once, plus as much input.
    std::string input(3 << 20, 'i');
    // The background head fills stderr while cat copies the input to stdout. A caller that served
    // one pipe to its end before the next would block, with the child blocked on the other.
    auto r = proc::run({"sh",
                        {"-c", "head -c 3000000 /dev/zero >&2 & cat; wait"},
                        input,
                        std::chrono::milliseconds(60000)});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out.size(), input.size());
    EXPECT_EQ(r->err.size(), 3000000u);
}

TEST(Proc, TimeLimitKillsTheChild) {
    auto r = proc::run(sh("sleep 30", 300ms));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    // A killed child has no exit code of its own, so the result carries the signal and -1.
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_FALSE(r->success());
}

// Gone, or a zombie waiting for its new parent to reap it.
bool process_gone(int pid) {
    auto stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in brackets and may hold brackets itself, so the last one is the
    // border. In "123 (sleep) Z" it is at index 10 and the state letter at 12.
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

TEST(Proc, StopRequestKillsTheChildAndItsHelpers) {
    testsupport::TempDir dir;
    auto marker = dir / "pid";
    std::stop_source src;
    std::jthread stopper([&] {
        // Stop once the helper is known to run (bounded, in case it never does).
        const auto limit = std::chrono::steady_clock::now() + 90s;
        // echo ends the number with a line feed, so waiting for it rules out a half-written pid.
        while (testsupport::read_file(marker).find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(10ms);
        src.request_stop();
    });
    // The shell waits on a background sleep, so killing the shell alone would leave the sleep
    // running. The limit of 10 minutes lies beyond the 90 s of the stopper, so the stop request
    // comes first.
    auto r = proc::run(sh("sleep 600 & echo $! > '" + marker.string() + "'; wait", 10min),
                       src.get_token());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->success());
    auto pid = std::stoi(testsupport::read_file(marker));
    bool gone = false;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    // The helper is not a direct child of this process, so it cannot be waited for here and its
    // end has to be polled.
    while (!(gone = process_gone(pid)) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone);
}

TEST(Proc, MissingProgramsAndLookup) {
    auto missing = proc::run({"sabrook-no-such-program", {}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    auto missing_path = proc::run({"/nonexistent/prog", {}});
    ASSERT_FALSE(missing_path);
    EXPECT_EQ(missing_path.error(), "No such file or directory");

    // A name with a slash is returned as it is, without a search of the PATH.
    EXPECT_EQ(proc::which("./x/y"), "./x/y");
    EXPECT_EQ(proc::which("sabrook-no-such-program"), std::nullopt);
    auto sh_path = proc::which("sh");
    ASSERT_TRUE(sh_path);
    EXPECT_EQ(sh_path->back(), 'h');
    EXPECT_EQ(sh_path->front(), '/');
}

TEST(Proc, FakeProgramByPath) {
    testsupport::TempDir dir;
    auto fake = dir / "osascript";
    testsupport::write_file(fake, "#!/bin/sh\necho \"fake $1\"\nexit 7\n");
    // The file needs the execute bit, or the start would be refused.
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    auto r = proc::run({fake.string(), {"-e"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "fake -e\n");
    EXPECT_EQ(r->exit_code, 7);
}

// The descriptor limit the process started with is the one its children
// get, however high the process raised its own. Run in a copy of this test
// program started with a low soft limit (so the limit the process was given
// is known), which raises its own to the hard limit as the bridge does.
TEST(Proc, ChildrenGetTheDescriptorLimitTheProcessStartedWith) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    // The inner copy has to raise its limit above 512 for the difference to show, which a hard
    // limit this low does not allow.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= 512) GTEST_SKIP() << "hard limit too low";
    testsupport::TempDir dir;
    ::setenv("SABROOK_LIMIT_CHILD_OUT", (dir / "detached").c_str(), 1);
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto r =
        proc::run({"sh",
                   {"-c", "ulimit -Sn 512 && exec \"$0\" --gtest_filter=Proc.LimitInAChild", self},
                   std::nullopt,
                   120s});
    ::unsetenv("SABROOK_LIMIT_CHILD_OUT");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
    // A skipped test also exits with 0, so the exit code alone would not show that LimitInAChild
    // really ran.
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out << r->err;
}

TEST(Proc, LimitInAChild) {
    // The variable serves twice: its presence marks the inner copy, and its value is the file for
    // the detached child to write.
    const char* out = std::getenv("SABROOK_LIMIT_CHILD_OUT");
    if (!out) GTEST_SKIP() << "run by ChildrenGetTheDescriptorLimitTheProcessStartedWith";
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    ASSERT_EQ(lim.rlim_cur, 512u);
    // With no hard limit a plain number above 512 will do.
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? 4096 : lim.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

    auto waited = proc::run(sh("ulimit -Sn"));
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_EQ(waited->out, "512\n");

    const std::string file = out;
    // A detached child returns no output, so it reports through a file. The rename makes the file
    // appear with its content complete, so the loop below cannot read it half written.
    ASSERT_TRUE(proc::spawn_detached(
        "sh", {"-c", "ulimit -Sn >\"$0.part\" && mv \"$0.part\" \"$0\"", file}));
    // At most 6000 waits of 10 ms, about 60 s.
    for (int i = 0; i < 6000 && !std::filesystem::exists(file); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(testsupport::read_file(file), "512\n");
}

}  // namespace
