// The update loop and the install of a staged update, against a local HTTPS
// feed, archives signed by the minisign tool, and a real installed copy
// whose new program is a stub that records its arguments.
#include "app/update_loop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "support/http_server.h"
#include "support/paths.h"
#include "support/release_archives.h"
#include "support/release_signer.h"
#include "support/tls_front.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

const std::string kFeedPath = "/updates/linux/latest.json";

// The release server: a feed and one signed archive, every request counted.
struct Server {
    std::mutex mu;
    std::map<std::string, HttpResponse> routes;
    int requests = 0;
    testsupport::HttpServer http{[this](const HttpRequest& r) {
        std::lock_guard lock(mu);
        ++requests;
        auto it = routes.find(r.target);
        return it == routes.end() ? HttpResponse{404, {}, ""} : it->second;
    }};
    testsupport::TlsFront front{http.port()};

    void route(const std::string& path, HttpResponse r) {
        std::lock_guard lock(mu);
        routes[path] = std::move(r);
    }
    int count() {
        std::lock_guard lock(mu);
        return requests;
    }
    // Publishes `archive` as release `version`, signed for `signed_version`.
    void publish(const testsupport::ReleaseSigner& signer, const std::string& version,
                 const std::string& archive, const std::string& signed_version) {
        route("/sabrook.tar.gz", {200, {}, archive});
        route(kFeedPath,
              {200,
               {},
               R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":")" +
                   front.base_url() + R"(/sabrook.tar.gz","signature":")" +
                   signer.sign_base64(archive, "version:" + signed_version) + "\"}}}"});
    }
};

struct Notes {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> bodies;
    app::Notify notify() {
        return [this](std::string body) {
            std::lock_guard lock(mu);
            bodies.push_back(std::move(body));
            cv.notify_all();
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 60s, [&] { return bodies.size() >= n; });
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mu);
        return bodies;
    }
};

class UpdateLoop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        archives_ = new TempDir;
        testsupport::write_release_archives(archives_->path());
    }
    static void TearDownTestSuite() { delete archives_; }
    static std::string archive(const std::string& name) {
        return testsupport::release_archive(archives_->path(), name);
    }
    update::Config config() {
        update::Config c;
        c.feed_url = server.front.base_url() + kFeedPath;
        c.public_key = signer.public_key_base64();
        c.current_version = "0.1.7";
        c.extra_ca = server.front.ca_file().string();
        return c;
    }
    static TempDir* archives_;
    Server server;
    testsupport::ReleaseSigner signer;
};
TempDir* UpdateLoop::archives_ = nullptr;

TEST_F(UpdateLoop, StagesOnceNotifiesOnceAndThenMakesNoRequest) {
    ASSERT_TRUE(server.front.ok());
    server.publish(signer, "vv0.1.8", archive("good"), "0.1.8");
    app::StagedSlot slot;
    Notes notes;
    testing::internal::CaptureStderr();
    {
        std::jthread loop([&](std::stop_token st) {
            app::update_loop(slot, config(), notes.notify(), st, 200ms);
        });
        ASSERT_TRUE(notes.wait_for(1));
        int after_first = server.count();
        EXPECT_EQ(after_first, 2);  // the feed and the archive
        // Later passes find the staged update and ask nothing.
        auto until = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(server.count(), after_first);
    }  // the loop stops at once although its period has not run out
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(notes.all(), (std::vector<std::string>{
                               "Sabrook 0.1.8 is ready. Choose Restart to update in the menu bar "
                               "when it suits you."}));
    auto staged = slot.copy();
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->version, "0.1.8");
    EXPECT_EQ(*staged->archive, archive("good"));
}

TEST_F(UpdateLoop, RefusedReleasesStageNothing) {
    ASSERT_TRUE(server.front.ok());
    struct Case {
        const char* what;
        std::string version, signed_version, archive;
        std::string err;  // what the pass writes
    };
    std::vector<Case> cases = {
        {"same version", "0.1.7", "0.1.7", archive("good"), ""},
        {"older version", "0.1.6", "0.1.6", archive("good"), ""},
        {"replayed release under a newer version", "0.1.9", "0.1.6", archive("good"),
         "update: The update was signed for version 0.1.6 but the update endpoint announced "
         "version 0.1.9. The endpoint response may have been tampered with to force installing a "
         "different release.\n"},
    };
    for (const auto& c : cases) {
        server.publish(signer, c.version, c.archive, c.signed_version);
        app::StagedSlot slot;
        Notes notes;
        testing::internal::CaptureStderr();
        app::update_pass(slot, config(), notes.notify());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
        EXPECT_FALSE(slot.copy()) << c.what;
        EXPECT_TRUE(notes.all().empty()) << c.what;
    }
    server.route(kFeedPath, {404, {}, ""});
    app::StagedSlot slot;
    Notes notes;
    testing::internal::CaptureStderr();
    app::update_pass(slot, config(), notes.notify());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "update: Could not fetch a valid release JSON from the remote\n");
    EXPECT_FALSE(slot.copy());
}

