// The upload worker against the real tus server: queue order, wake-ups,
// retries, and a worker killed mid-chunk that resumes after a restart.
#include "runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <thread>

#include "support/dead_mount.h"
#include "support/mount_namespace.h"
#include "support/paths.h"
#include "support/tus_server.h"

using testsupport::TusServer;
using testsupport::TusServerOptions;
using uploads::Upload;
using uploads::UploadState;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kChunk = 64 * 1024;

class Creds : public hub::Credentials {
  public:
    std::string hub_url() const override { return "http://127.0.0.1"; }
    std::optional<std::string> token() const override {
        std::lock_guard lock(m_);
        return token_;
    }
    void set(std::optional<std::string> t) {
        std::lock_guard lock(m_);
        token_ = std::move(t);
    }

  private:
    mutable std::mutex m_;
    std::optional<std::string> token_;
};

struct Rig {
    testsupport::TempDir dir;
    TusServer server;
    std::shared_ptr<Creds> creds = std::make_shared<Creds>();
    std::filesystem::path queue_file = dir / "data" / "uploads.json";
    std::unique_ptr<runner::Runner> worker;
    std::jthread task;
    std::chrono::milliseconds offset_interval = std::chrono::seconds(1);
    std::chrono::milliseconds save_retry = std::chrono::seconds(2);
    std::chrono::milliseconds file_timeout = std::chrono::seconds(300);
    std::uint64_t chunk = kChunk;

    explicit Rig(TusServerOptions options = {}) : server(dir / "server", std::move(options)) {
        creds->set("test-token");
    }
    ~Rig() { stop(); }

    void start(uploads::Queue queue = {}) {
        auto client = http::Client::create();
        tus::Tuning tuning{10ms, chunk, 5, file_timeout};
        worker =
            std::make_unique<runner::Runner>(queue_file, tuning, creds, *client, std::move(queue));
        worker->offset_save_interval = offset_interval;
        worker->save_retry_wait = save_retry;
        task = std::jthread([w = worker.get()](std::stop_token st) { w->run(st); });
    }
    void stop() {
        if (task.joinable()) {
            task.request_stop();
            task.join();
        }
    }

    Upload record(const std::string& name, std::uint64_t size, std::uint32_t seed = 1) {
        auto path = dir / name;
        if (size != std::uint64_t(-1)) testsupport::make_file(path, size, seed);
        return Upload::create("p", name, path.string(), size == std::uint64_t(-1) ? 0 : size, "v",
                              server.creation_url());
    }
    std::optional<uploads::UploadView> view(const std::string& id) const {
        for (auto& v : worker->views()) {
            if (v.upload_id == id) return v;
        }
        return std::nullopt;
    }
    bool settled(const std::string& id) const {
        auto v = view(id);
        return v && (v->state == "done" || v->state == "failed");
    }
    uploads::Queue file() const { return *uploads::Queue::load(queue_file); }
    // The server's copy of an upload.
    std::filesystem::path stored(const std::string& url) const {
        return server.store() / url.substr(url.rfind('/') + 1);
    }
    int count(const std::string& method) const {
        int n = 0;
        for (const auto& e : server.log()) n += e["method"] == method && !e.contains("event");
        return n;
    }
    // True once `n` PATCHes were answered.
    bool patched(int n) const { return count("PATCH") >= n; }
};

// The ways an editor changes a file it exports again. Each leaves `size`
// bytes of other content (seed 9) unless it says otherwise.
struct EditorChange {
    const char* name;
    std::function<void(const std::filesystem::path&, std::uint64_t size)> apply;
};

void write_whole(const std::filesystem::path& p, const std::string& bytes, int flags) {
    const int fd = ::open(p.c_str(), O_WRONLY | flags);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string other_bytes(const std::filesystem::path& p, std::uint64_t size) {
    testsupport::make_file(p.string() + ".next", size, 9);
    auto bytes = testsupport::read_file(p.string() + ".next");
    std::filesystem::remove(p.string() + ".next");
    return bytes;
}

const std::vector<EditorChange>& editor_changes() {
    static const std::vector<EditorChange> changes = {
        {"written in place",
         [](const auto& p, auto size) { write_whole(p, other_bytes(p, size), 0); }},
        {"truncated, then written again",
         [](const auto& p, auto size) { write_whole(p, other_bytes(p, size), O_TRUNC); }},
        {"copied over (cp)",
         [](const auto& p, auto size) {
             testsupport::make_file(p.string() + ".next", size, 9);
             std::filesystem::copy_file(p.string() + ".next", p,
                                        std::filesystem::copy_options::overwrite_existing);
         }},
        {"a new file renamed over it",
         [](const auto& p, auto size) {
             testsupport::make_file(p.string() + ".next", size, 9);
             std::filesystem::rename(p.string() + ".next", p);
         }},
    };
    return changes;
}

// Written long ago, as an export is: a write now moves its time.
void age(const std::filesystem::path& p) {
    std::filesystem::last_write_time(
        p, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

}  // namespace

TEST(UploadWorker, SendsQueuedUploadsOneAtATimeInQueueOrder) {
    Rig rig;
    Upload a = rig.record("a.bin", 3 * kChunk);
    Upload b = rig.record("missing.bin", std::uint64_t(-1));
    Upload c = rig.record("c.bin", kChunk + 1, 2);
    rig.start();
    rig.worker->enqueue(a);
    rig.worker->enqueue(b);
    rig.worker->enqueue(c);
    ASSERT_TRUE(testsupport::eventually([&] { return rig.settled(c.upload_id); }, 60s));

    auto views = rig.worker->views();
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0].state, "done");
    EXPECT_EQ(views[0].bytes_sent, 3 * kChunk);
    EXPECT_EQ(views[1].state, "failed");
    EXPECT_EQ(views[1].error, "file: No such file or directory");
    EXPECT_EQ(views[2].state, "done");

    // a's transfer ended before c's began.
    auto log = rig.server.log();
    std::vector<std::string> seq;
    for (const auto& e : log)
        seq.push_back(e["method"].get<std::string>() + " " + e["url"].get<std::string>());
    ASSERT_EQ(seq.size(), 1u + 3u + 1u + 2u);
    EXPECT_EQ(seq[0].rfind("POST", 0), 0u);
    EXPECT_EQ(seq[4].rfind("POST", 0), 0u);

    // The file holds every step: addresses and the final states.
    auto q = rig.file();
    ASSERT_EQ(q.uploads.size(), 3u);
    EXPECT_TRUE(q.uploads[0].tus_url);
    EXPECT_EQ(q.uploads[0].state, UploadState::done());
    EXPECT_EQ(q.uploads[1].state, UploadState::failed("file: No such file or directory"));
    EXPECT_FALSE(q.uploads[1].tus_url);
    EXPECT_EQ(
        testsupport::sha256_file(rig.server.store() / q.uploads[2].tus_url->substr(
                                                          q.uploads[2].tus_url->rfind('/') + 1)),
        testsupport::sha256_file(rig.dir / "c.bin"));
}

