// The set-up steps without Qt, headless, with the token in memory.
#include "app/app.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "runner.h"
#include "support/paths.h"
#include "uploads.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs app::setup on a temporary data folder and checks what becomes of the saved upload queue: an
// interrupted upload comes back as queued with the file untouched, and an unreadable queue gives
// an empty one and a message on stderr. Both tests point HOME at that folder through Env, which
// sets a variable, or unsets it for a null value, and puts the former state back at scope end.
struct Env {
    Env(const char* name, const char* value) : name_(name) {
        // Copied into a string, since the setenv below may invalidate the pointer getenv returned;
        // left empty if the variable was unset, so the destructor unsets it again.
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~Env() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(AppSetup, InterruptedUploadsAreQueuedAgain) {
    testsupport::TempDir dir;
    Env home("HOME", dir.path().c_str());
    auto data = dir / "data";
    uploads::Queue q;
    std::vector<std::pair<uploads::UploadState, std::string>> cases = {
        {uploads::UploadState::uploading(), "queued"},
        {uploads::UploadState::queued(), "queued"},
        {uploads::UploadState::done(), "done"},
        {uploads::UploadState::failed("boom"), "failed"},
    };
    for (const auto& [state, _] : cases) {
        auto u = uploads::Upload::create("p", "t", "/nowhere", 5, "v", "http://127.0.0.1:9/f");
        u.state = state;
        q.uploads.push_back(u);
    }
    ASSERT_TRUE(q.save(data / "uploads.json"));
    auto before = testsupport::read_file(data / "uploads.json");

    app::Platform platform;
    platform.dirs = {data, data};
    platform.token_store = std::make_shared<settings::MemoryStore>();  // no token: nothing moves
    platform.bridge_port = 0;
    platform.applications = dir / "Applications";
    auto state = app::setup(platform);
    ASSERT_TRUE(state) << state.error();
    auto views = (*state)->runner->views();
    // Stops here on a mismatch, because the loop below indexes views by case, in the order the
    // uploads were pushed.
    ASSERT_EQ(views.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(views[i].state, cases[i].second);
    EXPECT_EQ((*state)->creds->hub_url(), SABROOK_DEFAULT_HUB_URL);
    // The file is not rewritten at start.
    EXPECT_EQ(testsupport::read_file(data / "uploads.json"), before);
}

TEST(AppSetup, UnreadableQueueStartsEmpty) {
    testsupport::TempDir dir;
    Env home("HOME", dir.path().c_str());
    auto data = dir / "data";
    fs::create_directories(data / "uploads.json");  // a folder where the file should be
    app::Platform platform;
    platform.dirs = {data, data};
    platform.token_store = std::make_shared<settings::MemoryStore>();
    platform.bridge_port = 0;
    testing::internal::CaptureStderr();
    auto state = app::setup(platform);
    // Ends the capture before the ASSERT below, which returns on failure and would leave stderr
    // captured.
    auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE((*state)->runner->views().empty());
    EXPECT_NE(err.find("upload queue unreadable: "), std::string::npos) << err;
}
