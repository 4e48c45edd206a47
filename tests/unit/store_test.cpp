#include "store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

TEST(AtomicWrite, CreatesFolderChainAndLeavesNoTemporary) {
    TempDir dir;
    auto target = dir / "a/b/c/settings.json";
    ASSERT_FALSE(store::atomic_write(target, "{}"));
    EXPECT_EQ(read_file(target), "{}");
    EXPECT_FALSE(fs::exists(dir / "a/b/c/settings.json.tmp"));
}

TEST(AtomicWrite, ReusesLeftoverTemporaryAndWritesEmptyContent) {
    TempDir dir;
    auto target = dir / "f.json";
    write_file(target, "old");
    write_file(dir / "f.json.tmp", "a much longer leftover from an interrupted write");
    ASSERT_FALSE(store::atomic_write(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(fs::exists(dir / "f.json.tmp"));
    ASSERT_FALSE(store::atomic_write(target, ""));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(AtomicWrite, TemporaryNameIsAppendedNotSubstituted) {
    TempDir dir;
    // A folder where the temporary file must go makes the open fail; a
    // substituted extension ("f.tmp") would have succeeded.
    fs::create_directory(dir / "f.json.tmp");
    write_file(dir / "f.json", "old");
    auto ec = store::atomic_write(dir / "f.json", "new");
    EXPECT_EQ(ec, std::errc::is_a_directory);
    EXPECT_EQ(read_file(dir / "f.json"), "old");
}

TEST(AtomicWrite, RenameOntoFolderFailsAndKeepsBoth) {
    TempDir dir;
    fs::create_directory(dir / "target");
    write_file(dir / "target/inside", "keep");
    auto ec = store::atomic_write(dir / "target", "new");
    ASSERT_TRUE(ec);
    EXPECT_EQ(ec.message(), std::generic_category().message(ec.value()));
    EXPECT_EQ(read_file(dir / "target/inside"), "keep");
    EXPECT_EQ(read_file(dir / "target.tmp"), "new");  // left behind for the next write
}

// A write called off just before its rename leaves the file as it was and
// no copy behind; one let through says it replaced the file.
TEST(AtomicWrite, AWriteCalledOffBeforeItsRenameNeverLands) {
    struct Case {
        const char* what;
        bool let_through;
        std::string file_after;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"called off", false, "old", false},
        {"let through", true, "new", true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "f.json", "old");
        int asked = 0;
        auto out = store::atomic_write(dir / "f.json", "new", [&] {
            ++asked;
            // Asked once the copy is whole and synced.
            EXPECT_EQ(read_file(dir / "f.json.tmp"), "new") << c.what;
            return c.let_through;
        });
        EXPECT_EQ(asked, 1) << c.what;
        EXPECT_EQ(out.replaced, c.replaced) << c.what;
        if (c.let_through)
            EXPECT_FALSE(out.error) << c.what;
        else
            EXPECT_EQ(out.error, std::errc::operation_canceled) << c.what;
        EXPECT_EQ(read_file(dir / "f.json"), c.file_after) << c.what;
        EXPECT_FALSE(fs::exists(dir / "f.json.tmp")) << c.what;
    }
}

TEST(AtomicWrite, TemporaryThatIsALinkIsRefusedNotFollowed) {
    TempDir dir;
    write_file(dir / "victim", "someone else's");
    write_file(dir / "f.json", "old");
    fs::create_symlink(dir / "victim", dir / "f.json.tmp");
    auto ec = store::atomic_write(dir / "f.json", "new");
    EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(read_file(dir / "victim"), "someone else's");
    EXPECT_EQ(read_file(dir / "f.json"), "old");
    EXPECT_TRUE(fs::is_symlink(dir / "f.json.tmp"));
}

TEST(AtomicWrite, FailedWriteKeepsTheOldContent) {
    // A file-size limit makes write() stop part way (a short write, then
    // EFBIG), as a full disk would; it is lifted again before any check.
    TempDir dir;
    write_file(dir / "f.json", "old");
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto ec = store::atomic_write(dir / "f.json", "0123456789");
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(ec, std::errc::file_too_large);
    EXPECT_EQ(read_file(dir / "f.json"), "old");
    EXPECT_EQ(read_file(dir / "f.json.tmp"), "0123") << "left behind as far as it got";
    // The next write truncates and reuses it.
    ASSERT_FALSE(store::atomic_write(dir / "f.json", "new"));
    EXPECT_EQ(read_file(dir / "f.json"), "new");
    EXPECT_FALSE(fs::exists(dir / "f.json.tmp"));
}

TEST(AtomicWrite, UncreatableFolderFailsWithoutTouchingAnything) {
    TempDir dir;
    write_file(dir / "file", "x");
    auto ec = store::atomic_write(dir / "file/sub/target.json", "new");
    EXPECT_EQ(ec, std::errc::not_a_directory);
    EXPECT_EQ(read_file(dir / "file"), "x");
}

// Whatever the umask and whatever mode an earlier file or a left-over
// temporary had, the written file is the user's alone.
TEST(AtomicWrite, TheFileIsTheUsersAloneWhateverWasThereBefore) {
    struct Case {
        const char* what;
        std::optional<mode_t> target, leftover;  // modes of files there before
    };
    const Case cases[] = {
        {"new file", std::nullopt, std::nullopt},
        {"existing 0644 file", 0644, std::nullopt},
        {"existing 0666 file and a 0666 left-over", 0666, 0666},
        {"0644 left-over only", std::nullopt, 0644},
    };
    mode_t old = ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto target = dir / "f.json";
        if (c.target) {
            write_file(target, "old");
            ASSERT_EQ(::chmod(target.c_str(), *c.target), 0);
        }
        if (c.leftover) {
            write_file(dir / "f.json.tmp", "left over");
            ASSERT_EQ(::chmod((dir / "f.json.tmp").c_str(), *c.leftover), 0);
        }
        ASSERT_FALSE(store::atomic_write(target, "x"));
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(read_file(target), "x");
    }
    ::umask(old);
}

}  // namespace
