// The update loop and the install of a staged update, against a local HTTPS
// feed, archives signed by the minisign tool, and a real installed copy
// whose new program is a stub that records its arguments.
#include "app/update_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "proc.h"
#include "support/http_server.h"
#include "support/mount_namespace.h"
#include "support/paths.h"
#include "support/release_archives.h"
#include "support/release_signer.h"
#include "support/tls_front.h"
#include "support/tus_server.h"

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

// The previous copy's program: records how it was started again.
const std::string kOldProgram =
    "#!/bin/sh\n# old program\nprintf '%s\\n' \"$@\" > \"$SABROOK_OLD_LOG\"\n";

// An installed copy as `cmake --install` lays it out, with the real
// relaunch program.
fs::path installed_copy(const fs::path& dir) {
    write_file(dir / "bin" / "sabrook", kOldProgram);
    fs::permissions(dir / "bin" / "sabrook", fs::perms::owner_all);
    write_file(dir / update::kMarker, "Sabrook installed copy\n");
    fs::create_directories(dir / "libexec");
    fs::copy_file(RELAUNCH, dir / update::kRelaunch);
    return dir;
}

// Waits (generously) for `done`.
bool eventually(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 90s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The entries of `dir` but the install lock's file, which stays beside a
// copy once an install has run.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (!e.path().filename().string().ends_with(".install-lock"))
            out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Ends a stub's whole session, when it recorded its pid.
void end_stub(const fs::path& pid_file) {
    auto text = read_file(pid_file);
    if (long pid = std::strtol(text.c_str(), nullptr, 10); pid > 1) {
        ::kill(-pid_t(pid), SIGKILL);
        ::kill(pid_t(pid), SIGKILL);
    }
}

// Starts `argv` by hand, as a session of its own so that all of it can be
// ended.
std::unique_ptr<testsupport::Child> start_by_hand(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "setsid");
    return std::make_unique<testsupport::Child>(argv);
}
void end_session(std::unique_ptr<testsupport::Child>& child) {
    if (!child) return;
    ::kill(-child->pid(), SIGKILL);
    child.reset();
}

bool alive(const fs::path& pid_file) {
    long pid = std::strtol(read_file(pid_file).c_str(), nullptr, 10);
    return pid > 1 && ::kill(pid_t(pid), 0) == 0;
}

// Where the per-user folder lies: the proof that a new copy runs must not
// depend on its file system. The mounts are private to this process and
// the programs it starts.
const bool kOwnMounts = testsupport::own_mount_namespace();

// The machine's load as the relaunch program reads it: files bound over
// the kernel's pressure figures and load average, so a watch sees a quiet
// machine, or one busy with other work once busy() is called. Without a
// mount namespace of its own the test sees the real machine.
class MachineFigures {
  public:
    MachineFigures() {
        if (!kOwnMounts) return;
        set(0);
        for (const auto& [file, target] : files()) {
            if (::mount((t_ / file).c_str(), target, nullptr, MS_BIND, nullptr) == 0)
                bound_.push_back(target);
        }
    }
    ~MachineFigures() {
        for (const auto* target : bound_) ::umount2(target, MNT_DETACH);
    }
    bool ok() const { return bound_.size() == files().size(); }
    // Tasks waited for the processor ten hours' worth since the last reading.
    void busy() { set(std::uint64_t(36000) * 1000000); }

  private:
    static std::vector<std::pair<std::string, const char*>> files() {
        return {{"cpu", "/proc/pressure/cpu"},
                {"io", "/proc/pressure/io"},
                {"loadavg", "/proc/loadavg"}};
    }
    // Written in place: the bound file stays the same.
    void set(std::uint64_t total) {
        const std::string some =
            "some avg10=0.00 avg60=0.00 avg300=0.00 total=" + std::to_string(total) + "\n";
        const std::string full = "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
        for (const char* f : {"cpu", "io"}) {
            std::ofstream out(t_ / f, std::ios::trunc);
            out << some << full;
        }
        std::ofstream(t_ / "loadavg", std::ios::trunc)
            << (total ? "64.00" : "0.00") << " 0.00 0.00 1/100 1\n";
    }
    TempDir t_;
    std::vector<const char*> bound_;
};

