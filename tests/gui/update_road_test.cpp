// The whole update road with the real program as a user meets it: an
// installed copy made by `cmake --install`, a local HTTPS feed, a release
// signed by the minisign tool, the status-bar item on a desktop's watcher
// and its "Restart to update" entry clicked over dbusmenu. A new copy that
// runs and confirms replaces the old one (with the per-user folder on
// btrfs where this machine can mount one), also when the user starts the
// program by hand during the install; one that fails the installer's start
// check is never swapped in; one that exits 127 at its start, or hangs
// without confirming (also when its watch was cut short and the next start
// of it hangs before its set-up), is replaced by the previous copy, running
// again and saying why in a notification. One whose program never reaches
// its own start (a wrapper that waits), its watch cut short, is replaced
// when the user starts the previous copy left beside it. One that runs while
// the keyring waits for its password (nobody answers its prompt) is
// confirmed and stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "gui/keyring_store.h"
#include "proc.h"
#include "settings.h"
#include "support/bridge_port.h"
#include "support/desktop.h"
#include "support/http_server.h"
#include "support/keyring.h"
#include "support/mount_namespace.h"
#include "support/paths.h"
#include "support/release_signer.h"
#include "support/tls_front.h"
#include "update_install.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::read_file;
using testsupport::write_file;

namespace {

const std::string kFeedPath = "/updates/linux/latest.json";
// Only the release's copy holds it: which copy runs in the end.
const std::string kReleaseFile = "share/sabrook/release-0.1.8";

struct Server {
    std::mutex mu;
    std::map<std::string, HttpResponse> routes;
    testsupport::HttpServer http{[this](const HttpRequest& r) {
        std::lock_guard lock(mu);
        auto it = routes.find(r.target);
        return it == routes.end() ? HttpResponse{404, {}, ""} : it->second;
    }};
    testsupport::TlsFront front{http.port()};
    void route(const std::string& path, HttpResponse r) {
        std::lock_guard lock(mu);
        routes[path] = std::move(r);
    }
};

// The per-user folder of the first case lies on btrfs, whose device
// numbers differ between stat() and the kernel's list of locks. The mounts
// are private to this test and the programs it starts.
const bool kOwnMounts = testsupport::own_mount_namespace();

bool sh_ok(const std::string& script) {
    return testsupport::run_ok({"sh", "-c", script});
}

// The pid holding the flock on `file`, from /proc/locks, or 0.
long lock_holder(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    std::ifstream in("/proc/locks");
    std::string line;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    while (std::getline(in, line)) {
        if (line.find("FLOCK") == std::string::npos || line.find("->") != std::string::npos ||
            line.find(inode) == std::string::npos)
            continue;
        std::istringstream words(line);
        std::string n, kind, mode, access;
        long pid = 0;
        words >> n >> kind >> mode >> access >> pid;
        return pid;
    }
    return 0;
}

// The processes that run the program file `program` (its device and
// inode, whatever path started them).
std::vector<pid_t> pids_running(const fs::path& program) {
    std::vector<pid_t> out;
    const auto id = update::file_id(program);
    if (!id) return out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (update::file_id(it->path() / "exe") == id)
            out.push_back(pid_t(std::strtol(name.c_str(), nullptr, 10)));
    }
    return out;
}

// The children of process `parent` that have not ended, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "PID (COMM) STATE PPID ...": the command may hold blanks and ')'.
        const auto stat = read_file(it->path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z')
            out.push_back(pid_t(std::strtol(name.c_str(), nullptr, 10)));
    }
    return out;
}

// Whether process `pid` runs (exists and has not ended).
bool alive(pid_t pid) {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The folder an install left beside the copies in `apps`, if any. The
// install lock's file is a dot-file there too, and the order a directory
// lists them in depends on the file system.
fs::path leftover(const fs::path& apps) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(apps, ec)) {
        const auto name = e.path().filename().string();
        if (name.starts_with(".") && name.find(".update-") != std::string::npos &&
            e.is_directory(ec))
            return e.path();
    }
    return {};
}

int row_id(const testsupport::PublishedItem& item, const std::string& label) {
    for (const auto& r : item.rows)
        if (r.label == label) return r.id;
    return -1;
}

// The copies in `dir`: its entries but the install lock's file, which stays
// beside a copy once an install has run.
std::size_t copies_in(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (!e.path().filename().string().ends_with(".install-lock")) ++n;
    return n;
}

}  // namespace