// An installed copy as `cmake --install` lays it out.
fs::path installed_copy(const fs::path& dir) {
    write_file(dir / "bin" / "sabrook", "old program");
    fs::permissions(dir / "bin" / "sabrook", fs::perms::owner_all);
    write_file(dir / update::kMarker, "Sabrook installed copy\n");
    return dir;
}

TEST_F(UpdateLoop, InstallsAndRelaunchesWithTheOriginalArguments) {
    ASSERT_TRUE(server.front.ok());
    server.publish(signer, "0.1.8", archive("good"), "0.1.8");
    app::StagedSlot slot;
    ASSERT_TRUE(app::check_and_download(slot, config()));
    TempDir t;
    auto copy = installed_copy(t / "Sabrook");
    auto log = t / "argv.log";
    ::setenv("SABROOK_STUB_LOG", log.c_str(), 1);
    app::InstallContext ctx;
    ctx.exe = copy / "bin" / "sabrook";
    ctx.args = {"sabrook", "--first", "two words", ""};
    Notes notes;
    ASSERT_TRUE(app::install_staged(slot, config(), ctx, notes.notify()));
    EXPECT_FALSE(slot.copy());
    EXPECT_TRUE(notes.all().empty());
    // The new copy runs detached: wait until it has recorded all it was given.
    const auto want = (copy / "bin" / "sabrook").string() + "\n--first\ntwo words\n\n";
    auto until = std::chrono::steady_clock::now() + 90s;
    while (read_file(log).size() < want.size() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(read_file(log), want);
    // Only the new copy is left.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path())) ++entries;
    EXPECT_EQ(entries, 2u);  // the copy and the log
    // Nothing staged any more: a second call does nothing.
    EXPECT_FALSE(app::install_staged(slot, config(), ctx, notes.notify()));
}

TEST_F(UpdateLoop, AFailedInstallKeepsTheOldCopyAndSaysWhy) {
    ASSERT_TRUE(server.front.ok());
    server.publish(signer, "0.1.8", archive("good"), "0.1.8");
    TempDir t;
    auto copy = installed_copy(t / "Sabrook");
    write_file(t / "usr" / "bin" / "sabrook", "packaged");
    struct Case {
        const char* what;
        fs::path exe;
        std::function<void(app::InstallContext&)> seam;
        std::string error;
    };
    std::vector<Case> cases = {
        {"swap fails", copy / "bin" / "sabrook",
         [](app::InstallContext& c) {
             c.seams.exchange = [](const fs::path&, const fs::path&) -> Result<void> {
                 return fail("Invalid cross-device link");
             };
         },
         "Failed to move the new app into place: Invalid cross-device link"},
        {"new copy cannot start", copy / "bin" / "sabrook",
         [](app::InstallContext& c) {
             c.launch = [](const std::string&, const std::vector<std::string>&) -> Result<void> {
                 return fail("Exec format error");
             };
         },
         "cannot start the new copy: Exec format error"},
        {"package-managed copy", t / "usr" / "bin" / "sabrook", [](app::InstallContext&) {},
         "the running program at " + (t / "usr" / "bin" / "sabrook").string() +
             " is not a self-contained installed copy and is updated by the system's package "
             "manager, not by Sabrook"},
    };
    for (const auto& c : cases) {
        app::StagedSlot slot;
        ASSERT_TRUE(app::check_and_download(slot, config()));
        app::InstallContext ctx;
        ctx.exe = c.exe;
        ctx.args = {"sabrook"};
        c.seam(ctx);
        Notes notes;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(app::install_staged(slot, config(), ctx, notes.notify())) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "update install: " + c.error + "\n")
            << c.what;
        EXPECT_EQ(
            notes.all(),
            (std::vector<std::string>{"The Sabrook update could not be installed: " + c.error}))
            << c.what;
        EXPECT_FALSE(slot.copy()) << c.what;
        EXPECT_EQ(read_file(copy / "bin" / "sabrook"), "old program") << c.what;
        std::size_t beside = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path())) ++beside;
        EXPECT_EQ(beside, 2u) << c.what;  // the copy and usr/: nothing left over
    }
}

}  // namespace
