// The whole road, as an editor panel drives it: the built program runs with
// a temporary home, a fake hub on loopback, the real tus server from npm and
// the device token in a gnome-keyring of the test's own D-Bus session. The
// panel sends files through the bridge on 127.0.0.1:47630 and follows them
// in the status until the server holds the same bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "proc.h"
#include "settings.h"
#include "support/bridge_port.h"
#include "support/http_server.h"
#include "support/mount_namespace.h"
#include "support/paths.h"
#include "support/raw_http.h"
#include "support/tus_server.h"
#include "uploads.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::Child;
using testsupport::eventually;
using testsupport::kBridgePort;

namespace {

const std::string kToken = "e2e-device-token";

// Before any thread: the programs this test starts see the mounts it makes
// (a small data folder to fill), and nobody else does.
const bool kOwnMounts = testsupport::own_mount_namespace();

fs::path program() {
    return testsupport::binary_dir() / "sabrook";
}

// The environment every child of the test shares: a temporary home and data
// folder, no display, and a D-Bus session of its own with an unlocked
// keyring that holds the device token where the program looks for it.
class Desk {
  public:
    Desk() {
        home_ = dir_ / "home";
        data_ = dir_ / "data";
        fs::create_directories(home_);
        fs::create_directories(data_);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The program opens a web view; as root only without the sandbox.
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");

        // A bus that starts none of the machine's services (this test starts
        // its keyring itself): the tests' bus configuration, with an empty
        // service folder beside it.
        fs::create_directories(dir_ / "bus/services");
        fs::copy_file(testsupport::source_dir() / "tests/support/session-bus.conf",
                      dir_ / "bus/bus.conf");
        dbus_ = std::make_unique<Child>(
            std::vector<std::string>{"dbus-daemon",
                                     "--config-file=" + (dir_ / "bus/bus.conf").string(),
                                     "--nofork", "--print-address=1"},
            true);
        auto address = dbus_->read_line(60s);
        if (!address) throw std::runtime_error("no D-Bus session");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);

        // Unlocking with a password creates the default collection; the
        // daemon leaves with the session bus.
        auto daemon = proc::run({"gnome-keyring-daemon",
                                 {"--unlock", "--components=secrets", "--daemonize"},
                                 std::string("e2e-password"),
                                 30s});
        if (!daemon || !daemon->success()) throw std::runtime_error("no gnome-keyring");
        testsupport::write_file(dir_ / "token", kToken);
        bool stored = eventually(
            [&] {
                Child store({"sh", "-c",
                             "exec secret-tool store --label=Sabrook user device-token server "
                             "io.orvane.desktop type plaintext <\"$0\" 2>/dev/null",
                             (dir_ / "token").string()});
                auto status = store.wait(60s);
                return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
            },
            120s);
        if (!stored) throw std::runtime_error("the keyring did not take the token");
    }

    const fs::path& folder_root() const { return data_; }
    fs::path folder() const { return data_ / "com.sabrook.desktop"; }
    fs::path path(const std::string& name) const { return dir_ / name; }

    void write_settings(const std::string& hub_url) {
        settings::Settings s = settings::defaults();
        s.hub_url = hub_url;
        ASSERT_TRUE(settings::AppCreds::write(folder() / "settings.json", s));
    }

  private:
    testsupport::TempDir dir_;
    fs::path home_, data_;
    std::unique_ptr<Child> dbus_;
};

// The program, its standard error kept in a file.
class Program {
  public:
    explicit Program(const fs::path& err_file)
        : err_(err_file),
          child_(std::make_unique<Child>(std::vector<std::string>{
              "sh", "-c", "exec \"$0\" 2>>\"$1\"", program().string(), err_file.string()})) {}

    Child& child() { return *child_; }
    std::string stderr_text() const {
        return fs::exists(err_) ? testsupport::read_file(err_) : std::string();
    }

  private:
    fs::path err_;
    std::unique_ptr<Child> child_;
};

struct Reply {
    int status = 0;
    json body;
};

Reply bridge_call(const std::string& method, const std::string& target,
                  const std::string& body = "") {
    std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:47630\r\nX-Orvane-Bridge: 1\r\n";
    if (!body.empty())
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    req += "\r\n" + body;
    auto replies =
        testsupport::parse_responses(testsupport::exchange(kBridgePort, req, 1, false, 60s));
    if (replies.empty()) return {};
    return {replies[0].status, json::parse(replies[0].body, nullptr, false)};
}

bool bridge_ready(std::chrono::milliseconds limit) {
    return eventually([] { return bridge_call("GET", "/v1/status").status == 200; }, limit);
}

