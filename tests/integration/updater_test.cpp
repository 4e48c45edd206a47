// The updater against a local HTTPS feed whose certificate authority the test
// made with openssl, with archives signed by the minisign tool.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/release_signer.h"
#include "support/tls_front.h"
#include "update.h"

namespace {

using testsupport::HttpRequest;
using testsupport::HttpResponse;

// A feed server: path -> response, every request kept.
class Feed {
  public:
    // The handler captures this and reads members of the Feed, so the object has to stay at one
    // address while the server runs. It holds mu_ for both the log and the lookup, since the test
    // thread changes the routes between requests.
    Feed()
        : server_([this](const HttpRequest& r) {
              std::lock_guard lock(mu_);
              seen_.push_back(r);
              // The target must match a route exactly. A path with no route gets a 404, which the
              // "archive missing" case relies on by naming /none.tar.gz, a path never routed.
              auto it = routes_.find(r.target);
              return it == routes_.end() ? HttpResponse{404, {}, "not here"} : it->second;
          }),
          front_(server_.port()) {}

    void route(const std::string& path, HttpResponse r) {
        std::lock_guard lock(mu_);
        // Assignment replaces an earlier answer for the same path, so a test can serve one feed
        // address with a new response before each pass.
        routes_[path] = std::move(r);
    }
    void json(const std::string& path, const std::string& body) {
        route(path, {200, {{"Content-Type", "application/json"}}, body});
    }
    std::vector<HttpRequest> seen() {
        std::lock_guard lock(mu_);
        // Reading the log also empties it: each call returns just the requests logged since the
        // one before.
        return std::exchange(seen_, {});
    }
    std::string url(const std::string& path) const { return front_.base_url() + path; }
    const testsupport::TlsFront& front() const { return front_; }