// One install handed over to the real relaunch program, with the previous
// copy's program recording how it is started again.
struct HandOver {
    TempDir t;
    fs::path copy, data;
    app::InstallContext ctx;
    explicit HandOver(const fs::path& data_at = {}) {
        copy = installed_copy(t / "apps" / "Sabrook");
        data = data_at.empty() ? t / "data" : data_at;
        fs::create_directories(data);
        ::setenv("SABROOK_STUB_LOG", (data / "new.log").c_str(), 1);
        ::setenv("SABROOK_STUB_LOCK", (data / "sabrook.lock").c_str(), 1);
        ::setenv("SABROOK_STUB_CONFIRM", (data / update::kConfirmFile).c_str(), 1);
        ::setenv("SABROOK_OLD_LOG", (data / "old.log").c_str(), 1);
        ctx.exe = copy / "bin" / "sabrook";
        ctx.args = {"sabrook", "--first", "two words", ""};
        ctx.data = data;
        ctx.lock = data / "sabrook.lock";
    }
    // The previous copy is back and was started with the same arguments.
    bool put_back() {
        return eventually([&] { return read_file(data / "old.log") == "--first\ntwo words\n\n"; });
    }
    // The new copy stays and the previous copy is gone.
    bool kept() {
        return eventually([&] {
            return entries(t / "apps").size() == 1 && !fs::exists(data / update::kWatchFile) &&
                   read_file(copy / "bin" / "sabrook") != kOldProgram;
        });
    }
};

// The whole hand-over, from the install to the copy that runs in the end:
// a new copy that confirms with its own pid stays and the previous copy
// goes; one that ends before it confirms, or does not confirm in time, is
// replaced by the previous copy, started again with the same arguments,
// which reports why at its start. The release is not offered again when
// that is evidence about it; it is offered again when the new copy only
// met another copy running, or ran out of time on a busy machine.
TEST_F(UpdateLoop, KeepsThePreviousCopyUntilTheNewOneConfirms) {
    ASSERT_TRUE(server.front.ok());
    // Whether a hang is held against the release depends on the machine:
    // where its figures cannot be set, those cases check all but that.
    MachineFigures machine;
    if (!machine.ok()) std::cout << "the machine's load figures cannot be set here\n";
    struct Case {
        const char* what;
        std::string archive;
        std::chrono::milliseconds wait;
        std::string reason;    // empty: the new copy stays
        bool by_hand = false;  // a second installed copy is started by hand during the watch
        bool remembered = true;
        enum { quiet, busy, another_copy } around = quiet;
    };
    std::vector<Case> cases = {
        {"a new copy that runs", "runs", 90s, ""},
        {"a new copy that exits 127 at once", "dies", 90s,
         "the new version ended as it started (exit code 127); the previous version was put "
         "back"},
        {"a new copy that hangs", "hangs", 2s,
         "the new version did not show within 2 s that it runs; the previous version was put "
         "back"},
        {"a new copy that takes the lock and ends 2 s later", "quits", 90s,
         "the new version ended as it started (exit code 0); the previous version was put back"},
        {"a second copy started by hand holds the lock and confirms", "hangs", 5s,
         "the new version did not show within 5 s that it runs; the previous version was put "
         "back",
         true},
        {"a new copy that hangs on a machine busy with other work", "hangs", 2s,
         "the new version did not show within 2 s that it runs; the previous version was put "
         "back",
         false, false, Case::busy},
        {"a new copy that meets another copy running and gives way", "yields", 90s,
         "the new version ended as it started (exit code 0) because another copy of Sabrook was "
         "running; the previous version was put back",
         false, false, Case::another_copy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.around == Case::busy && !machine.ok()) continue;
        const bool judged = machine.ok() || c.reason.find("did not show") == std::string::npos;
        server.publish(signer, "0.1.8", archive(c.archive), "0.1.8");
        HandOver h;
        auto cfg = config();
        cfg.data = h.data;
        app::StagedSlot slot;
        ASSERT_TRUE(app::check_and_download(slot, cfg));
        h.ctx.start_wait = c.wait;
        Notes notes;
        ASSERT_TRUE(app::install_staged(slot, cfg, h.ctx, notes.notify()));
        EXPECT_FALSE(slot.copy());
        EXPECT_TRUE(notes.all().empty());
        if (c.around == Case::busy) {
            ASSERT_TRUE(eventually([&] { return fs::exists(h.data / "new.log.pid"); }));
            machine.busy();
        }
        // A copy that holds the one-instance lock and did not step aside,
        // there before the new copy looks.
        std::unique_ptr<testsupport::Child> other;
        if (c.around == Case::another_copy) {
            ASSERT_TRUE(eventually([&] { return fs::exists(h.data / "new.log.pid"); }));
            other = start_by_hand({"flock", "-o", h.ctx.lock.string(), "sleep", "300"});
            ASSERT_TRUE(eventually([&] { return update::instance_held(h.ctx.lock); }));
            write_file(h.data / "new.log.go", "");
        }
        std::unique_ptr<testsupport::Child> hand;
        if (c.by_hand) {
            // Once the relaunch program has started the new copy.
            ASSERT_TRUE(eventually([&] { return fs::exists(h.data / "new.log.pid"); }));
            write_file(h.t / "other" / "bin" / "sabrook",
                       "#!/bin/sh\necho $$ > \"$SABROOK_STUB_CONFIRM.tmp\" && "
                       "mv \"$SABROOK_STUB_CONFIRM.tmp\" \"$SABROOK_STUB_CONFIRM\"\n"
                       "exec flock -o \"$SABROOK_STUB_LOCK\" sleep 300\n");
            fs::permissions(h.t / "other" / "bin" / "sabrook", fs::perms::owner_all);
            hand = start_by_hand({(h.t / "other" / "bin" / "sabrook").string()});
        }
        if (c.reason.empty()) {
            // The new copy got the arguments and confirmed; the previous
            // copy is gone once the relaunch program saw that.
            const auto want = (h.copy / "bin" / "sabrook").string() + "\n--first\ntwo words\n\n";
            EXPECT_TRUE(eventually([&] { return read_file(h.data / "new.log") == want; }))
                << read_file(h.data / "new.log");
            EXPECT_TRUE(h.kept());
            EXPECT_EQ(read_file(h.copy / "bin" / "sabrook").substr(0, 9), "#!/bin/sh");
            EXPECT_FALSE(fs::exists(h.data / app::kUpdateReport));
            EXPECT_FALSE(fs::exists(h.data / update::kFailedVersionFile));
            EXPECT_FALSE(fs::exists(h.data / "old.log"));
            end_stub(h.data / "new.log.pid");
            continue;
        }
        EXPECT_TRUE(h.put_back()) << read_file(h.data / "old.log");
        EXPECT_EQ(read_file(h.copy / "bin" / "sabrook"), kOldProgram);
        EXPECT_EQ(entries(h.t / "apps"), std::vector<std::string>{"Sabrook"});
        EXPECT_EQ(read_file(h.data / app::kUpdateReport), c.reason + "\n");
        EXPECT_FALSE(fs::exists(h.data / update::kWatchFile));
        // A new copy that hung was ended.
        if (fs::exists(h.data / "new.log.pid")) {
            EXPECT_TRUE(eventually([&] { return !alive(h.data / "new.log.pid"); }));
        }
        end_session(hand);
        end_session(other);
        // The previous copy's start says why, once, and shows it.
        testing::internal::CaptureStderr();
        auto started = app::prepare_updates(h.copy / "bin" / "sabrook", h.data, notes.notify());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "update install: " + c.reason + "\n");
        EXPECT_EQ(started, fs::canonical(h.copy));
        const std::vector<std::string> failed = {"The Sabrook update could not be installed: " +
                                                 c.reason};
        EXPECT_EQ(notes.all(), failed);
        EXPECT_FALSE(fs::exists(h.data / app::kUpdateReport));
        if (!judged) continue;
        EXPECT_EQ(fs::exists(h.data / update::kFailedVersionFile), c.remembered);
        if (!c.remembered) {
            // Offered again: the next check stages it and says so.
            app::update_pass(slot, cfg, notes.notify());
            ASSERT_TRUE(slot.copy());
            EXPECT_EQ(slot.copy()->version, "0.1.8");
            continue;
        }
        // Its update loop finds the same release in the feed and leaves it
        // there: the failure stays the last word, and nothing is downloaded.
        const int before = server.count();
        testing::internal::CaptureStderr();
        app::update_pass(slot, cfg, notes.notify());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(server.count(), before + 1);  // the feed only
        EXPECT_FALSE(slot.copy());
        EXPECT_EQ(notes.all(), failed);
        // A newer release is offered.
        server.publish(signer, "0.1.9", archive("good"), "0.1.9");
        app::update_pass(slot, cfg, notes.notify());
        ASSERT_TRUE(slot.copy());
        EXPECT_EQ(slot.copy()->version, "0.1.9");
    }
}