// The token is read from the keychain after the bridge starts listening, so a
// send waits until the status says the program is signed in.
bool bridge_signed_in(std::chrono::milliseconds limit) {
    return eventually(
        [] {
            auto r = bridge_call("GET", "/v1/status");
            return r.status == 200 && r.body.is_object() && r.body.value("signed_in", false);
        },
        limit);
}

// The state of one upload as GET /v1/status shows it.
std::string upload_state(const std::string& id) {
    auto r = bridge_call("GET", "/v1/status");
    if (r.status != 200 || !r.body.is_object()) return "";
    for (const auto& u : r.body["uploads"])
        if (u["upload_id"] == id) {
            if (u["state"] == "failed") ADD_FAILURE() << "upload failed: " << u["error"];
            return u["state"];
        }
    return "";
}

bool all_done(const std::vector<std::string>& ids, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            for (const auto& id : ids) {
                auto s = upload_state(id);
                if (s != "done") return s == "failed" ? throw std::runtime_error("failed") : false;
            }
            return true;
        },
        limit);
}

// The file the tus server holds for an upload, found through its address
// in the queue file.
fs::path stored_file(const Desk& desk, const testsupport::TusServer& tus, const std::string& id) {
    auto q = uploads::Queue::load(desk.folder() / "uploads.json");
    if (!q) return {};
    for (const auto& u : q->uploads)
        if (u.upload_id == id && u.tus_url) {
            auto url = *u.tus_url;
            return tus.store() / url.substr(url.rfind('/') + 1);
        }
    return {};
}

// The fake hub: version creation hands out the tus server's creation URL.
class Hub {
  public:
    explicit Hub(std::string creation_url)
        : creation_url_(std::move(creation_url)),
          server_([this](const testsupport::HttpRequest& req) { return answer(req); }) {}

    std::string base_url() const { return server_.base_url(); }
    std::vector<testsupport::HttpRequest> seen() {
        std::lock_guard lock(m_);
        return seen_;
    }

  private:
    testsupport::HttpResponse answer(const testsupport::HttpRequest& req) {
        {
            std::lock_guard lock(m_);
            seen_.push_back(req);
        }
        testsupport::HttpResponse r;
        r.headers.emplace_back("Content-Type", "application/json");
        if (req.header("authorization") != "Bearer " + kToken) {
            r.status = 401;
            r.body = R"({"error":{"message":"bad token"}})";
            return r;
        }
        if (req.target == "/api/v1/me") {
            r.body = R"({"user":{"display_name":"Tess"},"needs_you_count":2})";
        } else if (req.method == "POST" && req.target.starts_with("/api/v1/projects/")) {
            auto body = json::parse(req.body, nullptr, false);
            json version = {{"id", ++versions_}};
            if (body.contains("stills")) {
                json stills = json::array();
                for (std::size_t i = 0; i < body["stills"].size(); ++i)
                    stills.push_back({{"id", "still-" + std::to_string(i + 1)}});
                version["stills"] = stills;
            }
            r.status = 201;
            r.body = json{{"version", version}, {"upload", {{"url", creation_url_}}}}.dump();
        } else if (req.method == "GET" && req.target.starts_with("/api/v1/projects/")) {
            r.body = R"({"project":{"name":"Reel"}})";
        } else if (req.target == "/api/v1/presence") {
            r.status = 204;
            r.headers.clear();
        } else {
            r.status = 404;
            r.body = R"({"error":{"message":"not here"}})";
        }
        return r;
    }

    std::string creation_url_;
    std::mutex m_;
    std::vector<testsupport::HttpRequest> seen_;
    int versions_ = 0;
    testsupport::HttpServer server_;
};

class WholeRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(program())) << program();
        ASSERT_TRUE(port_.held());
        desk_ = std::make_unique<Desk>();
    }
    testsupport::BridgePort port_;
    std::unique_ptr<Desk> desk_;
};

}  // namespace