TEST(UploadWorker, WaitsForATokenAndStartsWhenWoken) {
    Rig rig;
    rig.creds->set(std::nullopt);
    Upload a = rig.record("a.bin", 1000);
    rig.start();
    rig.worker->enqueue(a);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig.view(a.upload_id)->state, "queued");
    EXPECT_TRUE(rig.server.log().empty());
    // As after the settings were saved with a token: well before the 30 s look.
    rig.creds->set("test-token");
    rig.worker->wake();
    ASSERT_TRUE(testsupport::eventually([&] { return rig.settled(a.upload_id); }, 60s));
    EXPECT_EQ(rig.view(a.upload_id)->state, "done");
}

TEST(UploadWorker, RetryAnswersAndRequeuesAFailedUploadInItsPlace) {
    Rig rig;
    rig.creds->set(std::nullopt);
    Upload a = rig.record("a.bin", 500);
    a.state = UploadState::failed("network: down");
    a.bytes_sent = 100;
    Upload b = rig.record("b.bin", 700, 3);
    Upload d = rig.record("d.bin", 10, 4);
    d.state = UploadState::done();
    uploads::Queue q;
    q.uploads = {a, b, d};
    rig.start(q);

    // Unknown id: an error, and the file is written all the same.
    auto r = rig.worker->retry("nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no such upload");
    ASSERT_TRUE(std::filesystem::exists(rig.queue_file));
    EXPECT_EQ(rig.file().uploads.size(), 3u);

    EXPECT_EQ(rig.worker->retry(b.upload_id).error(), "invalid transition Retry from Queued");
    EXPECT_EQ(rig.worker->retry(d.upload_id).error(), "invalid transition Retry from Done");
    ASSERT_TRUE(rig.worker->retry(a.upload_id));
    EXPECT_EQ(rig.view(a.upload_id)->state, "queued");
    EXPECT_EQ(rig.view(a.upload_id)->bytes_sent, 100u);
    EXPECT_EQ(rig.view(a.upload_id)->error, std::nullopt);

    // a stands before b in the queue, so it goes first.
    rig.creds->set("test-token");
    rig.worker->wake();
    ASSERT_TRUE(testsupport::eventually([&] { return rig.settled(b.upload_id); }, 60s));
    auto log = rig.server.log();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[1]["length"], "500");
    EXPECT_EQ(rig.view(a.upload_id)->state, "done");
    EXPECT_EQ(rig.view(b.upload_id)->state, "done");
}

TEST(UploadWorker, AnUploadQueuedDuringATransferWaitsForItsEnd) {
    // The second PATCH of a stalls for a while on the server.
    Rig rig(TusServerOptions{.stall = "PATCH:2:2000"});
    Upload a = rig.record("a.bin", 3 * kChunk);
    Upload b = rig.record("b.bin", 10, 2);
    rig.start();
    rig.worker->enqueue(a);
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            for (const auto& e : rig.server.log()) {
                if (e.contains("event")) return true;
            }
            return false;
        },
        60s));
    EXPECT_EQ(rig.view(a.upload_id)->state, "uploading");
    // A retry of the running upload is refused.
    EXPECT_EQ(rig.worker->retry(a.upload_id).error(), "invalid transition Retry from Uploading");
    rig.worker->enqueue(b);
    ASSERT_TRUE(testsupport::eventually([&] { return rig.settled(b.upload_id); }, 60s));
    std::vector<std::string> methods;
    for (const auto& e : rig.server.log()) {
        if (!e.contains("event")) methods.push_back(e["method"]);
    }
    EXPECT_EQ(methods,
              (std::vector<std::string>{"POST", "PATCH", "PATCH", "PATCH", "POST", "PATCH"}));
}