// The new copy is proven by its own confirmation wherever the per-user
// folder lies: a disk file system, btrfs (whose device numbers differ
// between stat() and the kernel's list of locks) and tmpfs.
TEST_F(UpdateLoop, ANewCopyIsProvenOnEveryFileSystem) {
    ASSERT_TRUE(server.front.ok());
    server.publish(signer, "0.1.8", archive("runs"), "0.1.8");
    TempDir images;
    std::vector<std::string> skipped;
    for (const std::string type : {"ext4", "btrfs", "tmpfs"}) {
        SCOPED_TRACE(type);
        const auto at = images / ("mnt-" + type);
        testsupport::FreshMount m(type, images.path(), at);
        if (!m.ok()) {
            skipped.push_back(type + ": " + m.why());
            continue;
        }
        HandOver h(at / "com.sabrook.desktop");
        auto cfg = config();
        cfg.data = h.data;
        app::StagedSlot slot;
        ASSERT_TRUE(app::check_and_download(slot, cfg));
        h.ctx.start_wait = 90s;
        Notes notes;
        ASSERT_TRUE(app::install_staged(slot, cfg, h.ctx, notes.notify()));
        EXPECT_TRUE(h.kept()) << read_file(h.data / app::kUpdateReport);
        EXPECT_FALSE(fs::exists(h.data / app::kUpdateReport));
        EXPECT_FALSE(fs::exists(h.data / "old.log"));
        end_stub(h.data / "new.log.pid");
        EXPECT_TRUE(eventually([&] { return !alive(h.data / "new.log.pid"); }));
    }
    if (skipped.size() == 3) GTEST_SKIP() << skipped[0] << "; " << skipped[1] << "; " << skipped[2];
    for (const auto& s : skipped) ADD_FAILURE() << s;
}

