// The folder `cmake --install` makes is an installed copy that an update may
// replace: the marker, the helper, and nothing an update check would refuse.
#include <gtest/gtest.h>

#include "proc.h"
#include "support/paths.h"
#include "update_install.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UpdateLayout, CmakeInstallMakesAReplaceableCopy) {
    testsupport::TempDir t;
    auto prefix = t / "Sabrook";
    auto r =
        proc::run({"cmake",
                   {"--install", testsupport::binary_dir().string(), "--prefix", prefix.string()},
                   std::nullopt,
                   120s});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->success()) << r->err;
    EXPECT_TRUE(fs::is_regular_file(prefix / update::kMarker));
    EXPECT_TRUE(fs::is_regular_file(prefix / update::kHelper));
    EXPECT_TRUE(fs::is_regular_file(prefix / update::kRelaunch));
    auto copy = update::installed_copy(prefix / "bin" / "sabrook");
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(*copy, fs::canonical(prefix));
    // The product reads no test's update settings from the environment:
    // neither the feed, key and CA nor the time a new copy has to start.
    const auto program = testsupport::read_file(prefix / "bin" / "sabrook");
    for (const char* name : {"SABROOK_TEST_UPDATE_FEED", "SABROOK_TEST_UPDATE_KEY",
                             "SABROOK_TEST_UPDATE_CA", "SABROOK_UPDATE_START_WAIT_MS"})
        EXPECT_EQ(program.find(name), std::string::npos) << name;
    // The build tree's own program is no installed copy.
    auto built = update::installed_copy(testsupport::binary_dir() / "sabrook");
    ASSERT_FALSE(built);
}

}  // namespace