TEST(UpdateRoad, ThroughTheStatusBarClickTheUserKeepsAProgramThatRuns) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    testsupport::BridgePort port;
    ASSERT_TRUE(port.held());
    testsupport::TempDir t;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking", 1);
    testsupport::Xvfb x;
    auto watcher = testsupport::DbusMock::status_notifier_watcher();
    auto notifications = testsupport::DbusMock::notification_daemon(t / "notes.log");
    Server server;
    ASSERT_TRUE(server.front.ok());
    testsupport::ReleaseSigner signer;
    ::setenv("SABROOK_TEST_UPDATE_FEED", (server.front.base_url() + kFeedPath).c_str(), 1);
    ::setenv("SABROOK_TEST_UPDATE_KEY", signer.public_key_base64().c_str(), 1);
    ::setenv("SABROOK_TEST_UPDATE_CA", server.front.ca_file().c_str(), 1);

    // One installed copy of the program, the test's feed built in.
    const auto stage = t / "stage" / "sabrook-0.1.8";
    ASSERT_TRUE(testsupport::run_ok(
        {"cmake", "--install", testsupport::binary_dir().string(), "--prefix", stage.string()}));
    fs::copy_file(ROAD_PROGRAM, stage / "bin" / "sabrook", fs::copy_options::overwrite_existing);

    struct Case {
        const char* what;
        std::string program;  // the release's bin/sabrook; empty: the real one
        std::string failure;  // the notification's detail; empty: the release runs
        bool swapped = true;  // whether the release passes the start check and is swapped in
        // The keyring is locked before the click, so the new copy's read of
        // the token shows the unlock prompt, which nobody answers: the copy
        // runs all the same and is confirmed within the program's own 30 s.
        bool locked_keyring = false;
        // A start by hand of the installed copy this long after the click.
        std::optional<std::chrono::milliseconds> by_hand;
        // The real program, playing a release that hangs after its start
        // check and before its set-up; its watch is cut short (a logout
        // ends the relaunch program and the new copy), then the user starts
        // the copy by hand.
        bool hangs_before_setup = false;
        // The release's program never reaches the program's own start; its
        // watch is cut short, then the user starts the previous copy, left
        // beside the installed one, by hand.
        bool previous_by_hand = false;
    };
    // Passes the installer's start check, then misbehaves.
    const std::string check = "#!/bin/sh\n[ \"$1\" = --update-check ] && { echo 0.1.8; exit 0; }\n";
    const std::vector<Case> cases = {
        {"a release that runs", "", ""},
        {"a release that cannot start", "#!/bin/sh\nexit 127\n",
         "the new version cannot start here: its start check ended with exit code 127", false},
        {"a release that exits 127 at its start", check + "exit 127\n",
         "the new version ended as it started (exit code 127); the previous version was put "
         "back"},
        {"a release that hangs without confirming", check + "exec sleep 300\n",
         "the new version did not show within 6 s that it runs; the previous version was put "
         "back"},
        {"a start by hand 0.3 s after the click", "", "", true, false, 300ms},
        {"a start by hand 0.8 s after the click", "", "", true, false, 800ms},
        {"a release that hangs before set-up, its watch cut short", "",
         "the new version did not show within 20 s that it runs; the previous version was put "
         "back",
         true, false, std::nullopt, true},
        {"a release whose program waits before its own start, its watch cut short",
         check + "exec sleep 300\n",
         "the new version did not show within 20 s that it runs; the previous version was put "
         "back",
         true, false, std::nullopt, false, true},
        // Last: the keyring daemon it starts stays for the rest of the test.
        {"a release that runs while the keyring waits for its password", "", "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir run;
        std::unique_ptr<testsupport::FreshMount> btrfs;
        if (&c == &cases.front()) {
            btrfs = std::make_unique<testsupport::FreshMount>("btrfs", run.path(), run / "data");
            if (!btrfs->ok())
                std::cout << "the per-user folder is not on btrfs: " << btrfs->why() << "\n";
        }
        fs::create_directories(run / "home");
        fs::create_directories(run / "data/com.sabrook.desktop");
        ::setenv("HOME", (run / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (run / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
        settings::Settings s = settings::defaults();
        s.hub_url = server.http.base_url();
        ASSERT_TRUE(settings::AppCreds::write(run / "data/com.sabrook.desktop/settings.json", s));
        const auto lock = run / "data/com.sabrook.desktop/sabrook.lock";
        // A new copy that has not taken the lock after this long is put
        // back: short only where the release never takes it.
        // A watch that is cut short must still be running when the test
        // looks for it, however busy the machine.
        const bool hangs = c.program.find("sleep") != std::string::npos;
        const bool watch_cut = c.hangs_before_setup || c.previous_by_hand;
        ::setenv("SABROOK_UPDATE_START_WAIT_MS",
                 watch_cut          ? "20000"
                 : hangs            ? "6000"
                 : c.locked_keyring ? "30000"
                                    : "120000",
                 1);
        if (c.locked_keyring) {
            // The keyring the earlier cases' copies had the bus start has no
            // password; this case's own one does.
            if (auto earlier = testsupport::keyring_pid()) {
                ::kill(*earlier, SIGTERM);
                ASSERT_TRUE(
                    testsupport::eventually([] { return !testsupport::keyring_pid(); }, 60s));
            }
            auto daemon = testsupport::start_keyring();
            ASSERT_TRUE(daemon) << daemon.error();
            ASSERT_TRUE(testsupport::set_activation_display(x.display()));
            ASSERT_TRUE(sh_ok(std::string("printf tok-road | secret-tool store --label=Sabrook "
                                          "server ") +
                              settings::kKeychainService + " user " + settings::kKeychainAccount +
                              " type plaintext"));
        }

        // The installed copy, and the release: the same copy, marked, with
        // the case's program.
        const auto copy = run / "apps" / "Sabrook";
        fs::create_directories(copy.parent_path());
        fs::copy(stage, copy, fs::copy_options::recursive);
        const auto release = run / "release" / "sabrook-0.1.8";
        fs::create_directories(release.parent_path());
        fs::copy(stage, release, fs::copy_options::recursive);
        write_file(release / kReleaseFile, "0.1.8\n");
        write_file(release / "share/sabrook/test-version", "0.1.8\n");
        if (c.hangs_before_setup) write_file(release / "share/sabrook/test-hang", "");
        if (!c.program.empty()) {
            fs::remove(release / "bin" / "sabrook");
            write_file(release / "bin" / "sabrook", c.program);
            fs::permissions(release / "bin" / "sabrook", fs::perms::owner_all);
        }
        ASSERT_TRUE(sh_ok("tar -C '" + release.parent_path().string() + "' -czf '" +
                          (run / "release.tar.gz").string() + "' sabrook-0.1.8"));
        const auto archive = read_file(run / "release.tar.gz");
        server.route("/sabrook-0.1.8.tar.gz", {200, {}, archive});
        server.route(
            kFeedPath,
            {200,
             {},
             R"({"version":"0.1.8","platforms":{")" + update::platform_keys()[1] + R"(":{"url":")" +
                 server.front.base_url() + R"(/sabrook-0.1.8.tar.gz",)" + R"("signature":")" +
                 signer.sign_base64(archive, "version:0.1.8") + "\"}}}"});

        const auto err = run / "err";
        const auto notes_before = read_file(t / "notes.log").size();
        auto old = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"sh", "-c", "exec \"$0\" 2>>\"$1\"",
                                     (copy / "bin" / "sabrook").string(), err.string()});
        std::optional<testsupport::PublishedItem> item;
        int restart = -1;
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                item = testsupport::read_status_item();
                if (item) restart = row_id(*item, "Restart to update to 0.1.8");
                return restart >= 0;
            },
            180s))
            << (item ? item->text() : "(no item)") << read_file(err);

        // The click: the old process hands over and ends with code 0, or,
        // when the release fails its start check, stays.
        if (c.locked_keyring) {
            ASSERT_TRUE(testsupport::lock_keyring());
        }
        (void)testsupport::click_status_item(restart);
        if (c.locked_keyring) {
            EXPECT_TRUE(testsupport::eventually(
                [&] { return testsupport::unlock_prompt_shown(x.display()); }, 120s))
                << "the new copy's read of the token shows the keyring's prompt" << read_file(err);
        }
        // The user, seeing the menu frozen, starts the program again.
        const auto hand_err = run / "hand-err";
        // What the copies wrote: those the old copy started, and those a
        // start by hand started.
        auto said = [&] { return read_file(err) + read_file(hand_err); };
        std::unique_ptr<testsupport::Child> hand;
        auto start_by_hand = [&](const fs::path& which) {
            return std::make_unique<testsupport::Child>(
                std::vector<std::string>{"sh", "-c", "exec \"$0\" 2>>\"$1\"",
                                         (which / "bin" / "sabrook").string(), hand_err.string()});
        };
        if (c.by_hand) {
            std::this_thread::sleep_for(*c.by_hand);
            hand = start_by_hand(copy);
        }
        if (c.swapped) {
            auto status = old->wait(120s);
            ASSERT_TRUE(status) << "the old copy is still running" << read_file(err);
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        }
        if (watch_cut) {
            // The relaunch program watches the new copy (its child, in a
            // session of its own), which hangs; then both are ended at once,
            // as a logout ends them.
            const auto previous = leftover(run / "apps");
            ASSERT_FALSE(previous.empty());
            const auto relaunch = previous / update::kRelaunch;
            pid_t watched = 0;
            ASSERT_TRUE(testsupport::eventually(
                [&] {
                    for (pid_t p : pids_running(relaunch))
                        for (pid_t child : children_of(p)) watched = child;
                    return watched > 0 &&
                           (c.previous_by_hand || !pids_running(copy / "bin" / "sabrook").empty());
                },
                120s))
                << read_file(err);
            for (pid_t p : pids_running(relaunch)) ::kill(p, SIGKILL);
            ::kill(-watched, SIGKILL);
            ::kill(watched, SIGKILL);
            for (pid_t p : pids_running(copy / "bin" / "sabrook")) ::kill(p, SIGKILL);
            ASSERT_TRUE(testsupport::eventually(
                [&] {
                    return pids_running(relaunch).empty() && !alive(watched) &&
                           pids_running(copy / "bin" / "sabrook").empty();
                },
                60s));
            EXPECT_TRUE(update::read_watch(run / "data/com.sabrook.desktop"));
            // The copy that now holds the release, started by hand, is taken
            // up by the previous copy's relaunch program when its program
            // gets as far as the program's own start; one that never does
            // is taken up when the user starts the previous copy instead.
            // Either way it hangs again and is replaced by the previous copy.
            hand = start_by_hand(c.previous_by_hand ? previous : copy);
        }
        if (hand) {
            // It waited for the install and then went on (or was answered
            // by the copy that ran): it ended, and never went on as a copy
            // in the folder the update left behind (a start of the previous
            // copy there steps aside first) nor gave up waiting.
            auto status = hand->wait(180s);
            ASSERT_TRUE(status) << "the start by hand is still running" << read_file(hand_err);
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
                << *status << read_file(hand_err);
            EXPECT_EQ(read_file(hand_err).find("updates are off"), std::string::npos)
                << read_file(hand_err);
            EXPECT_EQ(read_file(hand_err).find("did not answer"), std::string::npos)
                << read_file(hand_err);
        }

        const std::string failed = "The Sabrook update could not be installed: " + c.failure;
        if (c.failure.empty()) {
            EXPECT_EQ(read_file(t / "notes.log").find("could not be installed", notes_before),
                      std::string::npos)
                << read_file(t / "notes.log");
            EXPECT_EQ(said().find("update install: "), std::string::npos) << said();
            // The previous copy goes once the new one has confirmed.
            EXPECT_TRUE(testsupport::eventually(
                [&] { return copies_in(run / "apps") == 1 && fs::exists(copy / kReleaseFile); },
                120s))
                << read_file(err);
        } else {
            EXPECT_TRUE(testsupport::eventually(
                [&] {
                    return read_file(t / "notes.log").find(failed, notes_before) !=
                           std::string::npos;
                },
                120s))
                << read_file(t / "notes.log") << read_file(err);
            EXPECT_NE(said().find("update install: " + c.failure + "\n"), std::string::npos)
                << said();
            EXPECT_FALSE(fs::exists(copy / kReleaseFile));
            EXPECT_EQ(copies_in(run / "apps"), 1u);
        }
        // Whichever copy runs now shows its item and holds the lock; its
        // Quit ends it.
        long running = 0;
        int quit = -1;
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                running = lock_holder(lock);
                item = testsupport::read_status_item();
                quit = item ? row_id(*item, "Quit") : -1;
                return running > 0 && quit >= 0;
            },
            180s))
            << read_file(err);
        std::error_code ec;
        EXPECT_EQ(fs::canonical("/proc/" + std::to_string(running) + "/exe", ec),
                  fs::canonical(copy / "bin" / "sabrook"))
            << ec.message();
        if (quit >= 0) (void)testsupport::click_status_item(quit);
        bool ended = testsupport::eventually([&] { return lock_holder(lock) == 0; }, 60s);
        EXPECT_TRUE(ended);
        if (!ended && running > 0) ::kill(pid_t(running), SIGKILL);
        EXPECT_TRUE(testsupport::eventually([&] { return lock_holder(lock) == 0; }, 30s));
        // The reason was written once, by the copy that told the user, not
        // by the relaunch program as well.
        if (!c.failure.empty()) {
            const auto text = said();
            const auto said = "update install: " + c.failure + "\n";
            std::size_t times = 0;
            for (auto at = text.find(said); at != std::string::npos; at = text.find(said, at + 1))
                ++times;
            EXPECT_EQ(times, 1u) << text;
        }
    }
}
