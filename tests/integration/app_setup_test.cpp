// Set-up of the program's objects in a temporary home: settings and token,
// the upload queue as the last run left it, and a bridge port held by
// someone else.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "app/app.h"
#include "bridge_http.h"
#include "support/paths.h"
#include "support/tus_server.h"
#include "uploads.h"

namespace {

using namespace std::chrono_literals;

struct Home {
    testsupport::TempDir dir;
    std::filesystem::path folder = dir / "data" / "com.sabrook.desktop";
    Home() {
        ::setenv("HOME", dir.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        std::filesystem::create_directories(folder);
    }
};

uploads::Upload record(const std::string& title, uploads::UploadState state) {
    auto u =
        uploads::Upload::create("p1", title, "/tmp/" + title, 10, "v1", "http://127.0.0.1:9/files");
    u.state = std::move(state);
    return u;
}

// Runs set-up with a bridge port that another listener holds, so the bridge
// task ends at once; returns the running program and what it printed.
struct Started {
    std::unique_ptr<app::Running> running;
    std::string err;
};

Started start(std::shared_ptr<settings::TokenStore> tokens, std::uint16_t* held_port = nullptr) {
    auto holder = bridge::Listener::bind("127.0.0.1", 0);
    EXPECT_TRUE(holder) << holder.error();
    app::Seams seams;
    seams.tokens = std::move(tokens);
    seams.bridge_port = (*holder)->port();
    if (held_port) *held_port = seams.bridge_port;
    testing::internal::CaptureStderr();
    auto running = app::setup(seams);
    std::unique_ptr<app::Running> out;
    if (running) out = std::move(*running);
    // The bridge task ends after its failed bind; joining it makes the line
    // certain to be printed.
    if (out && out->tasks.size() == 3) out->tasks[2].join();
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(running) << running.error();
    return {std::move(out), err};
}

TEST(AppSetup, InterruptedUploadIsQueuedAgainAndTheFileIsNotRewritten) {
    Home home;
    auto hub_url = hub::normalize_hub_url("http://127.0.0.1:9");
    ASSERT_TRUE(hub_url);
    testsupport::write_file(
        home.folder / "settings.json",
        "{\"hub_url\": \"http://127.0.0.1:9\", \"relay\": {\"enabled\": false}}");
    uploads::Queue queue;
    queue.uploads = {record("a", uploads::UploadState::queued()),
                     record("b", uploads::UploadState::uploading()),
                     record("c", uploads::UploadState::done()),
                     record("d", uploads::UploadState::failed("boom"))};
    const auto text = queue.serialize();
    testsupport::write_file(home.folder / "uploads.json", text);

    std::uint16_t port = 0;
    // No token: the worker waits, so the states stay as set-up left them.
    auto started = start(std::make_shared<settings::MemoryStore>(), &port);
    ASSERT_TRUE(started.running);
    const auto& state = *started.running->state;

    std::vector<std::string> states;
    for (const auto& v : state.runner->views()) states.push_back(v.state);
    EXPECT_EQ(states, (std::vector<std::string>{"queued", "queued", "done", "failed"}));
    EXPECT_EQ(testsupport::read_file(home.folder / "uploads.json"), text);

    EXPECT_EQ(state.creds->hub_url(), *hub_url);
    EXPECT_EQ(state.hub.creds(), state.creds);
    EXPECT_EQ(state.hub.client(), state.client);
    EXPECT_EQ(state.client->options().user_agent, "orvane-desktop/0.1.7");
    EXPECT_EQ(state.client->options().connect_timeout, 10s);
    EXPECT_EQ(state.plugins->state_path(), home.folder / "plugins.json");
    EXPECT_EQ(state.plugins->apps_dir(), "/Applications");
    EXPECT_EQ(state.plugins->home_dir(), home.dir.path());
    EXPECT_EQ(state.plugins->downloads_dir(), home.folder / "plugin-downloads");
    EXPECT_EQ(state.focus_urls.copy(), std::vector<std::optional<std::string>>{});
    EXPECT_FALSE(state.staged_update.copy().has_value());

    // The one line of the bridge; nothing about the queue.
    EXPECT_EQ(started.err.rfind("bridge: cannot bind 127.0.0.1:" + std::to_string(port) + ": ", 0),
              0u)
        << started.err;
    EXPECT_EQ(std::count(started.err.begin(), started.err.end(), '\n'), 1) << started.err;
}

TEST(AppSetup, UnreadableQueueStartsEmpty) {
    Home home;
    // A folder where the file should be cannot be read as one.
    std::filesystem::create_directories(home.folder / "uploads.json");
    auto started = start(std::make_shared<settings::MemoryStore>("tok"));
    ASSERT_TRUE(started.running);
    EXPECT_TRUE(started.running->state->runner->views().empty());
    EXPECT_NE(started.err.find("upload queue unreadable: Is a directory; set aside as " +
                               (home.folder / "uploads.json.corrupt").string() + "\n"),
              std::string::npos)
        << started.err;
    EXPECT_EQ(started.running->state->creds->token(), "tok");
}

TEST(AppSetup, ReadableRecordsOfAPartlyUnreadableQueueAreLoadedAndWrittenBack) {
    Home home;
    // The second record is still to be sent and has no address to send it to.
    uploads::Queue q;
    q.uploads = {record("kept", uploads::UploadState::done())};
    auto text = q.serialize();
    const std::string broken = R"({"upload_id": "u", "project_id": "p", "title": "t",)"
                               R"( "path": "/f", "bytes_total": 1, "bytes_sent": 0,)"
                               R"( "version_id": "v", "state": "queued"})";
    text.insert(text.rfind(']'), ",\n" + broken);
    testsupport::write_file(home.folder / "uploads.json", text);
    auto started = start(std::make_shared<settings::MemoryStore>("tok"));
    ASSERT_TRUE(started.running);
    ASSERT_EQ(started.running->state->runner->views().size(), 1u);
    EXPECT_NE(started.err.find("upload queue: 1 of 2 uploads could not be read (upload 2: "
                               "missing field `creation_url`); the file is set aside as " +
                               (home.folder / "uploads.json.corrupt").string() +
                               " and the others are loaded\n"),
              std::string::npos)
        << started.err;
    EXPECT_EQ(testsupport::read_file(home.folder / "uploads.json.corrupt"), text);
    // The queue's place is written again with what was loaded.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            auto back = uploads::Queue::load(home.folder / "uploads.json");
            return back && back->uploads == q.uploads;
        },
        30s));
}

