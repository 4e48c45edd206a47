// The sabrook program where its per-user folder cannot be made: start-up
// stops with code 101 and says why. (Runs that serve the bridge and upload
// are the whole-road tests.)
#include <gtest/gtest.h>
#include <stdlib.h>

#include "proc.h"
#include "support/paths.h"

namespace {

using namespace std::chrono_literals;

TEST(AppBinary, UnusableFolderEndsWithCode101) {
    const auto program = testsupport::binary_dir() / "sabrook";
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    testsupport::TempDir dir;
    testsupport::write_file(dir / "file", "x");
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "file").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto r = proc::run({program.string(), {}, std::nullopt, 60s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 101);
    EXPECT_EQ(r->err, "sabrook: set-up failed: cannot create " +
                          (dir / "file" / "com.sabrook.desktop").string() + ": Not a directory\n");
}

}  // namespace