TEST_F(WholeRoad, SendVersionUploadsTheFileByteForByte) {
    testsupport::TusServer tus(desk_->path("tus"), {.token = kToken});
    Hub hub(tus.creation_url());
    desk_->write_settings(hub.base_url());
    auto file = desk_->path("cut.mov");
    testsupport::make_file(file, 20 * 1024 * 1024 + 123, 7);

    Program app(desk_->path("sabrook.err"));
    ASSERT_TRUE(bridge_signed_in(30s)) << app.stderr_text();

    auto status = bridge_call("GET", "/v1/status");
    EXPECT_EQ(status.body["signed_in"], true);
    EXPECT_EQ(status.body["user"], json({{"display_name", "Tess"}}));
    EXPECT_EQ(status.body["hub_url"], hub.base_url());

    auto sent = bridge_call("POST", "/v1/send-version",
                            json{{"project_id", 12}, {"title", "Cut 1"}, {"path", file}}.dump());
    ASSERT_EQ(sent.status, 200) << sent.body;
    std::string id = sent.body["upload_id"];
    ASSERT_TRUE(all_done({id}, 120s)) << app.stderr_text();
    EXPECT_EQ(testsupport::sha256_file(stored_file(*desk_, tus, id)),
              testsupport::sha256_file(file));

    // The proxy reaches the hub with the program's token.
    auto proxied = bridge_call("GET", "/v1/hub/projects/12");
    EXPECT_EQ(proxied.status, 200);
    EXPECT_EQ(proxied.body, json({{"project", {{"name", "Reel"}}}}));
}

TEST_F(WholeRoad, UploadResumesAfterTheProgramIsKilled) {
    // The second PATCH waits on the server long enough to kill the program.
    testsupport::TusServer tus(desk_->path("tus"), {.token = kToken, .stall = "PATCH:2:3000"});
    Hub hub(tus.creation_url());
    desk_->write_settings(hub.base_url());
    auto file = desk_->path("cut.mov");
    const std::uint64_t chunk = 8 * 1024 * 1024;
    testsupport::make_file(file, 3 * chunk - 17, 11);

    std::string id;
    {
        Program app(desk_->path("first.err"));
        ASSERT_TRUE(bridge_signed_in(30s)) << app.stderr_text();
        auto sent = bridge_call("POST", "/v1/send-version",
                                json{{"project_id", "p"}, {"title", "t"}, {"path", file}}.dump());
        ASSERT_EQ(sent.status, 200);
        id = sent.body["upload_id"];
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& e : tus.log())
                    if (e.value("event", "") == "stall") return true;
                return false;
            },
            60s));
        app.child().kill(SIGKILL);
        ASSERT_TRUE(app.child().wait(60s));
    }
    auto cut_at = tus.log().size();

    Program again(desk_->path("second.err"));
    ASSERT_TRUE(bridge_signed_in(30s)) << again.stderr_text();
    ASSERT_TRUE(all_done({id}, 120s)) << again.stderr_text();
    EXPECT_EQ(testsupport::sha256_file(stored_file(*desk_, tus, id)),
              testsupport::sha256_file(file));

    // The restarted program asked for the offset and sent only the rest.
    auto log = tus.log();
    bool asked = false;
    std::uint64_t first_offset = UINT64_MAX;
    for (std::size_t i = cut_at; i < log.size(); ++i) {
        if (log[i]["method"] == "HEAD") asked = true;
        if (log[i]["method"] == "PATCH" && log[i]["offset"].is_string() &&
            first_offset == UINT64_MAX)
            first_offset = std::stoull(log[i]["offset"].get<std::string>());
    }
    EXPECT_TRUE(asked);
    EXPECT_GE(first_offset, chunk);
}

TEST_F(WholeRoad, SendStillsUploadsThreeFiles) {
    testsupport::TusServer tus(desk_->path("tus"), {.token = kToken});
    Hub hub(tus.creation_url());
    desk_->write_settings(hub.base_url());
    std::vector<fs::path> files = {desk_->path("a.jpg"), desk_->path("b.jpg"),
                                   desk_->path("c.jpg")};
    testsupport::make_file(files[0], 1, 1);
    testsupport::make_file(files[1], 300 * 1024, 2);
    testsupport::make_file(files[2], 9 * 1024 * 1024, 3);

    Program app(desk_->path("sabrook.err"));
    ASSERT_TRUE(bridge_signed_in(30s)) << app.stderr_text();
    auto sent = bridge_call(
        "POST", "/v1/send-stills",
        json{{"project_id", 3}, {"title", "Stills"}, {"paths", {files[0], files[1], files[2]}}}
            .dump());
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.body["version_id"], "1");
    std::vector<std::string> ids = sent.body["upload_ids"];
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_TRUE(all_done(ids, 120s)) << app.stderr_text();
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(testsupport::sha256_file(stored_file(*desk_, tus, ids[i])),
                  testsupport::sha256_file(files[i]));
    auto q = uploads::Queue::load(desk_->folder() / "uploads.json");
    ASSERT_TRUE(q);
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(q->uploads[i].still_id, "still-" + std::to_string(i + 1));
}