// The relaunch program dies during the watch (killed, or the session ends
// and takes the new copy with it): the install stays recorded as
// unconfirmed and the previous copy is kept. The next start of the new copy
// is watched again: one that does not confirm is replaced by the previous
// copy and the user is told; one that confirms stays. With nobody left to
// watch at all, a copy that confirms finishes the install itself.
TEST_F(UpdateLoop, AnInterruptedWatchIsTakenUpByTheNextStart) {
    ASSERT_TRUE(server.front.ok());
    struct Case {
        const char* what;
        std::string archive;  // the new release
        enum { watched_again, confirms_alone } then;
        std::string reason;  // empty: the new copy stays
    };
    const std::vector<Case> cases = {
        {"the next start does not confirm", "hangs", Case::watched_again,
         "the new version did not show within 3 s that it runs; the previous version was put "
         "back"},
        {"the next start confirms", "runs", Case::watched_again, ""},
        {"the next start confirms with nobody to watch it", "runs", Case::confirms_alone, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.publish(signer, "0.1.8", archive(c.archive), "0.1.8");
        HandOver h;
        auto cfg = config();
        cfg.data = h.data;
        app::StagedSlot slot;
        ASSERT_TRUE(app::check_and_download(slot, cfg));
        h.ctx.start_wait = 90s;
        // The relaunch program as a child of the test, to be killed.
        std::unique_ptr<testsupport::Child> relaunch;
        h.ctx.launch = [&](const std::string& program, const std::vector<std::string>& args) {
            std::vector<std::string> argv{program};
            argv.insert(argv.end(), args.begin(), args.end());
            relaunch = std::make_unique<testsupport::Child>(argv);
            return Result<void>{};
        };
        Notes notes;
        ASSERT_TRUE(app::install_staged(slot, cfg, h.ctx, notes.notify()));
        // The new copy started; then the relaunch program and it are gone
        // before any confirmation.
        ASSERT_TRUE(eventually([&] { return fs::exists(h.data / "new.log.pid"); }));
        relaunch->kill(SIGKILL);
        (void)relaunch->wait(30s);
        end_stub(h.data / "new.log.pid");
        ASSERT_TRUE(eventually([&] { return !alive(h.data / "new.log.pid"); }));
        std::error_code ec;
        fs::remove(h.data / update::kConfirmFile, ec);
        fs::remove(h.data / "new.log.pid", ec);
        EXPECT_EQ(entries(h.t / "apps").size(), 2u);
        ASSERT_TRUE(update::read_watch(h.data));

        // The next start of the new copy (by hand: its own pid), and its
        // update loop's start, which must not remove the previous copy.
        const auto exe = h.copy / "bin" / "sabrook";
        if (c.then == Case::confirms_alone) {
            EXPECT_TRUE(app::prepare_updates(exe, h.data, notes.notify()));
            EXPECT_EQ(entries(h.t / "apps").size(), 2u);
            app::confirm_update(h.data, exe, "0.1.8", 4242);
            EXPECT_EQ(entries(h.t / "apps").size(), 1u);
            EXPECT_FALSE(update::read_watch(h.data));
            EXPECT_TRUE(notes.all().empty());
            continue;
        }
        // The start steps aside for the previous copy's relaunch program,
        // which starts the new copy as its own child and watches it.
        auto plan = app::step_aside_for_update(h.data, h.ctx.lock, exe, "0.1.8",
                                               {"sabrook", "--first", "two words", ""}, 3s);
        ASSERT_TRUE(plan);
        std::vector<std::string> argv{(plan->previous / update::kRelaunch).string()};
        for (const auto& a : update::relaunch_args(*plan)) argv.push_back(a);
        auto start = start_by_hand(argv);
        EXPECT_TRUE(app::prepare_updates(exe, h.data, notes.notify()));
        EXPECT_EQ(entries(h.t / "apps").size(), 2u);
        EXPECT_TRUE(notes.all().empty());
        if (c.reason.empty()) {
            EXPECT_TRUE(h.kept());
            EXPECT_FALSE(fs::exists(h.data / "old.log"));
            end_session(start);
            end_stub(h.data / "new.log.pid");
            continue;
        }
        EXPECT_TRUE(start->wait(60s));  // killed
        EXPECT_TRUE(h.put_back());
        EXPECT_EQ(read_file(exe), kOldProgram);
        EXPECT_EQ(entries(h.t / "apps"), std::vector<std::string>{"Sabrook"});
        testing::internal::CaptureStderr();
        (void)app::prepare_updates(exe, h.data, notes.notify());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "update install: " + c.reason + "\n");
        EXPECT_EQ(
            notes.all(),
            (std::vector<std::string>{"The Sabrook update could not be installed: " + c.reason}));
    }
}

