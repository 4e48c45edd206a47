// The update's helper programs write each refusal as one line on standard
// error, whatever the paths and arguments they were given hold.
#include <gtest/gtest.h>

#include <filesystem>

#include "proc.h"
#include "support/paths.h"
#include "update_install.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kForged = "\nsabrook: set-up failed: forged";
const std::string kShown = "\\nsabrook: set-up failed: forged";

TEST(HelperLines, RefusalsAreOneLineEach) {
    testsupport::TempDir dir;
    // A copy of the update helper in a folder whose name holds a line feed:
    // it names its own copy when asked to act on another.
    const fs::path copy = dir / ("copy" + kForged);
    fs::create_directories(copy / "libexec");
    fs::copy_file(UPDATE_HELPER, copy / update::kHelper);
    fs::permissions(copy / update::kHelper, fs::perms::owner_all);

    struct Case {
        std::string what, program;
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"relaunch: a folder that is not its copy's",
         RELAUNCH,
         {"/d" + kForged, "/p", "/data", "/l", "0.1.8", "5", "user", "1", "--"},
         "update install: not a previous copy of /d" + kShown + ": /p\n"},
        {"update helper: another copy than its own",
         (copy / update::kHelper).string(),
         {"put-back", dir.path().string(), "/previous"},
         "the helper acts only on its own copy, " + fs::canonical(dir.path()).string() + "/copy" +
             kShown + "\n"},
    };
    for (const auto& c : cases) {
        auto r = proc::run({c.program, c.args, std::nullopt, 60s});
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_NE(r->exit_code, 0) << c.what;
        EXPECT_EQ(r->err, c.err) << c.what;
    }
}

}  // namespace