TEST_F(WholeRoad, SecondStartLeavesTheFirstAlone) {
    Hub hub("http://127.0.0.1:9/files");
    desk_->write_settings(hub.base_url());
    Program first(desk_->path("first.err"));
    ASSERT_TRUE(bridge_ready(30s)) << first.stderr_text();

    Program second(desk_->path("second.err"));
    auto status = second.child().wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // It asked the first to open its hub window, and says nothing.
    EXPECT_EQ(second.stderr_text(), "");

    EXPECT_FALSE(first.child().wait(0ms)) << "the first is still running";
    EXPECT_EQ(bridge_call("GET", "/v1/status").status, 200);
}

TEST_F(WholeRoad, TakenPortLeavesUploadsWorking) {
    // Another program holds the bridge port.
    ASSERT_TRUE(port_.listen());

    testsupport::TusServer tus(desk_->path("tus"), {.token = kToken});
    Hub hub(tus.creation_url());
    desk_->write_settings(hub.base_url());
    // An upload left uploading by an earlier run: queued again at start.
    auto file = desk_->path("left.mov");
    testsupport::make_file(file, 5 * 1024 * 1024, 5);
    uploads::Queue q;
    auto up = uploads::Upload::create("p", "t", file.string(), fs::file_size(file), "9",
                                      tus.creation_url());
    up.state = uploads::UploadState::uploading();
    q.uploads.push_back(up);
    ASSERT_TRUE(q.save(desk_->folder() / "uploads.json"));

    Program app(desk_->path("sabrook.err"));
    ASSERT_TRUE(eventually(
        [&] {
            auto saved = uploads::Queue::load(desk_->folder() / "uploads.json");
            return saved && saved->uploads.size() == 1 &&
                   saved->uploads[0].state == uploads::UploadState::done();
        },
        120s))
        << app.stderr_text();
    EXPECT_EQ(testsupport::sha256_file(stored_file(*desk_, tus, up.upload_id)),
              testsupport::sha256_file(file));
    auto err = app.stderr_text();
    const std::string line = "bridge: cannot bind 127.0.0.1:47630: Address already in use\n";
    auto at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "reported once";
    EXPECT_FALSE(app.child().wait(0ms)) << "the program keeps running";
}

namespace {

// Fills the file system holding `folder` to the last byte; the filler goes
// with `free_space`. A write of the queue file in flight meanwhile frees the
// old file's pages when its rename lands, so the filling goes on until a
// while passes with nothing freed.
void fill(const fs::path& folder) {
    const std::string block(64 * 1024, 'f');
    int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (int round = 0;; ++round) {
        std::size_t added = 0;
        for (std::size_t size = block.size(); size > 0; size /= 2)
            for (ssize_t n; (n = ::write(fd, block.data(), size)) > 0;) added += std::size_t(n);
        if (round > 0 && added == 0) break;
        std::this_thread::sleep_for(1500ms);
    }
    ::close(fd);
}
void free_space(const fs::path& folder) {
    fs::remove(folder / "filler");
}

json status() {
    return bridge_call("GET", "/v1/status").body;
}

// The token is read from the keyring after the bridge is up.
bool signed_in(std::chrono::milliseconds limit) {
    return eventually([] { return status().value("signed_in", false); }, limit);
}

bool stalled(const testsupport::TusServer& tus, int count) {
    int n = 0;
    for (const auto& e : tus.log()) n += e.value("event", "") == "stall";
    return n >= count;
}

}  // namespace