// The relaunch program is ended right after each step of a put-back: the
// verdict recorded, the previous copy put back, the report written.
// Whatever it left, the next start finishes it: the previous copy is in
// place and runs, the failed copy is gone, the user is told why once, and
// the release is remembered.
TEST_F(UpdateLoop, APutBackCutShortIsFinishedByTheNextStart) {
    ASSERT_TRUE(server.front.ok());
    const std::string reason =
        "the new version ended as it started (exit code 127); the previous version was put back";
    for (const std::string step : {"verdict", "put-back", "report"}) {
        SCOPED_TRACE(step);
        server.publish(signer, "0.1.8", archive("dies"), "0.1.8");
        HandOver h;
        fs::remove(h.copy / update::kRelaunch);
        fs::copy_file(RELAUNCH_THAT_DIES, h.copy / update::kRelaunch);
        auto cfg = config();
        cfg.data = h.data;
        app::StagedSlot slot;
        ASSERT_TRUE(app::check_and_download(slot, cfg));
        h.ctx.start_wait = 90s;
        auto run_relaunch = [](const std::string& program, const std::vector<std::string>& args) {
            std::vector<std::string> argv{program};
            argv.insert(argv.end(), args.begin(), args.end());
            return std::make_unique<testsupport::Child>(argv);
        };
        std::unique_ptr<testsupport::Child> relaunch;
        h.ctx.launch = [&](const std::string& program, const std::vector<std::string>& args) {
            ::setenv("SABROOK_RELAUNCH_DIES_AFTER", step.c_str(), 1);
            relaunch = run_relaunch(program, args);
            ::unsetenv("SABROOK_RELAUNCH_DIES_AFTER");
            return Result<void>{};
        };
        Notes notes;
        ASSERT_TRUE(app::install_staged(slot, cfg, h.ctx, notes.notify()));
        auto status = relaunch->wait(90s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
        // Nothing was started again and nobody was told yet.
        EXPECT_FALSE(fs::exists(h.data / "old.log"));
        auto w = update::read_watch(h.data);
        ASSERT_TRUE(w && w->verdict);
        const auto exe = h.copy / "bin" / "sabrook";
        const bool failed_in_place = read_file(exe) != kOldProgram;
        EXPECT_EQ(failed_in_place, step == "verdict");
        if (failed_in_place) {
            // The user's next start runs the failed release: it steps aside
            // for the previous copy's relaunch program, which finishes the
            // put-back and starts the previous copy.
            auto plan = app::step_aside_for_update(h.data, h.ctx.lock, exe, "0.1.8",
                                                   {"sabrook", "--first", "two words", ""});
            ASSERT_TRUE(plan);
            auto takeover = run_relaunch((plan->previous / update::kRelaunch).string(),
                                         update::relaunch_args(*plan));
            auto ended = takeover->wait(90s);
            ASSERT_TRUE(ended);
            EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
            EXPECT_TRUE(h.put_back());
        } else {
            // The previous copy is in place: its start goes on.
            EXPECT_FALSE(app::step_aside_for_update(h.data, h.ctx.lock, exe, "0.1.7", {"sabrook"}));
        }
        testing::internal::CaptureStderr();
        auto started = app::prepare_updates(exe, h.data, notes.notify());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "update install: " + reason + "\n");
        EXPECT_EQ(
            notes.all(),
            (std::vector<std::string>{"The Sabrook update could not be installed: " + reason}));
        EXPECT_EQ(started, fs::canonical(h.copy));
        EXPECT_EQ(read_file(exe), kOldProgram);
        EXPECT_EQ(entries(h.t / "apps"), std::vector<std::string>{"Sabrook"});
        EXPECT_FALSE(update::read_watch(h.data));
        EXPECT_FALSE(fs::exists(h.data / app::kUpdateReport));
        EXPECT_EQ(update::failed_version(h.data), "0.1.8");
    }
}