TEST(UploadWorker, AWorkerKilledMidChunkResumesAtTheServerOffset) {
    constexpr std::uint64_t chunk = 4 * 1024 * 1024;
    constexpr std::uint64_t size = 3 * chunk + 12345;
    // The second chunk stalls on the server long enough for the first
    // chunk's offset to reach the file behind the transfer, and to kill the
    // worker while the second is being sent.
    Rig rig(TusServerOptions{.stall = "PATCH:2:15000"});
    Upload a = rig.record("big.bin", size);
    uploads::Queue q;
    q.uploads = {a};
    ASSERT_TRUE(q.save(rig.queue_file));

    {
        testsupport::Child driver(
            {UPLOAD_DRIVER, rig.queue_file.string(), "test-token", std::to_string(chunk)}, true);
        ASSERT_EQ(driver.read_line(60s), "running");
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                for (const auto& e : rig.server.log()) {
                    if (e.contains("event")) return true;
                }
                return false;
            },
            60s));
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                auto q = uploads::Queue::load(rig.queue_file);
                return q && q->uploads.size() == 1 && q->uploads[0].bytes_sent == chunk;
            },
            60s));
        driver.kill(SIGKILL);
        auto status = driver.wait(60s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFSIGNALED(*status));
    }
    // The server finishes with the cut request before the restart.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            int patches = 0;
            for (const auto& e : rig.server.log())
                patches += e["method"] == "PATCH" && !e.contains("event");
            return patches == 2;
        },
        60s));

    // What the killed worker left: uploading, with its address and one chunk.
    auto left = rig.file();
    ASSERT_EQ(left.uploads.size(), 1u);
    EXPECT_EQ(left.uploads[0].state, UploadState::uploading());
    ASSERT_TRUE(left.uploads[0].tus_url);
    EXPECT_EQ(left.uploads[0].bytes_sent, chunk);
    const auto url = *left.uploads[0].tus_url;
    const auto before = rig.server.log().size();

    // A new start: interrupted uploads are queued again and resumed.
    for (auto& u : left.uploads) (void)u.apply(uploads::Event::interrupted());
    rig.start(left);
    ASSERT_TRUE(testsupport::eventually([&] { return rig.settled(a.upload_id); }, 30s));
    EXPECT_EQ(rig.view(a.upload_id)->state, "done");
    EXPECT_EQ(testsupport::sha256_file(rig.server.store() / url.substr(url.rfind('/') + 1)),
              testsupport::sha256_file(rig.dir / "big.bin"));

    auto log = rig.server.log();
    ASSERT_GT(log.size(), before + 1);
    EXPECT_EQ(log[before]["method"], "HEAD");
    const auto resumed_at = std::stoull(log[before + 1]["offset"].get<std::string>());
    EXPECT_GE(resumed_at, chunk);
    std::uint64_t sent = 0;
    int posts = 0;
    for (std::size_t i = before; i < log.size(); ++i) {
        if (log[i]["method"] == "PATCH") sent += std::stoull(log[i]["length"].get<std::string>());
        posts += log[i]["method"] == "POST";
    }
    EXPECT_EQ(posts, 0);
    EXPECT_EQ(sent, size - resumed_at);
}

// A file an editor changes between two PATCHes is never done as a mix: the
// upload fails with a clear text and a Retry sends the new file whole to a
// new upload. A new file renamed over the old one leaves the open one whole,
// so that one is sent, as the user had it.
TEST(UploadWorker, AFileChangedWhileItIsSentIsNeverDoneAsAMix) {
    constexpr std::uint64_t size = 6 * kChunk + 7;
    for (const auto& change : editor_changes()) {
        SCOPED_TRACE(change.name);
        // Every PATCH waits on the server, so the change lands between two.
        Rig rig(TusServerOptions{.stall = "PATCH:1-1000:150"});
        Upload a = rig.record("cut.mov", size);
        age(rig.dir / "cut.mov");
        const auto before = testsupport::sha256_file(rig.dir / "cut.mov");
        rig.start();
        rig.worker->enqueue(a);
        ASSERT_TRUE(testsupport::eventually([&] { return rig.patched(1); }, 60s));
        change.apply(rig.dir / "cut.mov", size);
        const auto after = testsupport::sha256_file(rig.dir / "cut.mov");
        ASSERT_TRUE(testsupport::eventually([&] { return rig.settled(a.upload_id); }, 60s));
        auto first = rig.file().uploads.at(0);
        ASSERT_TRUE(first.tus_url);
        const auto first_url = *first.tus_url;

        if (std::string(change.name) == "a new file renamed over it") {
            EXPECT_EQ(rig.view(a.upload_id)->state, "done");
            EXPECT_EQ(testsupport::sha256_file(rig.stored(first_url)), before);
            continue;
        }
        EXPECT_EQ(rig.view(a.upload_id)->state, "failed");
        // Every change here moves the time; one made in two steps may be
        // seen half-way, while the file is shorter.
        const auto error = rig.view(a.upload_id)->error.value_or("");
        EXPECT_TRUE(error == "file: the file's modification time changed while it was being sent" ||
                    error == "file: the file's size changed while it was being sent")
            << error;
        EXPECT_LT(std::filesystem::file_size(rig.stored(first_url)), size)
            << "the server's copy was never completed";

        // Retry: the server's bytes are of the old file, so a new upload
        // takes the new one whole.
        ASSERT_TRUE(rig.worker->retry(a.upload_id));
        ASSERT_TRUE(testsupport::eventually([&] { return rig.settled(a.upload_id); }, 60s));
        EXPECT_EQ(rig.view(a.upload_id)->state, "done");
        const auto second = rig.file().uploads.at(0);
        ASSERT_TRUE(second.tus_url);
        EXPECT_NE(*second.tus_url, first_url);
        EXPECT_EQ(testsupport::sha256_file(rig.stored(*second.tus_url)), after);
        EXPECT_EQ(rig.count("POST"), 2);
    }
}

