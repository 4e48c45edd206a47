// The per-user folder and the one-instance lock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app/folders.h"
#include "support/paths.h"

namespace {

using namespace std::chrono_literals;

TEST(AppDirs, FolderFollowsXdgDataHomeAndHome) {
    testsupport::TempDir dir;
    struct Case {
        std::optional<std::string> xdg;  // none: unset
        std::filesystem::path want;
    };
    const auto home = dir / "home";
    const Case cases[] = {
        {std::nullopt, home / ".local/share/com.sabrook.desktop"},
        {"", home / ".local/share/com.sabrook.desktop"},
        // A relative XDG_DATA_HOME is to be ignored.
        {"relative/data", home / ".local/share/com.sabrook.desktop"},
        {(dir / "xdg").string(), dir / "xdg/com.sabrook.desktop"},
    };
    ::setenv("HOME", home.c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg.value_or("(unset)"));
        if (c.xdg)
            ::setenv("XDG_DATA_HOME", c.xdg->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        auto dirs = app::resolve_dirs();
        ASSERT_TRUE(dirs) << dirs.error();
        EXPECT_EQ(dirs->config, c.want);
        EXPECT_EQ(dirs->data, c.want);
        struct stat st {};
        ASSERT_EQ(::stat(c.want.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    EXPECT_EQ(app::home_dir(), home);
}

// A folder made before (the README's own `mkdir -p` makes it 0755) is made
// the user's alone too; what it holds stays.
TEST(AppDirs, AFolderMadeBeforeBecomesPrivate) {
    testsupport::TempDir dir;
    const auto folder = dir / "xdg/com.sabrook.desktop";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    testsupport::write_file(folder / "settings.json", "{}");
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    auto dirs = app::resolve_dirs();
    ASSERT_TRUE(dirs) << dirs.error();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(testsupport::read_file(folder / "settings.json"), "{}");
}

// A folder whose mode cannot change (here /proc's, whatever the user) is
// still used, and says so in one line, even when its path holds a line feed.
TEST(AppDirs, AFolderThatCannotBePrivateCostsOneLine) {
    testsupport::TempDir dir;
    const auto base = dir / "data\nsabrook: set-up failed: forged";
    std::filesystem::create_directories(base);
    std::filesystem::create_directory_symlink("/proc/self/fd", base / "com.sabrook.desktop");
    ::setenv("XDG_DATA_HOME", base.c_str(), 1);
    testing::internal::CaptureStderr();
    auto dirs = app::resolve_dirs();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dirs) << dirs.error();
    EXPECT_EQ(err, "cannot make " + dir.path().string() +
                       "/data\\nsabrook: set-up failed: forged/com.sabrook.desktop private: "
                       "Operation not permitted\n");
}

TEST(AppDirs, FolderThatCannotBeCreatedFails) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "file", "x");
    ::setenv("XDG_DATA_HOME", (dir / "file").c_str(), 1);
    auto dirs = app::resolve_dirs();
    ASSERT_FALSE(dirs);
    EXPECT_EQ(dirs.error().rfind(
                  "cannot create " + (dir / "file/com.sabrook.desktop").string() + ": ", 0),
              0u)
        << dirs.error();
}

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
    testsupport::TempDir dir;
    const auto file = dir / "sabrook.lock";
    auto first = app::InstanceLock::acquire(file, 0ms);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->has_value());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto second = app::InstanceLock::acquire(file, 300ms);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->has_value());

    // A start that finds the lock held waits for it (a relaunch while the
    // old process is still ending).
    std::thread ender([&] {
        std::this_thread::sleep_for(200ms);
        first->reset();
    });
    auto third = app::InstanceLock::acquire(file, 90s);
    ender.join();
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->has_value());
}

TEST(InstanceLock, UnopenableFileIsAnError) {
    testsupport::TempDir dir;
    auto lock = app::InstanceLock::acquire(dir / "missing" / "sabrook.lock", 0ms);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), "cannot open " + (dir / "missing" / "sabrook.lock").string() +
                                ": No such file or directory");
}

}  // namespace