// The previous copy could not be put back (the administrator prompt was
// cancelled), so the relaunch program started it from where it was left:
// that start puts it back in place before anything else and says so.
TEST_F(UpdateLoop, APreviousCopyStartedWhereItWasLeftPutsItselfBack) {
    TempDir t;
    const auto copy = t / "apps" / "Sabrook";
    write_file(copy / "bin" / "sabrook", "broken release");
    write_file(copy / update::kMarker, "Sabrook installed copy\n");
    const auto previous = installed_copy(t / "apps" / ".Sabrook.update-Xy12Zw");
    const auto data = t / "data";
    fs::create_directories(data);
    // The relaunch program recorded its verdict, could not put the previous
    // copy back, and started it from where it was left.
    const update::Verdict verdict{"the new version ended as it started (exit code 127)", true,
                                  *update::file_id(copy / "bin" / "sabrook")};
    ASSERT_TRUE(
        update::write_watch(data, {fs::canonical(copy), previous, "0.1.8", false, "", verdict}));
    const std::string left =
        "the new version ended as it started (exit code 127); failed to install the update and to "
        "restore the previous app, which was left at " +
        previous.string();
    write_file(data / app::kUpdateReport, left + "\n");
    Notes notes;
    testing::internal::CaptureStderr();
    auto started = app::prepare_updates(previous / "bin" / "sabrook", data, notes.notify());
    const std::string said = left + "; the previous version was put back at this start";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "update install: " + said + "\n");
    EXPECT_EQ(notes.all(),
              (std::vector<std::string>{"The Sabrook update could not be installed: " + said}));
    EXPECT_EQ(started, fs::canonical(copy));
    EXPECT_EQ(read_file(copy / "bin" / "sabrook"), kOldProgram);
    EXPECT_EQ(entries(t / "apps"), std::vector<std::string>{"Sabrook"});
    EXPECT_FALSE(update::read_watch(data));
}

// Runs the program's updates for `exe` until they end on their own (at
// once, for a copy that cannot replace itself) or 60 s pass; whether they
// ended.
bool updates_end_at_once(const fs::path& exe, const fs::path& data, app::StagedSlot& slot,
                         const update::Config& config, const app::Notify& notify) {
    std::atomic<bool> returned{false};
    std::jthread updates([&](std::stop_token st) {
        app::run_updates(exe, data, slot, config, notify, st, 10ms);
        returned = true;
    });
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!returned && !slot.copy() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    return returned;
}

// A copy that can never replace itself (a build tree, a package, a copy an
// update left behind, a read-only mount, a folder the user cannot write
// with no pkexec to ask for rights) says so once at its start and never
// asks the feed.
TEST_F(UpdateLoop, ACopyThatCannotReplaceItselfDownloadsNothing) {
    ASSERT_TRUE(server.front.ok());
    server.publish(signer, "0.1.8", archive("good"), "0.1.8");
    TempDir t;
    fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    write_file(t / "build" / "sabrook", "built program");
    const auto left = installed_copy(t / ".Sabrook.update-AbC123");
    const auto ro = installed_copy(t / "ro" / "Sabrook");
    const auto shared = installed_copy(t / "shared" / "Sabrook");
    write_file(shared / update::kHelper, "helper");
    const auto off = std::string("update: updates are off: ");
    struct Case {
        const char* what;
        fs::path exe;
        bool mounts;  // in a child with mounts of its own
        std::function<Result<void>()> set_up;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a build tree",
         t / "build" / "sabrook",
         false,
         {},
         off + "the running program at " + (t / "build" / "sabrook").string() +
             " is not an installed copy that replaces itself (there is no "
             "share/sabrook/installed-copy beside it: a build tree, or a package that its "
             "package manager updates)"},
        {"a copy an update left behind",
         left / "bin" / "sabrook",
         false,
         {},
         off + "the running program at " + (left / "bin" / "sabrook").string() +
             " runs from a folder an update left behind; the installed copy beside it was "
             "updated: start Sabrook again to run it"},
        {"a read-only mount", ro / "bin" / "sabrook", true,
         [&] { return testsupport::bind_read_only(t / "ro"); },
         off + "the installed copy " + ro.string() +
             " is on a read-only file system; it cannot replace itself"},
        {"a root-owned folder and no pkexec", shared / "bin" / "sabrook", true,
         [&]() -> Result<void> {
             // No pkexec on PATH, and a user who cannot write the folder.
             ::setenv("PATH", (t / "build").c_str(), 1);
             if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0)
                 return fail("cannot become another user");
             return {};
         },
         off + "this user cannot write " + shared.string() +
             " and there is no pkexec to ask for administrator rights"},
    };
    for (const auto& c : cases) {
        app::StagedSlot slot;
        Notes notes;
        std::string said, ended;
        auto run = [&]() -> Result<std::string> {
            if (c.set_up)
                if (auto r = c.set_up(); !r) return fail(r.error());
            bool done = updates_end_at_once(c.exe, t / "data", slot, config(), notes.notify());
            return std::string(done ? "ended" : "still running") +
                   (notes.all().empty() ? "" : ", notified");
        };
        if (c.mounts) {
            // Before the child has mounts of its own: in a separate process.
            fs::permissions(t / "shared", fs::perms::owner_all | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
            auto report = testsupport::in_mount_namespace(run);
            if (!report) {
                std::cout << c.what << ": skipped: " << report.error() << "\n";
                continue;
            }
            ended = report->out;
            said = report->err;
        } else {
            testing::internal::CaptureStderr();
            auto r = run();
            said = testing::internal::GetCapturedStderr();
            ended = r ? *r : r.error();
            EXPECT_FALSE(slot.copy()) << c.what;
        }
        EXPECT_EQ(ended, "ended") << c.what;
        EXPECT_EQ(said, c.line + "\n") << c.what;
        EXPECT_EQ(server.count(), 0) << c.what;
    }
}