// A program stopped mid-upload, and the file changed before the next start:
// the server's partial copy is of the old file, so the upload is created
// anew and the new file sent whole, with the figures of the new file. The
// same file untouched is resumed.
TEST(UploadWorker, AFileChangedWhileTheProgramWasDownIsSentAnew) {
    constexpr std::uint64_t size = 6 * kChunk + 7;
    std::vector<EditorChange> changes = editor_changes();
    changes.push_back({"cut shorter and written again", [](const auto& p, auto) {
                           write_whole(p, other_bytes(p, 2 * kChunk + 1), O_TRUNC);
                       }});
    changes.push_back({"left alone", [](const auto&, auto) {}});
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        const bool same = std::string(change.name) == "left alone";
        // The second PATCH waits long enough for the stop to cut it off.
        Rig rig(TusServerOptions{.stall = "PATCH:2:3000"});
        Upload a = rig.record("cut.mov", size);
        age(rig.dir / "cut.mov");
        rig.start();
        rig.worker->enqueue(a);
        ASSERT_TRUE(testsupport::eventually([&] { return rig.patched(1); }, 60s));
        rig.stop();
        change.apply(rig.dir / "cut.mov", size);
        const auto now = testsupport::sha256_file(rig.dir / "cut.mov");
        const auto now_size = std::filesystem::file_size(rig.dir / "cut.mov");

        auto left = rig.file();
        ASSERT_TRUE(left.uploads.at(0).tus_url);
        const auto first_url = *left.uploads[0].tus_url;
        for (auto& u : left.uploads) (void)u.apply(uploads::Event::interrupted());
        rig.start(left);
        ASSERT_TRUE(testsupport::eventually([&] { return rig.settled(a.upload_id); }, 60s));
        auto v = *rig.view(a.upload_id);
        EXPECT_EQ(v.state, "done") << v.error.value_or("");
        EXPECT_EQ(v.bytes_total, now_size);
        EXPECT_EQ(v.bytes_sent, now_size);
        const auto done = rig.file().uploads.at(0);
        ASSERT_TRUE(done.tus_url);
        EXPECT_EQ(testsupport::sha256_file(rig.stored(*done.tus_url)), now);
        EXPECT_EQ(*done.tus_url == first_url, same);
        EXPECT_EQ(rig.count("POST"), same ? 1 : 2);
    }
}

// The figures follow the file as it is sent, not as it was when queued.
TEST(UploadWorker, TheFiguresFollowTheFileSent) {
    Rig rig;
    Upload a = rig.record("grown.mov", 4 * kChunk + 3);
    a.bytes_total = 1000;  // its size when it was queued
    rig.start();
    rig.worker->enqueue(a);
    ASSERT_TRUE(testsupport::eventually([&] { return rig.settled(a.upload_id); }, 60s));
    auto v = *rig.view(a.upload_id);
    EXPECT_EQ(v.state, "done");
    EXPECT_EQ(v.bytes_total, 4 * kChunk + 3);
    EXPECT_EQ(v.bytes_sent, 4 * kChunk + 3);
    EXPECT_EQ(rig.file().uploads.at(0).bytes_total, 4 * kChunk + 3);
}

// A share that stops answering in the middle of a file (a read that never
// returns): the read that does not end within the time limit fails that
// upload with a clear text, and the queue moves on to the next one.
TEST(UploadWorker, AFileThatStopsAnsweringFailsItsUploadAndTheQueueMovesOn) {
    // Small chunks are read into the worker's own buffers; chunks larger
    // than libcurl's 2 MiB upload buffer straight into that buffer.
    for (const std::uint64_t chunk : {kChunk, std::uint64_t(4) << 20}) {
        SCOPED_TRACE(chunk);
        const std::uint64_t answered = chunk + chunk / 2;
        std::string why;
        auto dead =
            testsupport::DeadMount::start_with_file(DEAD_MOUNT_SERVER, 3 * chunk, answered, &why);
        if (!dead) GTEST_SKIP() << "no mount that stops answering here: " << why;
        Rig rig;
        rig.file_timeout = 1s;
        rig.chunk = chunk;
        Upload hung = Upload::create("p", "hung", (dead->path() / "file").string(), 3 * chunk, "v",
                                     rig.server.creation_url());
        Upload next = rig.record("next.bin", 2 * chunk + 1);
        rig.start();
        rig.worker->enqueue(hung);
        rig.worker->enqueue(next);
        ASSERT_TRUE(testsupport::eventually([&] { return rig.settled(next.upload_id); }, 60s));
        EXPECT_GE(dead->hung_reads(), 1u);
        auto v = *rig.view(hung.upload_id);
        EXPECT_EQ(v.state, "failed");
        EXPECT_EQ(v.error, "file: the file stopped answering");
        EXPECT_EQ(v.bytes_sent, chunk);
        EXPECT_EQ(rig.view(next.upload_id)->state, "done");
        const auto q = rig.file();
        EXPECT_EQ(testsupport::sha256_file(rig.stored(*q.uploads.at(1).tus_url)),
                  testsupport::sha256_file(rig.dir / "next.bin"));
    }
}