TEST(AppSetup, EmptyFolderGivesTheDefaults) {
    Home home;
    std::filesystem::remove_all(home.folder);
    auto started = start(std::make_shared<settings::MemoryStore>());
    ASSERT_TRUE(started.running);
    const auto& state = *started.running->state;
    EXPECT_EQ(state.creds->hub_url(), settings::defaults().hub_url);
    EXPECT_EQ(state.creds->token(), std::nullopt);
    EXPECT_EQ(state.creds->relay(), settings::RelayConfig{});
    EXPECT_TRUE(state.runner->views().empty());
    EXPECT_EQ(started.err.find("upload queue unreadable"), std::string::npos) << started.err;
    // Set-up writes nothing of its own.
    EXPECT_TRUE(std::filesystem::is_directory(home.folder));
    EXPECT_FALSE(std::filesystem::exists(home.folder / "uploads.json"));
    EXPECT_FALSE(std::filesystem::exists(home.folder / "settings.json"));
}

// A per-user folder made before, 0755, with files of the last run at 0644
// (as a `mkdir -p` and an earlier version left them): set-up makes the
// folder the user's alone, and every file written there is too.
TEST(AppSetup, AFolderMadeBeforeAndEveryFileWrittenThereAreTheUsersAlone) {
    Home home;
    mode_t old_umask = ::umask(022);
    ASSERT_EQ(::chmod(home.folder.c_str(), 0755), 0);
    const char* files[] = {"settings.json", "uploads.json", "plugins.json"};
    testsupport::write_file(home.folder / "settings.json",
                            R"({"hub_url": "http://127.0.0.1:9", "relay": {"enabled": false}})");
    testsupport::write_file(home.folder / "uploads.json", "[]");
    testsupport::write_file(home.folder / "plugins.json",
                            R"({"auto_update": true, "installed": {}})");
    for (auto* f : files) ASSERT_EQ(::chmod((home.folder / f).c_str(), 0644), 0);

    auto started = start(std::make_shared<settings::MemoryStore>());
    ASSERT_TRUE(started.running);
    auto& state = *started.running->state;
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    EXPECT_EQ(mode(home.folder), 0700u);

    ASSERT_TRUE(state.creds->save("http://127.0.0.1:9", std::nullopt));
    // A retry writes the queue file whatever it finds.
    EXPECT_FALSE(state.runner->retry("no-such-upload"));
    ASSERT_TRUE(state.plugins->set_auto_update(false));
    for (auto* f : files) EXPECT_EQ(mode(home.folder / f), 0600u) << f;
    ::umask(old_umask);
}

}  // namespace