// Another update (another user's, on a shared copy) swaps the folder this
// program runs from out while it runs: the program says so once, stops
// offering its staged release and asks the feed no more.
TEST_F(UpdateLoop, ACopySwappedOutWhileItRunsStopsUpdating) {
    ASSERT_TRUE(server.front.ok());
    server.publish(signer, "0.1.8", archive("good"), "0.1.8");
    TempDir t;
    const auto copy = installed_copy(t / "Sabrook");
    app::StagedSlot slot;
    Notes notes;
    testing::internal::CaptureStderr();
    std::atomic<bool> returned{false};
    {
        std::jthread updates([&](std::stop_token st) {
            app::run_updates(copy / "bin" / "sabrook", t / "data", slot, config(), notes.notify(),
                             st, 20ms);
            returned = true;
        });
        ASSERT_TRUE(notes.wait_for(1));
        // The new program takes the place of this one, as a swap does.
        write_file(t / "new-program", "new program");
        fs::rename(t / "new-program", copy / "bin" / "sabrook");
        EXPECT_TRUE(eventually([&] { return returned.load(); }));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "update: updates are off: the installed copy " + fs::canonical(copy).string() +
                  " was replaced by another update while this program ran: start Sabrook "
                  "again to run it\n");
    EXPECT_FALSE(slot.copy());
    EXPECT_EQ(server.count(), 2);  // the first pass's feed and archive only
    EXPECT_EQ(notes.all().size(), 1u);
}