// Quit while a read hangs for good: the worker stops at once, and the
// program's sockets are closed when it ends; the hung read keeps none open.
TEST(UploadWorker, QuitEndsTheProgramWhileAReadHangs) {
    std::string why;
    auto dead =
        testsupport::DeadMount::start_with_file(DEAD_MOUNT_SERVER, 4 * kChunk, kChunk + 100, &why);
    if (!dead) GTEST_SKIP() << "no mount that stops answering here: " << why;
    Rig rig;
    uploads::Queue q;
    q.uploads = {Upload::create("p", "hung", (dead->path() / "file").string(), 4 * kChunk, "v",
                                rig.server.creation_url())};
    ASSERT_TRUE(q.save(rig.queue_file));
    // The whole time limit of a request: the read is still hanging at the quit.
    testsupport::Child driver(
        {UPLOAD_DRIVER, rig.queue_file.string(), "test-token", std::to_string(kChunk), "300000"},
        true);
    ASSERT_EQ(driver.read_line(60s), "running");
    auto port_line = driver.read_line(60s);
    ASSERT_TRUE(port_line && port_line->rfind("port ", 0) == 0);
    const int port = std::stoi(port_line->substr(5));
    ASSERT_TRUE(testsupport::eventually([&] { return dead->hung_reads() >= 1; }, 60s));

    auto refused = [port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool r =
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
        ::close(fd);
        return r;
    };
    ASSERT_FALSE(refused());
    driver.kill(SIGTERM);
    EXPECT_EQ(driver.read_line(60s), "stopped") << "the worker waited for the read";
    // The port is free again although the read still hangs in the kernel.
    EXPECT_TRUE(testsupport::eventually(refused, 60s)) << "the hung read keeps the port";
    // Once the share is gone, the process ends as well.
    dead.reset();
    auto status = driver.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// A queue file that cannot be written: the data folder's place is taken by a
// file (as a full disk refuses every write), until `free` gives it back.
struct BlockedFolder {
    std::filesystem::path folder;
    explicit BlockedFolder(std::filesystem::path f) : folder(std::move(f)) {
        std::filesystem::remove_all(folder);
        testsupport::write_file(folder, "in the way");
    }
    void free() {
        std::filesystem::remove(folder);
        std::filesystem::create_directories(folder);
    }
};

TEST(UploadWorker, ANewUploadThatCannotBeWrittenIsRefusedAndNotKept) {
    Rig rig;
    rig.creds->set(std::nullopt);
    rig.start();
    ASSERT_TRUE(rig.worker->enqueue(rig.record("kept.bin", 10)));
    EXPECT_EQ(rig.worker->save_problem(), std::nullopt);

    BlockedFolder blocked(rig.queue_file.parent_path());
    testing::internal::CaptureStderr();
    std::vector<Upload> two = {rig.record("a.bin", 10), rig.record("b.bin", 20)};
    auto refused = rig.worker->enqueue_all(two);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    // None of them is in the queue (the worker would send what no file
    // holds), and the reason is there for the status and the menu.
    EXPECT_EQ(rig.worker->views().size(), 1u);
    EXPECT_EQ(rig.worker->save_problem(), refused.error());
    // Asking again tries again, and still refuses.
    EXPECT_EQ(rig.worker->ready_to_add().error(), refused.error());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "queue save failed: " + refused.error() + "\n") << "one line per spell";

    blocked.free();
    EXPECT_TRUE(rig.worker->ready_to_add());
    EXPECT_EQ(rig.worker->save_problem(), std::nullopt);
    auto ids = rig.worker->enqueue_all(two);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{two[0].upload_id, two[1].upload_id}));
    EXPECT_EQ(rig.file().uploads.size(), 3u);
}