TEST_F(WholeRoad, AQueueThatCannotBeSavedIsSeenAndNothingAcceptedIsLost) {
    (void)kOwnMounts;
    // The data folder on a small tmpfs of its own, filled while the program
    // runs. Each upload's one PATCH waits on the server, so that the disk
    // can be filled while it is on its way.
    testsupport::FreshMount disk("tmpfs", desk_->path("images"), desk_->folder(), "2m");
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    testsupport::TusServer tus(desk_->path("tus"),
                               {.token = kToken, .stall = "PATCH:1:3000,PATCH:2:3000"});
    Hub hub(tus.creation_url());
    desk_->write_settings(hub.base_url());
    auto a = desk_->path("a.mov"), d = desk_->path("d.mov");
    testsupport::make_file(a, 1024 * 1024 + 7, 3);
    testsupport::make_file(d, 2 * 1024 * 1024 + 9, 4);
    auto versions = [&] {
        int n = 0;
        for (const auto& r : hub.seen()) n += r.method == "POST";
        return n;
    };
    auto state_of = [](const json& st, const std::string& id) -> std::string {
        for (const auto& u : st["uploads"])
            if (u["upload_id"] == id) return u["state"];
        return "";
    };

    // A crash while the queue cannot be saved.
    std::string id_a;
    {
        Program app(desk_->path("first.err"));
        ASSERT_TRUE(bridge_ready(30s)) << app.stderr_text();
        ASSERT_TRUE(signed_in(60s)) << app.stderr_text();
        EXPECT_EQ(status()["uploads_unsaved"], nullptr);
        auto sent = bridge_call("POST", "/v1/send-version",
                                json{{"project_id", 1}, {"title", "A"}, {"path", a}}.dump());
        ASSERT_EQ(sent.status, 200) << sent.body;
        id_a = sent.body["upload_id"];
        ASSERT_TRUE(eventually([&] { return stalled(tus, 1); }, 60s));
        fill(desk_->folder());

        // The upload the file cannot keep is refused, with the reason; once
        // that is known, the next is refused before a version is made.
        sent = bridge_call("POST", "/v1/send-version",
                           json{{"project_id", 1}, {"title", "B"}, {"path", a}}.dump());
        EXPECT_EQ(sent.status, 507) << sent.body;
        EXPECT_EQ(sent.body["error"]["code"], "queue_unsaved");
        EXPECT_EQ(sent.body["error"]["message"],
                  "Uploads cannot be saved: No space left on device");
        const int made = versions();
        sent = bridge_call("POST", "/v1/send-stills",
                           json{{"project_id", 1}, {"title", "C"}, {"paths", {a}}}.dump());
        EXPECT_EQ(sent.status, 507) << sent.body;
        EXPECT_EQ(versions(), made);
        EXPECT_EQ(status()["uploads_unsaved"], "Uploads cannot be saved: No space left on device");
        // The accepted upload goes on from memory.
        ASSERT_TRUE(eventually([&] { return state_of(status(), id_a) == "done"; }, 60s))
            << app.stderr_text();
        app.child().kill(SIGKILL);
        ASSERT_TRUE(app.child().wait(60s));
        EXPECT_NE(app.stderr_text().find("queue save failed: No space left on device\n"),
                  std::string::npos)
            << app.stderr_text();
    }
    free_space(desk_->folder());

    // Space is back: the accepted upload is there, and ends done.
    Program again(desk_->path("second.err"));
    ASSERT_TRUE(bridge_ready(30s)) << again.stderr_text();
    ASSERT_TRUE(signed_in(60s)) << again.stderr_text();
    ASSERT_TRUE(all_done({id_a}, 60s)) << again.stderr_text();
    EXPECT_EQ(status()["uploads"].size(), 1u);
    EXPECT_EQ(testsupport::sha256_file(stored_file(*desk_, tus, id_a)),
              testsupport::sha256_file(a));

    // A change made while the disk is full, then space back and a logout's
    // SIGTERM: the program quits with 0 and the file holds the change.
    auto sent = bridge_call("POST", "/v1/send-version",
                            json{{"project_id", 1}, {"title", "D"}, {"path", d}}.dump());
    ASSERT_EQ(sent.status, 200) << sent.body;
    const std::string id_d = sent.body["upload_id"];
    ASSERT_TRUE(eventually([&] { return stalled(tus, 2); }, 60s));
    fill(desk_->folder());
    // Known unsavable from here on, whenever D's end comes.
    sent = bridge_call("POST", "/v1/send-version",
                       json{{"project_id", 1}, {"title", "E"}, {"path", d}}.dump());
    EXPECT_EQ(sent.status, 507) << sent.body;
    ASSERT_TRUE(eventually([&] { return state_of(status(), id_d) == "done"; }, 60s))
        << again.stderr_text();
    EXPECT_EQ(status()["uploads_unsaved"], "Uploads cannot be saved: No space left on device");
    free_space(desk_->folder());
    again.child().kill(SIGTERM);
    auto ended = again.child().wait(60s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(*ended)) << *ended;
    EXPECT_EQ(WEXITSTATUS(*ended), 0);
    auto saved = uploads::Queue::load(desk_->folder() / "uploads.json");
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->uploads.size(), 2u);
    EXPECT_EQ(saved->uploads[0].upload_id, id_a);
    EXPECT_EQ(saved->uploads[0].state, uploads::UploadState::done());
    EXPECT_EQ(saved->uploads[1].upload_id, id_d);
    EXPECT_EQ(saved->uploads[1].state, uploads::UploadState::done());
    EXPECT_EQ(testsupport::sha256_file(stored_file(*desk_, tus, id_d)),
              testsupport::sha256_file(d));
}
