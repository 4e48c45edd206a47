// The tus client against the real tus server (@tus/server + @tus/file-store).
#include <gtest/gtest.h>

#include "support/paths.h"
#include "support/tus_server.h"
#include "tus.h"

using testsupport::TusServer;
using testsupport::TusServerOptions;

namespace {

// Runs whole uploads through the client and then compares both ends: the updates the client
// reported, and the files and request log the server kept. Each test builds a Peer, makes a job
// over a generated file, runs it, and finds the stored copy through the last reported address.
// Contents are compared by SHA-256. The updates cover only the latest run, while the server's log
// grows over the Peer's whole life, so request counts add up across runs. The small chunk size
// lets short files cross chunk boundaries.
constexpr std::uint64_t kChunk = 64 * 1024;

// dir is declared before server because the server's constructor takes its path. The tuning keeps
// retries quick, with a 20 ms base wait, and allows five tries.
struct Peer {
    testsupport::TempDir dir;
    TusServer server;
    std::shared_ptr<http::Client> client = *http::Client::create();
    tus::Tuning tuning{std::chrono::milliseconds(20), kChunk, 5};
    std::vector<tus::Update> updates;

    explicit Peer(TusServerOptions options = {}) : server(dir.path(), std::move(options)) {}

    // Every call writes the same f.bin, so a job made earlier then points at the new contents.
    tus::Job job(std::uint64_t size, std::optional<std::string> tus_url = std::nullopt,
                 std::uint32_t seed = 1) {
        testsupport::make_file(dir / "f.bin", size, seed);
        // A stored address comes with the file it was created for: this one.
        tus::Job j{server.creation_url(), "version-7", dir / "f.bin", std::nullopt, tus_url, {}};
        // Must come after make_file, so that the identity describes the file just written.
        if (tus_url) j.source = tus::identify(j.path);
        return j;
    }
    // Clearing first keeps location() and the checks on updates from seeing an earlier run.
    tus::TusResult<> run(const tus::Job& j, const std::string& token = "test-token") {
        updates.clear();
        return tus::upload(*client, tuning, token, j,
                           [this](const tus::Update& u) { updates.push_back(u); });
    }
    // The address the transfer last reported.
    std::string location() const {
        // Searches from the back, so the newest address wins; the result is empty if the run
        // reported none.
        for (auto it = updates.rbegin(); it != updates.rend(); ++it) {
            if (it->kind == tus::Update::Kind::Location) return it->location;
        }
        return {};
    }
    std::filesystem::path stored(const std::string& url) const {
        // The last segment of the upload's address is its file name in the store.
        return server.store() / url.substr(url.rfind('/') + 1);
    }
    int count(const std::string& method) const {
        int n = 0;
        // Log entries with an "event" key are not counted as requests.
        for (const auto& e : server.log()) n += e["method"] == method && !e.contains("event");
        return n;
    }
};

}  // namespace

TEST(TusPeer, FilesOfEverySizeArriveByteIdentical) {
    Peer peer;
    // The sizes sit around the chunk boundary: empty, one byte, one below, exact, one above, and
    // three chunks with a 5-byte tail. The size doubles as the seed.
    for (std::uint64_t size :
         {std::uint64_t(0), std::uint64_t(1), kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5}) {
        auto job = peer.job(size, std::nullopt, static_cast<std::uint32_t>(size));
        auto r = peer.run(job);
        ASSERT_TRUE(r) << size << ": " << r.error().text();
        const auto url = peer.location();
        ASSERT_FALSE(url.empty());
        EXPECT_EQ(url.rfind(peer.server.creation_url() + "/", 0), 0u) << url;
        EXPECT_EQ(testsupport::sha256_file(peer.stored(url)), testsupport::sha256_file(job.path))
            << size;
        // Holds for the empty file too, whose last update is progress at 0.
        EXPECT_EQ(peer.updates.back(), tus::Update::progress(size));
    }
    // Every chunk carried the token the server checks; the metadata went too.
    for (const auto& e : peer.server.log()) EXPECT_NE(e["status"], 401);
    // The server keeps the metadata in a .json file next to the upload; only the last upload's is
    // checked.
    const auto meta = testsupport::read_file(peer.stored(peer.location()).string() + ".json");
    EXPECT_NE(meta.find("\"version_id\":\"version-7\""), std::string::npos) << meta;
}

TEST(TusPeer, A100MiBFileIn8MiBChunksArrivesByteIdentical) {
    Peer peer;
    // The default tuning brings the 8 MiB chunks; only the retry wait is shortened.
    peer.tuning = tus::Tuning{};
    peer.tuning.retry_base = std::chrono::milliseconds(20);
    const std::uint64_t size = 100 * 1024 * 1024 + 3;
    auto job = peer.job(size);
    auto r = peer.run(job);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(testsupport::sha256_file(peer.stored(peer.location())),
              testsupport::sha256_file(job.path));
    // Twelve full chunks make 96 MiB, and the thirteenth PATCH carries the remaining 4 MiB and 3
    // bytes.
    EXPECT_EQ(peer.count("PATCH"), 13);
    std::vector<std::uint64_t> offsets;
    for (const auto& u : peer.updates) {
        if (u.kind == tus::Update::Kind::Progress) offsets.push_back(u.offset);
    }
    // One progress update comes before the first chunk and one after each of the 13, so index 1 is
    // the offset after the first chunk.
    ASSERT_EQ(offsets.size(), 14u);
    EXPECT_EQ(offsets[1], 8u * 1024 * 1024);
    EXPECT_EQ(offsets.back(), size);
}