// A disk with room for the queue but not for one more record: the refused
// upload's failure is not ended by a write of the queue alone (the offset
// saver's retry, or the write at a change), only by one as large as the
// refused write. Before, the retry cleared it and the next send made a
// version on the hub before its write was refused again.
TEST(UploadWorker, OnANearlyFullDiskNewUploadsStayRefusedUntilTheirRoomIsThere) {
    testsupport::TempDir dir;
    auto report = testsupport::in_mount_namespace([&]() -> Result<std::string> {
        constexpr std::size_t kPage = 4096;
        const auto data = dir / "data";
        std::filesystem::create_directories(data);
        if (auto m = testsupport::mount_tmpfs(data, "256k"); !m) return fail(m.error());
        const auto queue_file = data / "uploads.json";
        // One failed upload whose file ends just short of a page: one more
        // record needs a page more.
        Upload kept = Upload::create("p", "", "/nowhere/kept.bin", 10, "v", "http://127.0.0.1:9/f");
        kept.state = UploadState::failed("network: down");
        uploads::Queue q;
        q.uploads = {kept};
        q.uploads[0].title = std::string(kPage - 64 - q.serialize().size(), 't');
        const Upload extra =
            Upload::create("p", "extra", "/nowhere/extra.bin", 10, "v", "http://127.0.0.1:9/f");
        uploads::Queue more = q;
        more.uploads.push_back(extra);
        if (q.serialize().size() >= kPage || more.serialize().size() <= kPage)
            return fail("the queue's sizes do not straddle a page");
        if (auto saved = q.save(queue_file); !saved) return fail(saved.error());
        // Fill the disk, then give back one page: the room of the queue's
        // next copy, not of one with the extra record.
        const int fd = ::open((data / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd < 0) return fail("no filler");
        const std::string block(kPage, 'f');
        std::uint64_t filled = 0;
        for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) filled += n;
        const std::uint64_t pages = (filled + kPage - 1) / kPage;
        if (pages < 2 || ::ftruncate(fd, off_t((pages - 1) * kPage)) != 0)
            return fail("no page to give back");

        auto client = http::Client::create();
        runner::Runner worker(queue_file, tus::Tuning{}, std::make_shared<Creds>(), *client, q);
        auto said = [](const Result<>& r) { return r ? std::string("ok") : r.error(); };
        std::string out;
        auto refused = worker.enqueue(extra);
        out += "enqueue: " + (refused ? std::string("ok") : refused.error()) + "\n";
        // The offset saver's retry writes the queue alone: it fits.
        out += "retry of the write: " + said(worker.flush()) + "\n";
        out += "ready: " + said(worker.ready_to_add()) + "\n";
        out += "status: " + worker.save_problem().value_or("none") + "\n";
        // A change to an upload already queued is still written.
        out += "retry: " + said(worker.retry(kept.upload_id)) + "\n";
        auto file = uploads::Queue::load(queue_file);
        out +=
            "file: " + (file ? std::string(file->uploads.at(0).state.name()) : file.error()) + "\n";
        // Room again: taken, and the file reads as before.
        if (::ftruncate(fd, 0) != 0) return fail("the filler stays");
        ::close(fd);
        out += "ready: " + said(worker.ready_to_add()) + "\n";
        out += "status: " + worker.save_problem().value_or("none") + "\n";
        // That write was as large as the refused one, with white space
        // after the queue: the file reads as it was.
        file = uploads::Queue::load(queue_file);
        out += "file: " + (file ? std::to_string(file->uploads.size()) : file.error()) + "\n";
        auto taken = worker.enqueue(extra);
        out += "enqueue: " + (taken ? std::string("ok") : taken.error()) + "\n";
        file = uploads::Queue::load(queue_file);
        out += "file: " + (file ? std::to_string(file->uploads.size()) : file.error()) + "\n";
        return out;
    });
    if (!report) GTEST_SKIP() << report.error();
    EXPECT_EQ(report->out,
              "enqueue: No space left on device\n"
              "retry of the write: ok\n"
              "ready: No space left on device\n"
              "status: No space left on device\n"
              "retry: ok\n"
              "file: queued\n"
              "ready: ok\n"
              "status: none\n"
              "file: 1\n"
              "enqueue: ok\n"
              "file: 2\n");
    EXPECT_EQ(report->err, "queue save failed: No space left on device\n");
}

// A queue file that could be neither read nor set aside is never written
// over: the status and the menu say so from the start, not only once an
// upload is refused.
TEST(UploadWorker, AQueueFileKeptAsItIsIsSaidFromTheStart) {
    testsupport::TempDir dir;
    auto report = testsupport::in_mount_namespace([&]() -> Result<std::string> {
        const auto path = dir / "uploads.json";
        std::filesystem::create_directories(path / "records");
        if (auto r = testsupport::bind_read_only(dir.path()); !r) return fail(r.error());
        auto loaded = uploads::Queue::load(path);
        if (loaded) return fail("it was loaded");
        auto client = http::Client::create();
        runner::Runner worker(path, tus::Tuning{}, std::make_shared<Creds>(), *client, {});
        return worker.save_problem().value_or("none") + " | " +
               (worker.ready_to_add() ? "ready" : "refused");
    });
    if (!report) GTEST_SKIP() << report.error();
    EXPECT_EQ(report->out, (dir / "uploads.json").string() +
                               " could not be read or moved aside at start; it is kept as it is "
                               "until the next start | refused");
}

// A data folder on a share that stopped answering: a write of the queue
// hangs there for as long as the share does. Callers are answered within
// the write's time limit, the first with the reason, the later ones at once.
TEST(UploadWorker, AQueueWriteThatHangsIsGivenUpOnInTime) {
    std::string why;
    auto dead = testsupport::DeadMount::start(DEAD_MOUNT_SERVER, &why);
    if (!dead) GTEST_SKIP() << "no mount that never answers here: " << why;
    testsupport::TempDir dir;
    auto client = http::Client::create();
    runner::Runner worker(dead->path() / "uploads.json", tus::Tuning{}, std::make_shared<Creds>(),
                          *client, {});
    worker.save_limit = 1s;
    const std::string stopped(runner::Runner::kFolderStopped);
    testing::internal::CaptureStderr();
    auto first = worker.enqueue(Upload::create("p", "a", "/nowhere/a", 1, "v", "http://x/f"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), stopped);
    EXPECT_EQ(worker.save_problem(), stopped);
    EXPECT_EQ(worker.ready_to_add().error(), stopped);
    auto second = worker.enqueue(Upload::create("p", "b", "/nowhere/b", 1, "v", "http://x/f"));
    EXPECT_EQ(second.error(), stopped);
    EXPECT_EQ(worker.retry("nope").error(), "no such upload");
    EXPECT_FALSE(worker.flush());
    EXPECT_TRUE(worker.views().empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "queue save failed: the data folder stopped answering\n");
}