  private:
    std::mutex mu_;
    std::map<std::string, HttpResponse> routes_;
    std::vector<HttpRequest> seen_;
    // Declared after the mutex, routes and log that its handler uses, so they exist before the
    // first request and are destroyed after the server. front_ comes last because its constructor
    // needs the port of server_.
    testsupport::HttpServer server_;
    testsupport::TlsFront front_;
};

const std::string kFeedPath = "/updates/linux/latest.json";

update::Config config_for(const Feed& feed, const testsupport::ReleaseSigner& signer) {
    update::Config c;
    c.feed_url = feed.url(kFeedPath);
    c.public_key = signer.public_key_base64();
    c.current_version = "0.1.7";
    // The feed's certificate comes from an authority made for the test, so the updater must be
    // told of it or the connection fails.
    c.extra_ca = feed.front().ca_file().string();
    // Small on purpose: the 19-byte archive fits, while the 5000-byte body of /big.tar.gz goes
    // over it.
    c.max_archive_bytes = 4096;
    return c;
}

// One pass as the loop runs it: check, then download and verify.
std::string pass(const update::Updater& updater) {
    // The result has two layers: a failed check carries an error, and a successful one may still
    // hold no release, which means there is nothing to install. Only a release that was found goes
    // on to download.
    auto found = updater.check();
    if (!found) return "error: " + found.error();
    if (!*found) return "nothing";
    auto bytes = updater.download(**found);
    if (!bytes) return "error: " + bytes.error();
    return "staged " + (*found)->version + " (" + std::to_string(bytes->size()) + " bytes)";
}

TEST(Updater, ChecksDownloadsAndVerifiesOverHttps) {
    Feed feed;
    ASSERT_TRUE(feed.front().ok());
    testsupport::ReleaseSigner signer, stranger;
    auto updater = update::Updater::create(config_for(feed, signer));
    ASSERT_TRUE(updater) << updater.error();

    const std::string archive = "the release archive";
    // The second argument is text signed along with the archive. Its version field ties the
    // signature to one release, and the updater compares that with the version the feed announces.
    const std::string sig = signer.sign_base64(archive, "timestamp:1\tversion:0.1.8");
    feed.route("/a.tar.gz", {200, {}, archive});
    feed.route("/big.tar.gz", {200, {}, std::string(5000, 'x')});
    feed.route("/replayed.tar.gz", {200, {}, "old"});
    // Builds the JSON object for one platform by plain concatenation with no escaping, so the path
    // and signature must not contain quotes or backslashes.
    auto entry = [&](const std::string& path, const std::string& s) {
        return R"({"url":")" + feed.url(path) + R"(","signature":")" + s + R"("})";
    };
    struct Case {
        const char* what;
        HttpResponse answer;
        // A prefix of the expected outcome, so a case can leave out text that varies, such as a
        // key id or a JSON parser's message.
        std::string want;
    };
    // Each case swaps only the feed's answer; the archives stay as routed above. "the release
    // archive" is 19 characters, hence "(19 bytes)". In the last two cases the signature itself
    // matches the archive: one fails because a different key made it, the other because its signed
    // version, 0.1.6, differs from the announced 0.1.8.
    std::vector<Case> cases = {
        {"no update (204)", {204, {}, ""}, "nothing"},
        {"feed missing (404)",
         {404, {}, "gone"},
         "error: Could not fetch a valid release JSON from the remote"},
        {"server error",
         {500, {}, "{}"},
         "error: Could not fetch a valid release JSON from the remote"},
        {"newer release with platforms",
         {200,
          {},
          R"({"version":"0.1.8","platforms":{"linux-x86_64":)" + entry("/a.tar.gz", sig) + "}}"},
         "staged 0.1.8 (19 bytes)"},
        {"newer release without platforms, leading v's",
         {200,
          {},
          R"({"version":"vv0.1.8","pub_date":"2026-12-16T18:00:00Z","url":")" +
              feed.url("/a.tar.gz") + R"(","signature":")" + sig + "\"}"},
         "staged 0.1.8 (19 bytes)"},
        {"same version",
         {200, {}, R"({"version":"0.1.7","url":"https://x.example/a","signature":"s"})"},
         "nothing"},
        {"older version", {200, {}, R"({"version":"v0.1.6","platforms":{}})"}, "nothing"},
        {"same version, other build",
         {200, {}, R"({"version":"0.1.7+2","platforms":{}})"},
         "nothing"},
        {"bad date",
         {200, {}, R"({"version":"0.1.8","pub_date":"yesterday","platforms":{}})"},
         "error: invalid value for `pub_date`: the `year` component could not be parsed"},
        {"feed not JSON", {200, {}, "<html>"}, "error: "},
        {"archive missing",
         {200,
          {},
          R"({"version":"0.1.8","platforms":{"linux-x86_64":)" + entry("/none.tar.gz", sig) + "}}"},
         "error: Download request failed with status: 404 Not Found"},
        {"archive over the size cap",
         {200,
          {},
          R"({"version":"0.1.8","platforms":{"linux-x86_64":)" + entry("/big.tar.gz", sig) + "}}"},
         "error: request or response body error for url (" + feed.url("/big.tar.gz") +
             "): body larger than 4096 bytes"},
        {"signed by another key",
         {200,
          {},
          R"({"version":"0.1.8","platforms":{"linux-x86_64":)" +
              entry("/a.tar.gz", stranger.sign_base64(archive, "version:0.1.8")) + "}}"},
         "error: the signature was made with key "},
        {"older signed release announced as newer",
         {200,
          {},
          R"({"version":"0.1.8","platforms":{"linux-x86_64":)" +
              entry("/replayed.tar.gz", signer.sign_base64("old", "version:0.1.6")) + "}}"},
         "error: The update was signed for version 0.1.6 but the update endpoint announced version "
         "0.1.8."},
    };
    for (const auto& c : cases) {
        feed.route(kFeedPath, c.answer);
        std::string got = pass(*updater);
        // Cuts the outcome to the length of want before comparing. For the feed that is not JSON,
        // want is just "error: ", so any error passes.
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << ": " << got;
    }

    // What reached the server: the updater's own agent and Accept headers,
    // no credentials.
    feed.route(kFeedPath, {200,
                           {},
                           R"({"version":"0.1.8","platforms":{"linux-x86_64-app":)" +
                               entry("/a.tar.gz", sig) + "}}"});
    // Drops the requests left by the cases above, so the next call to seen() returns those of a
    // single pass.
    feed.seen();
    ASSERT_EQ(pass(*updater), "staged 0.1.8 (19 bytes)");
    auto seen = feed.seen();
    // One request for the feed and one for the archive. This is an ASSERT because the lines below
    // index both entries.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, kFeedPath);
    EXPECT_EQ(seen[0].header("accept"), "application/json");
    EXPECT_EQ(seen[1].target, "/a.tar.gz");
    EXPECT_EQ(seen[1].header("accept"), "application/octet-stream");
    for (const auto& r : seen) {
        // The number in the agent is current_version from config_for, not the version on offer.
        EXPECT_EQ(r.header("user-agent"), "sabrook-updater/0.1.7");
        EXPECT_FALSE(r.header("authorization"));
        EXPECT_FALSE(r.header("cookie"));
    }
}

TEST(Updater, TrustsOnlyTheSystemStoreAndTheConfiguredAuthority) {
    Feed feed;
    ASSERT_TRUE(feed.front().ok());
    testsupport::ReleaseSigner signer;
    feed.route(kFeedPath, {204, {}, ""});
    auto c = config_for(feed, signer);
    // Without the extra authority, nothing vouches for the feed's certificate. The route above
    // would answer 204, so a connection that went through would give a successful check with no
    // release.
    c.extra_ca.reset();
    auto updater = update::Updater::create(c);
    ASSERT_TRUE(updater) << updater.error();
    auto r = updater->check();
    ASSERT_FALSE(r);
    // The 22 characters are exactly the length of the expected prefix; the rest of the message is
    // left open.
    EXPECT_EQ(r.error().substr(0, 22), "error sending request ");
    // An empty log shows that the failure came before any HTTP request reached the handler.
    EXPECT_TRUE(feed.seen().empty());
}

TEST(Updater, RefusesABadConfiguration) {
    testsupport::ReleaseSigner signer;
    struct Case {
        const char* what;
        update::Config config;
        std::string error;
    };
    // Returns a fresh, otherwise valid configuration each time, so every case below breaks exactly
    // one field and its error can only come from that field. No server is needed, because create()
    // itself must refuse.
    auto base = [&] {
        update::Config c;
        c.feed_url = "https://u.example/updates/linux/latest.json";
        c.public_key = signer.public_key_base64();
        c.current_version = "0.1.7";
        return c;
    };
    std::vector<Case> cases;
    cases.push_back({"plain http feed", base(), "the update feed address must be an https URL"});
    cases.back().config.feed_url = "http://u.example/updates/linux/latest.json";
    cases.push_back({"key not Base64", base(), "the configured public key is not valid Base64"});
    // The character # is outside the Base64 alphabet.
    cases.back().config.public_key = "#";
    cases.push_back(
        {"version not semantic", base(), "the current version is not a semantic version"});
    // A semantic version needs three numbers, and the patch number is absent here.
    cases.back().config.current_version = "0.1";
    for (const auto& c : cases) {
        auto u = update::Updater::create(c.config);
        ASSERT_FALSE(u) << c.what;
        EXPECT_EQ(u.error().substr(0, c.error.size()), c.error) << c.what;
    }
}

}  // namespace