TEST(TusPeer, UploadsTheServerNoLongerKnowsOrOfAnotherSizeAreCreatedAnew) {
    Peer peer;
    // Forgotten by the server.
    auto job = peer.job(kChunk + 10);
    ASSERT_TRUE(peer.run(job));
    const auto first = peer.location();
    peer.server.forget(first);
    job.tus_url = first;
    // The stored identity matches the unchanged file, so the server's lost record is the only
    // reason to start over.
    job.source = tus::identify(job.path);
    ASSERT_TRUE(peer.run(job));
    EXPECT_NE(peer.location(), first);
    // Progress at 0 shows that the new upload starts from the first byte.
    EXPECT_EQ(peer.updates.at(1), tus::Update::progress(0));
    EXPECT_EQ(testsupport::sha256_file(peer.stored(peer.location())),
              testsupport::sha256_file(job.path));

    // The local file changed size since the upload was created.
    auto half = tus::create(*peer.client, peer.server.creation_url(), "test-token", 100,
                            tus::encode_metadata({{"version_id", "v"}}));
    ASSERT_TRUE(half);
    // The server holds an upload declared as 100 bytes while the file has 300. job() identifies
    // the file as it is now, so only the declared size disagrees.
    auto grown = peer.job(300, *half, 9);
    ASSERT_TRUE(peer.run(grown));
    EXPECT_NE(peer.location(), *half);
    EXPECT_EQ(testsupport::sha256_file(peer.stored(peer.location())),
              testsupport::sha256_file(grown.path));
    EXPECT_EQ(peer.count("POST"), 4);  // two uploads, the direct creation, the new one
}

TEST(TusPeer, ResumesAKnownUploadAtTheServerOffset) {
    Peer peer;
    auto job = peer.job(3 * kChunk);
    // Half the first chunk reached the server earlier.
    auto url = tus::create(*peer.client, peer.server.creation_url(), "test-token", 3 * kChunk,
                           tus::encode_metadata({{"version_id", "v"}}));
    ASSERT_TRUE(url);
    const auto bytes = testsupport::read_file(job.path);
    auto p =
        tus::patch(*peer.client, *url, "test-token", 0, std::string_view(bytes).substr(0, 1000));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->offset, 1000u);
    job.tus_url = *url;
    job.source = tus::identify(job.path);
    ASSERT_TRUE(peer.run(job));
    // The first update is already progress at 1000, so the client asked the server for its offset
    // instead of starting at 0.
    EXPECT_EQ(peer.updates.front(), tus::Update::progress(1000));
    EXPECT_EQ(testsupport::sha256_file(peer.stored(*url)), testsupport::sha256_file(job.path));
    auto log = peer.server.log();
    // Entries 0 and 1 are the direct creation and patch above. The run adds a HEAD to learn the
    // offset, then a PATCH that starts there.
    EXPECT_EQ(log.at(2)["method"], "HEAD");
    EXPECT_EQ(log.at(3)["offset"], "1000");
}

TEST(TusPeer, RetriesServerErrorsWithGrowingWaits) {
    // Each entry names a method, which of its requests fail, and the status. Failed requests count
    // too, so PATCH 2, 3 and 4 are three tries at the second chunk and the fifth gets through.
    Peer peer(TusServerOptions{.fail = "PATCH:2:503,PATCH:3:429,PATCH:4:408,POST:1:500"});
    auto job = peer.job(2 * kChunk);
    auto r = peer.run(job);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(testsupport::sha256_file(peer.stored(peer.location())),
              testsupport::sha256_file(job.path));
    std::vector<int> statuses;
    std::vector<double> times;
    for (const auto& e : peer.server.log()) {
        statuses.push_back(e["status"]);
        times.push_back(e["t"]);
    }
    EXPECT_EQ(statuses, (std::vector<int>{500, 201, 204, 503, 429, 408, 204}));
    // 20 ms before the second POST; 20, 40 and 80 ms between the PATCH tries.
    EXPECT_GE(times[1] - times[0], 20);
    // Only lower bounds are checked, since a loaded machine may wait longer but never less.
    EXPECT_GE(times[4] - times[3], 20);
    EXPECT_GE(times[5] - times[4], 40);
    EXPECT_GE(times[6] - times[5], 80);
}

TEST(TusPeer, ClientErrorsEndTheTransferAtOnceWithTheServerText) {
    struct Case {
        std::string name;
        TusServerOptions options;
        std::string token;
        std::string error;
    };
    // 400, 401 and 413 end the transfer at the first POST, unlike the 408 and 429 retried above. A
    // 500 is retried until the five tries are used up, and then its text is reported.
    const std::vector<Case> cases = {
        {"400", {.fail = "POST:1:400"}, "test-token", "server answered 400: injected 400\n"},
        {"wrong token", {}, "other", "server answered 401: bad token\n"},
        {"too large",
         {.max_size = 1000},
         "test-token",
         "server answered 413: Maximum size exceeded\n"},
        {"500 five times",
         {.fail = "POST:1-5:500"},
         "test-token",
         "server answered 500: injected 500\n"},
    };
    for (const auto& c : cases) {
        // A new server for each case starts the request numbering in the fail rules, and the log,
        // from the beginning.
        Peer peer(c.options);
        // 2000 bytes is over the 1000-byte limit of the "too large" case and fits in one chunk.
        auto r = peer.run(peer.job(2000), c.token);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.error) << c.name;
        EXPECT_EQ(peer.count("POST"), c.name == "500 five times" ? 5 : 1) << c.name;
        // Creation never succeeds in these cases, so no file data may be sent.
        EXPECT_EQ(peer.count("PATCH"), 0) << c.name;
    }
}