// A data folder whose syncs are slow (the slow_sync shim, preloaded into a
// worker's process that adds one upload, as a send does, then is killed).
// A send whose write of the queue outlasts its time is refused, and that
// write is called off before it replaces the file: when the sync answers
// after the refusal and the process is killed then, the next start finds no
// trace of the send and sends nothing. A send whose write ends in time is
// answered after the sync, the rename and the folder's sync, and is sent
// after the kill. Before, the refused write went on to its rename, and the
// next start sent the refused upload.
TEST(UploadWorker, ASendRefusedOnASlowFolderIsNeverSentAfterAKill) {
    struct Case {
        const char* what;
        bool held;                       // syncs answer only once the send was answered
        const char* sync_ms;             // what each sync takes besides
        const char* limit_ms;            // the writes' time limit
        std::vector<std::string> steps;  // in the folder, then the answer
        int posts;                       // after the restart, with one more send
    };
    const std::string refused = "refused " + std::string(runner::Runner::kFolderStopped);
    const std::vector<Case> cases = {
        {"a sync that answers after the refusal",
         true,
         "0",
         "300",
         {refused, "sync uploads.json.tmp", "unlink uploads.json.tmp"},
         1},
        {"a slow sync within the limit",
         false,
         "200",
         "20000",
         {"sync uploads.json.tmp", "rename uploads.json.tmp uploads.json", "sync .", "added"},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        const auto data = rig.queue_file.parent_path();
        std::filesystem::create_directories(data);
        const auto hold = rig.dir / "hold";
        const auto log = rig.dir / "steps";
        if (c.held) testsupport::write_file(hold, "");
        const auto sent = rig.record("sent.bin", 10);
        {
            testsupport::Child driver(
                {"/usr/bin/env", std::string("LD_PRELOAD=") + SLOW_SYNC,
                 "SLOW_SYNC_DIR=" + data.string(), std::string("SLOW_SYNC_MS=") + c.sync_ms,
                 "SLOW_SYNC_HOLD=" + hold.string(), "SLOW_SYNC_LOG=" + log.string(), UPLOAD_DRIVER,
                 rig.queue_file.string(), "--add", sent.path, rig.server.creation_url(),
                 c.limit_ms},
                true);
            auto answer = driver.read_line(60s);
            ASSERT_TRUE(answer);
            std::filesystem::remove(hold);
            // The killed process's write has ended, one way or the other.
            ASSERT_TRUE(testsupport::eventually(
                [&] {
                    auto text = testsupport::read_file(log);
                    return text.find("\nrename ") != std::string::npos ||
                           text.find("\nunlink ") != std::string::npos ||
                           text.find("\nadded ") != std::string::npos;
                },
                60s))
                << testsupport::read_file(log);
            driver.kill(SIGKILL);
            ASSERT_TRUE(driver.wait(60s));
        }
        // The steps without their figures and the upload's id.
        std::vector<std::string> steps;
        std::istringstream lines(testsupport::read_file(log));
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("sync ")) line = line.substr(0, line.rfind(' '));
            if (line.starts_with("added ")) line = "added";
            steps.push_back(line);
        }
        EXPECT_EQ(steps, c.steps);

        // The next start: what the file holds is sent, and then one more.
        auto left = rig.file();
        for (auto& u : left.uploads) (void)u.apply(uploads::Event::interrupted());
        EXPECT_EQ(left.uploads.size(), std::size_t(c.posts - 1));
        rig.start(left);
        auto after = rig.worker->enqueue(rig.record("after.bin", 20));
        ASSERT_TRUE(after);
        ASSERT_TRUE(testsupport::eventually([&] { return rig.settled(*after); }, 60s));
        EXPECT_EQ(rig.count("POST"), c.posts);
        for (const auto& v : rig.worker->views()) EXPECT_EQ(v.state, "done") << v.title;
    }
}

TEST(UploadWorker, AFailedSaveIsTriedAgainUntilItSucceeds) {
    // Changes made while the file cannot be written (a retry here) stay in
    // memory, and reach the file once it can be written, with no further
    // change to carry them.
    Rig rig;
    rig.creds->set(std::nullopt);
    Upload a = rig.record("a.bin", 10);
    a.state = UploadState::failed("network: down");
    uploads::Queue q;
    q.uploads = {a};
    ASSERT_TRUE(q.save(rig.queue_file));
    rig.save_retry = 50ms;
    rig.start(q);

    BlockedFolder blocked(rig.queue_file.parent_path());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(rig.worker->retry(a.upload_id));
    ASSERT_TRUE(rig.worker->save_problem());
    std::this_thread::sleep_for(300ms);  // several failed attempts
    blocked.free();
    ASSERT_TRUE(testsupport::eventually([&] { return !rig.worker->save_problem(); }, 30s));
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.file().uploads.at(0).state, UploadState::queued());
}

TEST(UploadWorker, FlushWritesTheFileWheneverItIsBehind) {
    // The write at the end of the program: what failed before is written,
    // however long the next attempt would have waited.
    Rig rig;
    rig.creds->set(std::nullopt);
    Upload a = rig.record("a.bin", 10);
    a.state = UploadState::failed("network: down");
    uploads::Queue q;
    q.uploads = {a};
    ASSERT_TRUE(q.save(rig.queue_file));
    rig.save_retry = std::chrono::hours(1);
    rig.start(q);

    BlockedFolder blocked(rig.queue_file.parent_path());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(rig.worker->retry(a.upload_id));
    EXPECT_FALSE(rig.worker->flush()) << "still blocked";
    (void)testing::internal::GetCapturedStderr();
    blocked.free();
    ASSERT_TRUE(rig.worker->flush());
    EXPECT_EQ(rig.file().uploads.at(0).state, UploadState::queued());
    // Nothing behind: nothing written.
    std::filesystem::remove(rig.queue_file);
    ASSERT_TRUE(rig.worker->flush());
    EXPECT_FALSE(std::filesystem::exists(rig.queue_file));
}