// A copy of a release that does not run, started by hand while the new
// copy is watched, ends with it: nothing of the failed release outlives the
// put-back.
TEST_F(UpdateLoop, ACopyOfAFailedReleaseStartedByHandEndsWithIt) {
    ASSERT_TRUE(server.front.ok());
    // The release: a compiled program that answers the start check and hangs.
    TempDir rel;
    const auto tree = rel / "sabrook-0.1.8";
    fs::create_directories(tree / "bin");
    fs::copy_file(RELEASE_THAT_HANGS, tree / "bin" / "sabrook");
    write_file(tree / update::kMarker, "Sabrook installed copy\n");
    auto tar = proc::run(
        {"tar",
         {"-C", rel.path().string(), "-czf", (rel / "release.tar.gz").string(), "sabrook-0.1.8"}});
    ASSERT_TRUE(tar && tar->success());
    server.publish(signer, "0.1.8", read_file(rel / "release.tar.gz"), "0.1.8");
    HandOver h;
    auto cfg = config();
    cfg.data = h.data;
    app::StagedSlot slot;
    ASSERT_TRUE(app::check_and_download(slot, cfg));
    h.ctx.start_wait = 3s;
    // The relaunch program starts the new copy only once the one-instance
    // lock is free: held here, a copy is started by hand before the watch.
    int lock = ::open(h.ctx.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    Notes notes;
    ASSERT_TRUE(app::install_staged(slot, cfg, h.ctx, notes.notify()));
    const auto program = h.copy / "bin" / "sabrook";
    const pid_t by_hand = ::fork();
    ASSERT_GE(by_hand, 0);
    if (by_hand == 0) {
        ::setsid();
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto exe = "/proc/" + std::to_string(by_hand) + "/exe";
    EXPECT_TRUE(eventually([&] { return update::file_id(exe) == update::file_id(program); }));
    ::close(lock);
    EXPECT_TRUE(h.put_back()) << read_file(h.data / "old.log");
    EXPECT_EQ(read_file(h.data / app::kUpdateReport),
              "the new version did not show within 3 s that it runs; the previous version was "
              "put back\n");
    int status = 0;
    EXPECT_TRUE(eventually([&] { return ::waitpid(by_hand, &status, WNOHANG) == by_hand; }));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ::kill(by_hand, SIGKILL);
    ::waitpid(by_hand, &status, 0);
}

// A failed install's reason is told whole, whatever lines it holds.
TEST_F(UpdateLoop, AFailureReportIsToldWhole) {
    TempDir t;
    const auto copy = installed_copy(t / "Sabrook");
    write_file(t / app::kUpdateReport, "the new version ended as it started\nsecond line\n");
    Notes notes;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(app::prepare_updates(copy / "bin" / "sabrook", t.path(), notes.notify()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "update install: the new version ended as it started\\nsecond line\n");
    EXPECT_EQ(notes.all(), (std::vector<std::string>{
                               "The Sabrook update could not be installed: the new version ended "
                               "as it started\nsecond line"}));
    EXPECT_FALSE(fs::exists(t / app::kUpdateReport));
}

// A disk that fills during the unpack: the copy stays as it was, nothing
// is left beside it, and the user is told why.
TEST_F(UpdateLoop, AFullDiskInstallsNothingAndSaysSo) {
    ASSERT_TRUE(server.front.ok());
    server.publish(signer, "0.1.8", archive("fills"), "0.1.8");
    app::StagedSlot slot;
    ASSERT_TRUE(app::check_and_download(slot, config()));
    TempDir t;
    const auto disk = t / "disk";
    auto report = testsupport::in_mount_namespace([&]() -> Result<std::string> {
        if (auto m = testsupport::mount_tmpfs(disk, "1m"); !m) return fail(m.error());
        const auto copy = disk / "Sabrook";
        write_file(copy / "bin" / "sabrook", kOldProgram);
        write_file(copy / update::kMarker, "Sabrook installed copy\n");
        app::InstallContext ctx;
        ctx.exe = copy / "bin" / "sabrook";
        ctx.args = {"sabrook"};
        Notes notes;
        std::string out =
            app::install_staged(slot, config(), ctx, notes.notify()) ? "handed over\n" : "kept\n";
        for (const auto& n : notes.all()) out += n + "\n";
        out += read_file(copy / "bin" / "sabrook") == kOldProgram ? "old program\n" : "replaced\n";
        for (const auto& e : entries(disk)) out += e + "\n";
        return out;
    });
    if (!report) GTEST_SKIP() << report.error();
    const std::string why =
        "not enough room in " + disk.string() + " to unpack the release (No space left on device)";
    EXPECT_EQ(report->out, "kept\nThe Sabrook update could not be installed: " + why +
                               "\nold program\nSabrook\n");
    EXPECT_EQ(report->err, "update install: " + why + "\n");
}

TEST_F(UpdateLoop, AFailedInstallKeepsTheOldCopyAndSaysWhy) {
    ASSERT_TRUE(server.front.ok());
    server.publish(signer, "0.1.8", archive("good"), "0.1.8");
    TempDir t;
    auto copy = installed_copy(t / "Sabrook");
    write_file(t / "usr" / "bin" / "sabrook", "packaged");
    // Where another user's update swapped the copy this one ran from.
    auto left = installed_copy(t / ".Sabrook.update-AbC123");
    struct Case {
        const char* what;
        fs::path exe;
        std::function<void(app::InstallContext&)> seam;
        std::string error;
    };
    std::vector<Case> cases = {
        {"a release that cannot start", copy / "bin" / "sabrook", [](app::InstallContext&) {},
         "the new version cannot start here: its start check ended with exit code 127"},
        {"swap fails", copy / "bin" / "sabrook",
         [](app::InstallContext& c) {
             c.seams.exchange = [](const fs::path&, const fs::path&) -> Result<void> {
                 return fail("Invalid cross-device link");
             };
         },
         "Failed to move the new app into place: Invalid cross-device link"},
        {"relaunch program cannot start", copy / "bin" / "sabrook",
         [](app::InstallContext& c) {
             c.launch = [](const std::string&, const std::vector<std::string>&) -> Result<void> {
                 return fail("Exec format error");
             };
         },
         "cannot start the new copy: Exec format error"},
        {"package-managed copy", t / "usr" / "bin" / "sabrook", [](app::InstallContext&) {},
         "the running program at " + (t / "usr" / "bin" / "sabrook").string() +
             " is not an installed copy that replaces itself (there is no "
             "share/sabrook/installed-copy beside it: a build tree, or a package that its "
             "package manager updates)"},
        {"a copy an update left behind", left / "bin" / "sabrook", [](app::InstallContext&) {},
         "the running program at " + (left / "bin" / "sabrook").string() +
             " runs from a folder an update left behind; the installed copy beside it was "
             "updated: start Sabrook again to run it"},
    };
    for (const auto& c : cases) {
        const bool broken = c.error.starts_with(update::kCannotStart);
        server.publish(signer, "0.1.8", archive(broken ? "broken" : "good"), "0.1.8");
        TempDir data;
        auto cfg = config();
        cfg.data = data.path();
        app::StagedSlot slot;
        ASSERT_TRUE(app::check_and_download(slot, cfg));
        app::InstallContext ctx;
        ctx.exe = c.exe;
        ctx.args = {"sabrook"};
        ctx.data = data.path();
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
        EXPECT_EQ(read_file(copy / "bin" / "sabrook"), kOldProgram) << c.what;
        EXPECT_EQ(read_file(left / "bin" / "sabrook"), kOldProgram) << c.what;
        // The copy, usr/ and the copy left behind: nothing new beside them.
        EXPECT_EQ(entries(t.path()),
                  (std::vector<std::string>{".Sabrook.update-AbC123", "Sabrook", "usr"}))
            << c.what;
        // Only a release that cannot start here is not offered again.
        EXPECT_EQ(update::failed_version(data.path()),
                  broken ? std::optional<std::string>("0.1.8") : std::nullopt)
            << c.what;
        EXPECT_FALSE(update::read_watch(data.path())) << c.what;
    }
}

}  // namespace