TEST(UploadWorker, RecordsSharingAnIdAreEachSentOnce) {
    // A hand-edited queue file may repeat an id: each record is still
    // worked on, and moved on, by itself.
    Rig rig;
    rig.creds->set(std::nullopt);
    Upload a = rig.record("a.bin", 300);
    Upload twin = rig.record("twin.bin", 200, 2);
    twin.upload_id = a.upload_id;
    Upload gone = rig.record("gone.bin", std::uint64_t(-1));
    gone.upload_id = a.upload_id;
    uploads::Queue q;
    q.uploads = {a, twin, gone};
    rig.start(q);
    rig.creds->set("test-token");
    rig.worker->wake();
    auto states = [&] {
        std::vector<std::string> out;
        for (const auto& v : rig.worker->views()) out.push_back(v.state);
        return out;
    };
    auto posts = [&] {
        int n = 0;
        for (const auto& e : rig.server.log()) n += e["method"] == "POST";
        return n;
    };
    ASSERT_TRUE(testsupport::eventually([&] { return states()[2] == "failed"; }, 60s));
    EXPECT_EQ(states(), (std::vector<std::string>{"done", "done", "failed"}));
    EXPECT_EQ(posts(), 2);
    auto lengths =
        std::vector<std::string>{rig.server.log()[1]["length"], rig.server.log()[3]["length"]};
    EXPECT_EQ(lengths, (std::vector<std::string>{"300", "200"}));

    // A retry of the shared id goes to the one record that can take it.
    ASSERT_TRUE(rig.worker->retry(a.upload_id));
    ASSERT_TRUE(testsupport::eventually(
        [&] { return rig.file().uploads[2].state.kind == UploadState::Kind::Failed; }, 60s));
    EXPECT_EQ(states(), (std::vector<std::string>{"done", "done", "failed"}));
    EXPECT_EQ(posts(), 2);
}

TEST(UploadWorker, OffsetsAreWrittenBehindTheTransferAndOnTheWayOut) {
    // With a long interval between offset writes, the file keeps the first
    // offset while the transfer moves on in memory; a change of state is
    // written at once, and a stop writes the latest offset.
    Rig rig(TusServerOptions{.stall = "PATCH:3:15000"});
    rig.creds->set(std::nullopt);
    rig.offset_interval = std::chrono::hours(1);
    rig.start();
    Upload a = rig.record("a.bin", 5 * kChunk);
    rig.worker->enqueue(a);
    EXPECT_EQ(rig.file().uploads.at(0).state, UploadState::queued());
    rig.creds->set("test-token");
    rig.worker->wake();
    ASSERT_TRUE(testsupport::eventually(
        [&] { return rig.view(a.upload_id)->bytes_sent == 2 * kChunk; }, 60s));
    auto during = rig.file().uploads.at(0);
    EXPECT_EQ(during.state, UploadState::uploading());
    EXPECT_TRUE(during.tus_url);
    EXPECT_EQ(during.bytes_sent, 0u);
    rig.stop();
    auto after = rig.file().uploads.at(0);
    EXPECT_EQ(after.state, UploadState::uploading());
    EXPECT_EQ(after.bytes_sent, 2 * kChunk);
}

TEST(UploadWorker, TheListTextFollowsEveryChangeOfItsRecords) {
    // The reference is the rows dumped as one array, as the list was built
    // before its rows' texts were kept. Compared only while the worker
    // stands still, since the two are read at different moments.
    auto dumped = [](const runner::Runner& w) {
        auto rows = jsonio::ordered_json::array();
        for (const auto& v : w.views()) rows.push_back(v.to_ordered_json());
        return jsonio::dump(rows);
    };
    // The second chunk stalls on the server: the worker then waits with
    // one accepted offset, moved in memory only.
    Rig rig(TusServerOptions{.stall = "PATCH:2:15000"});
    uploads::Queue queue;
    // Texts the dump must escape or repair, kept from a hand-edited file.
    Upload odd = rig.record("odd.bin", std::uint64_t(-1));
    odd.title = "quote \" backslash \\ tab \t bell \x07 bad \xff utf-8 \xc3\xa9";
    ASSERT_TRUE(odd.apply(uploads::Event::start()));
    ASSERT_TRUE(odd.apply(uploads::Event::fail("gone \"away\"")));
    queue.uploads.push_back(odd);
    rig.start(std::move(queue));
    EXPECT_EQ(rig.worker->views_json(), dumped(*rig.worker));

    Upload a = rig.record("a.bin", 3 * kChunk);
    rig.worker->enqueue(a);
    ASSERT_TRUE(
        testsupport::eventually([&] { return rig.view(a.upload_id)->bytes_sent == kChunk; }, 60s));
    EXPECT_EQ(rig.worker->views_json(), dumped(*rig.worker));
    EXPECT_NE(rig.worker->views_json().find(R"("bytes_sent":65536,"state":"uploading")"),
              std::string::npos);

    rig.stop();
    Upload b = rig.record("b.bin", 10);
    rig.worker->enqueue(b);
    ASSERT_TRUE(rig.worker->retry(odd.upload_id));
    EXPECT_EQ(rig.worker->views_json(), dumped(*rig.worker));
    EXPECT_EQ(rig.worker->views().size(), 3u);
}
