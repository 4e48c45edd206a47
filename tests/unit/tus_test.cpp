// The tus client's rules, and what a real server never sends, against a
// small in-memory tus server that can be told to misbehave.
#include "tus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "support/http_server.h"
#include "support/paths.h"
#include "support/tus_server.h"

using testsupport::HttpRequest;
using testsupport::HttpResponse;
using tus::TusError;
using tus::Update;

namespace {

using namespace std::chrono_literals;

http::Response response_with(std::vector<std::pair<std::string, std::string>> headers) {
    http::Response r;
    r.status = 200;
    r.headers = std::move(headers);
    return r;
}

// A tus server in memory: one upload at a time, created at "/files/1".
// `hook` sees every request first and may answer it instead.
struct FakeTus {
    // handle() holds this lock for its whole run, hook included, so a hook may touch the members
    // directly but must not call count(), which would lock the same mutex again. The tests read
    // the members without it, once the transfer has returned.
    std::mutex m;
    std::string data;
    std::uint64_t length = 0;
    bool exists = false;
    // Filled before the hook runs, so requests that a hook answers are recorded and counted like
    // the others.
    std::vector<HttpRequest> seen;
    std::vector<std::chrono::steady_clock::time_point> times;
    // The number passed along is the position of the request in `seen`, starting at 1 and counting
    // every method: with a plain new upload, 1 is the POST and 2 the first PATCH. Returning
    // nullopt lets the normal handling go on.
    std::function<std::optional<HttpResponse>(const HttpRequest&, int)> hook;
    // A path without an origin, so the client has to resolve it against the creation URL before it
    // can send a PATCH.
    std::string location = "/files/1";

    HttpResponse handle(const HttpRequest& r) {
        std::lock_guard lock(m);
        seen.push_back(r);
        times.push_back(std::chrono::steady_clock::now());
        if (hook) {
            if (auto a = hook(r, static_cast<int>(seen.size()))) return *a;
        }
        HttpResponse a;
        a.headers.push_back({"Tus-Resumable", "1.0.0"});
        if (r.method == "POST") {
            exists = true;
            // A creation drops the bytes held before. A test that expects a fresh start can
            // therefore compare `data` with the whole file, even if it put a half-finished upload
            // there first.
            data.clear();
            length = std::stoull(r.header("upload-length").value_or("0"));
            a.status = 201;
            a.headers.push_back({"Location", location});
        } else if (!exists) {
            // Until a POST arrives, HEAD and PATCH find nothing. A test that resumes an upload
            // without creating it sets `exists` itself, or answers from the hook.
            a.status = 404;
        } else if (r.method == "HEAD") {
            a.status = 200;
            a.headers.push_back({"Upload-Offset", std::to_string(data.size())});
            a.headers.push_back({"Upload-Length", std::to_string(length)});
        } else if (r.method == "PATCH") {
            // The header is compared as text with the number of bytes held. A PATCH without the
            // header differs as well and gets the same 409, and the body is dropped.
            if (r.header("upload-offset") != std::to_string(data.size())) {
                a.status = 409;
            } else {
                data += r.body;
                a.status = 204;
                a.headers.push_back({"Upload-Offset", std::to_string(data.size())});
            }
        }
        return a;
    }
    int count(const std::string& method) {
        std::lock_guard lock(m);
        int n = 0;
        for (const auto& r : seen) n += r.method == method;
        return n;
    }
};

// Member order matters: the server's handler uses `fake` through `this`, so `fake` is declared
// first and destroyed after the server. The client is declared later still and goes before both.
struct Rig {
    FakeTus fake;
    testsupport::HttpServer server{[this](const HttpRequest& r) { return fake.handle(r); }};
    testsupport::TempDir dir;
    std::shared_ptr<http::Client> client = *http::Client::create();
    // Waits start at 10 ms, chunks hold 50 bytes and a request gets 5 attempts. The expected
    // numbers in the transfer tests follow from these: 120 bytes travel as 50, 50 and 20.
    tus::Tuning tuning{std::chrono::milliseconds(10), 50, 5};
    std::vector<Update> updates;

    // A stored address comes with the file it was created for: this one.
    tus::Job job(std::uint64_t size, std::optional<std::string> tus_url = std::nullopt) {
        testsupport::make_file(dir / "f.bin", size);
        // Written long ago, as an export is: a write now moves the time.
        std::filesystem::last_write_time(
            dir / "f.bin", std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
        tus::Job j{server.base_url() + "/files", "v1", dir / "f.bin", std::nullopt, tus_url, {}};
        // Identified after the time was set back, so the record matches the file as the upload
        // will find it. A test that wants a mismatch changes the file or the record after this
        // call.
        if (tus_url) j.source = tus::identify(j.path);
        return j;
    }
    // Measures the file at the moment of the call. After a test has replaced the file, this gives
    // the identity of the new one, not the one stored in the job.
    tus::FileId id() const { return *tus::identify(dir / "f.bin"); }
    // Updates are appended in the order they arrive and are not cleared between runs, so a test
    // that compares the whole list needs a Rig of its own.
    tus::TusResult<> run(const tus::Job& j) {
        return tus::upload(*client, tuning, "secret", j,
                           [this](const Update& u) { updates.push_back(u); });
    }
};

// Builds a scripted answer for a hook. It carries Tus-Resumable as the normal answers do, so a
// refusal by the client comes from the status, headers or body under test.
HttpResponse answer(int status, std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string body = {}) {
    HttpResponse a;
    a.status = status;
    a.headers = std::move(headers);
    a.headers.push_back({"Tus-Resumable", "1.0.0"});
    a.body = std::move(body);
    return a;
}

}  // namespace

TEST(TusRules, ReadsDecimalHeaderValuesStrictly) {
    // Blanks around the number and one leading plus are accepted, and nothing else beside digits.
    // The two long values are the largest 64-bit number and that number plus one, which has to be
    // refused instead of wrapping round to 0.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"42", 42},
        {"+42", 42},
        {" \t7 ", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"42abc", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"4 2", std::nullopt},
        {"0x10", std::nullopt},
        {"12\x7f", std::nullopt},
        {"1\xc3\xa9", std::nullopt},
    };
    for (const auto& [value, want] : cases) {
        // The header is stored as "Upload-Offset" and asked for in lower case, so this also holds
        // the lookup to ignoring case.
        EXPECT_EQ(tus::header_u64(response_with({{"Upload-Offset", value}}), "upload-offset"), want)
            << '"' << value << '"';
    }
    // A missing header gives the same result as a malformed one, so callers cannot tell the two
    // apart.
    EXPECT_EQ(tus::header_u64(response_with({}), "upload-offset"), std::nullopt);
}

TEST(TusRules, EncodesMetadataAsKeySpaceBase64) {
    EXPECT_EQ(tus::encode_metadata({{"version_id", "v1"}}), "version_id djE=");
    // Pairs keep their order and are joined by a comma without a space. An empty value still
    // leaves its key and the space after it, hence the "e " at the end.
    EXPECT_EQ(tus::encode_metadata({{"still_id", "abc"}, {"k", "ab"}, {"e", ""}}),
              "still_id YWJj,k YWI=,e ");
}

TEST(TusRules, ResolvesLocationsOnTheCreationOriginOnly) {
    // The port, the directory and the query each matter below: "abc" replaces the last segment,
    // giving /api/abc, and the query is not carried over to the result.
    const std::string base = "https://tus.example:8443/api/files?x=1";
    // The last entry shows that scheme and host are compared without regard to case and come back
    // in lower case. An absolute address is fine as long as its origin matches.
    const std::vector<std::pair<std::string, std::string>> ok = {
        {"/files/abc", "https://tus.example:8443/files/abc"},
        {"abc", "https://tus.example:8443/api/abc"},
        {"https://tus.example:8443/other/1", "https://tus.example:8443/other/1"},
        {"HTTPS://TUS.example:8443/u", "https://tus.example:8443/u"},
    };
    for (const auto& [loc, want] : ok) {
        auto r = tus::resolve_location(base, loc);
        ASSERT_TRUE(r) << loc << ": " << r.error().text();
        EXPECT_EQ(*r, want);
    }
    // The origin is scheme, host and port together: http on the same host and port is refused, and
    // so is "//host/path", which inherits the scheme but names another host. The last entry does
    // not parse at all, and the quotes inside it are escaped in the message.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"https://elsewhere.example/files/1",
         "bad response: bad Location \"https://elsewhere.example/files/1\": not on the creation "
         "URL's origin"},
        {"http://tus.example:8443/files/1",
         "bad response: bad Location \"http://tus.example:8443/files/1\": not on the creation "
         "URL's origin"},
        {"//evil.example/x",
         "bad response: bad Location \"//evil.example/x\": not on the "
         "creation URL's origin"},
        {"https://[::1/\"q\"",
         "bad response: bad Location \"https://[::1/\\\"q\\\"\": invalid "
         "IPv6 address"},
    };
    for (const auto& [loc, want] : bad) {
        auto r = tus::resolve_location(base, loc);
        ASSERT_FALSE(r) << loc;
        EXPECT_EQ(r.error().kind, TusError::Kind::Protocol);
        EXPECT_EQ(r.error().text(), want);
    }
    // With a creation URL that does not parse there is nothing to resolve against, and the error
    // names the Location, not the base.
    auto r = tus::resolve_location("not a url", "/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "bad response: bad Location \"/x\": relative URL without a base");
}

TEST(TusRules, StatusErrorsKeepTheFirst200CharactersOfTheBody) {
    http::Response r;
    r.status = 500;
    std::string body;
    // Two-byte characters tell a cut by characters from a cut by bytes: 200 of them are 400 bytes,
    // while a cut at 200 bytes would keep just 100.
    for (int i = 0; i < 300; ++i) body += "\xc3\xa9";  // é, two bytes each
    // The stray byte makes the body invalid UTF-8, but it lies behind the cut and must not affect
    // the part that is kept.
    r.body = body + "\xff";
    auto c = tus::check(r);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().status, 500);
    EXPECT_EQ(c.error().body, body.substr(0, 400));
    r.body = "bad \xff byte";
    // An invalid byte inside the kept part is replaced by U+FFFD, whose UTF-8 form is the three
    // bytes expected here.
    EXPECT_EQ(tus::check(r).error().text(), "server answered 500: bad \xef\xbf\xbd byte");
    // The status alone decides: the body still holds the bad byte, yet a 204 passes.
    r.status = 204;
    EXPECT_TRUE(tus::check(r));
}

TEST(TusRules, BacksOffByDoublingUpTo30Seconds) {
    tus::Tuning t;
    std::vector<long> waits;
    for (std::uint32_t a = 0; a < 7; ++a) waits.push_back(tus::backoff(t, a).count());
    // The default base is one second. Attempt 5 would give 32000 ms, so from there on the limit of
    // 30000 holds.
    EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    // Doubling a quarter of the largest value three times would overflow, and a shift by 400 is
    // undefined for a 64-bit number. Both must end at the limit, not at a negative or tiny wait.
    t.retry_base = std::chrono::milliseconds(std::numeric_limits<long>::max() / 4);
    EXPECT_EQ(tus::backoff(t, 3).count(), 30000);
    EXPECT_EQ(tus::backoff(t, 400).count(), 30000);

    // Worth another try are 408, 429 and the 5xx range up to its last code, 599. Other 4xx answers
    // would be the same the next time.
    for (int s : {408, 429, 500, 503, 599})
        EXPECT_TRUE(tus::retryable(TusError::status_error(s, "")));
    for (int s : {400, 401, 404, 409, 410, 413})
        EXPECT_FALSE(tus::retryable(TusError::status_error(s, "")));
    // Of the errors without a status, a network failure may pass by itself. A broken protocol or a
    // problem with the file is final.
    EXPECT_TRUE(tus::retryable(TusError::network("x")));
    EXPECT_FALSE(tus::retryable(TusError::protocol("x")));
    EXPECT_FALSE(tus::retryable(TusError::file("x")));
}

TEST(TusRules, PatchSendsAChunkOfAnOpenFileOrFailsOnItsFile) {
    Rig rig;
    auto job = rig.job(100);
    const std::string bytes = testsupport::read_file(job.path);
    // The upload is created directly, without tus::upload, so that single PATCH requests can be
    // tried on it with chunks the test picks itself.
    auto url = tus::create(*rig.client, job.creation_url, "secret", 100, "");
    ASSERT_TRUE(url) << url.error().text();
    const int fd = ::open(job.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    // The chunk is given as descriptor, offset and length. It goes through first so that the
    // failing cases below can start at 40, the offset the server then expects, and cannot fail by
    // a conflict instead.
    auto sent = tus::patch(*rig.client, *url, "secret", tus::FileChunk{fd, 0, 40});
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(sent->offset, 40u);
    EXPECT_EQ(rig.fake.data, bytes.substr(0, 40));
    EXPECT_EQ(rig.fake.seen.back().header("content-length"), "40");

    struct Case {
        const char* what;
        tus::FileChunk chunk;
        const char* text;
    };
    // The first case asks for bytes 40 to 119 of a 100-byte file: 60 of them can be read before
    // the end comes. The second cannot read any.
    const Case cases[] = {
        {"past the end of the file",
         {fd, 40, 80},
         "file: No data available: the file became shorter"},
        {"a descriptor that is not open", {-1, 40, 10}, "file: Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = tus::patch(*rig.client, *url, "secret", c.chunk);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, TusError::Kind::File);
        EXPECT_EQ(r.error().text(), c.text);
        // A File error is final: sending again would read the same short file or closed
        // descriptor.
        EXPECT_FALSE(tus::retryable(r.error()));
        EXPECT_EQ(rig.fake.data, bytes.substr(0, 40)) << "nothing half-sent was taken";
    }
    ::close(fd);
}

// ---------------------------------------------------------------------------
// Transfers against the in-memory server

TEST(TusTransfer, SendsChunksWithTheProtocolHeaders) {
    Rig rig;
    auto r = rig.run(rig.job(120));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(rig.fake.data, testsupport::read_file(rig.dir / "f.bin"));
    const auto url = rig.server.base_url() + "/files/1";
    // The address and the identity of the file are reported before any progress. A later run needs
    // both together to resume, as `tus_url` and `source` of its job.
    EXPECT_EQ(rig.updates, (std::vector<Update>{Update::at(url, rig.id()), Update::progress(0),
                                                Update::progress(50), Update::progress(100),
                                                Update::progress(120)}));
    const auto& post = rig.fake.seen.at(0);
    EXPECT_EQ(post.header("authorization"), "Bearer secret");
    EXPECT_EQ(post.header("tus-resumable"), "1.0.0");
    EXPECT_EQ(post.header("upload-length"), "120");
    EXPECT_EQ(post.header("upload-metadata"), "version_id djE=");
    const auto& patch = rig.fake.seen.at(1);
    EXPECT_EQ(patch.target, "/files/1");
    EXPECT_EQ(patch.header("content-type"), "application/offset+octet-stream");
    EXPECT_EQ(patch.header("upload-offset"), "0");
    EXPECT_EQ(patch.header("authorization"), "Bearer secret");
    // One connection carries the whole transfer.
    EXPECT_EQ(rig.server.connections(), 1);
}

TEST(TusTransfer, SendsTheStillIdInsteadOfTheVersionId) {
    Rig rig;
    // An empty file is complete once it is created, so no PATCH may follow the POST.
    auto job = rig.job(0);
    // The job still carries "v1" as its version; the metadata must name the still alone, not both.
    job.still_id = "s1";
    ASSERT_TRUE(rig.run(job));
    EXPECT_EQ(rig.fake.seen.at(0).header("upload-metadata"), "still_id czE=");
    EXPECT_EQ(rig.fake.count("PATCH"), 0);
}

TEST(TusTransfer, RetriesServerErrorsWithGrowingWaitsAndStopsOnOthers) {
    struct Case {
        std::string name;
        int status;
        int failures;  // POSTs answered with `status` before the server behaves
        bool ok;
        int posts;
    };
    // Five attempts allow four failures: "408 four times" gets through with its fifth POST, while
    // "500 five times" uses up the attempts and reports the last answer. The 400 and 401 cases
    // would fail five times but must stop after one.
    const std::vector<Case> cases = {
        {"503 once", 503, 1, true, 2},       {"429 twice", 429, 2, true, 3},
        {"408 four times", 408, 4, true, 5}, {"500 five times", 500, 5, false, 5},
        {"400 at once", 400, 5, false, 1},   {"401 at once", 401, 5, false, 1},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.fake.hook = [&](const HttpRequest& r, int n) -> std::optional<HttpResponse> {
            // `n` counts requests of every method, but the POSTs come before anything else here,
            // so it is also the number of the POST.
            if (r.method == "POST" && n <= c.failures) return answer(c.status, {}, "no");
            return std::nullopt;
        };
        auto r = rig.run(rig.job(10));
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        EXPECT_EQ(rig.fake.count("POST"), c.posts) << c.name;
        if (!c.ok) {
            EXPECT_EQ(r.error().text(), "server answered " + std::to_string(c.status) + ": no");
        }
        // The waits between attempts double from the base: 10, 20, 40, 80 ms.
        for (std::size_t i = 1; i < rig.fake.times.size() && i < 5; ++i) {
            // Once the creation succeeds, the PATCH follows without a wait, so the comparison ends
            // at the first request that is not a POST.
            if (rig.fake.seen[i].method != "POST") break;
            // A lower bound alone, since a busy machine can stretch a wait but not shorten it. For
            // i = 1 the factor is 1, giving 10 ms; for i = 4 it is 8, giving 80 ms.
            EXPECT_GE(rig.fake.times[i] - rig.fake.times[i - 1], 10ms * (1 << (i - 1))) << c.name;
        }
    }
}

TEST(TusTransfer, ResendsTheSameChunkAfterARetriedPatch) {
    Rig rig;
    int patches = 0;
    rig.fake.hook = [&patches](const HttpRequest& r, int) -> std::optional<HttpResponse> {
        // Answered by the hook, so the second chunk is not added to `data`, and the server still
        // expects offset 50 when it is sent again.
        if (r.method == "PATCH" && ++patches == 2) return answer(503);
        return std::nullopt;
    };
    ASSERT_TRUE(rig.run(rig.job(120)));
    // Three chunks and one repetition. In `seen`, 0 is the POST, 1 the first chunk, 2 the refused
    // second chunk and 3 its repetition, so no HEAD comes between the last two.
    EXPECT_EQ(rig.fake.count("PATCH"), 4);
    EXPECT_EQ(rig.fake.seen.at(2).body, rig.fake.seen.at(3).body);
    EXPECT_EQ(rig.fake.data, testsupport::read_file(rig.dir / "f.bin"));
}

TEST(TusTransfer, RefusesAnswersThatBreakTheProtocol) {
    struct Case {
        std::string name;
        std::function<std::optional<HttpResponse>(const HttpRequest&)> hook;
        std::uint64_t size;
        std::string error;
    };
    auto on = [](std::string method, HttpResponse a) {
        // Method and answer are captured by copy because the returned function is stored in the
        // table and outlives the arguments of `on`.
        return [method, a](const HttpRequest& r) -> std::optional<HttpResponse> {
            if (r.method == method) return a;
            return std::nullopt;
        };
    };
    // A new offset has to lie beyond the start of the chunk and within the file: for 10 bytes sent
    // at 0, both 0 and 11 are refused. A header that cannot be read counts as missing, which is
    // why several cases share one message.
    const std::vector<Case> cases = {
        {"no Location", on("POST", answer(201)), 10,
         "bad response: creation response has no Location"},
        {"Location with a byte above 126",
         on("POST", answer(201, {{"Location", "/files/\xc3\xa9"}})), 10,
         "bad response: creation response has no Location"},
        {"Location on another host",
         on("POST", answer(201, {{"Location", "http://127.0.0.2:1/files/1"}})), 10,
         "bad response: bad Location \"http://127.0.0.2:1/files/1\": not on the creation URL's "
         "origin"},
        {"PATCH without Upload-Offset", on("PATCH", answer(204)), 10,
         "bad response: PATCH response has no Upload-Offset"},
        {"malformed Upload-Offset", on("PATCH", answer(204, {{"Upload-Offset", "10abc"}})), 10,
         "bad response: PATCH response has no Upload-Offset"},
        {"negative Upload-Offset", on("PATCH", answer(204, {{"Upload-Offset", "-1"}})), 10,
         "bad response: PATCH response has no Upload-Offset"},
        {"offset that does not move", on("PATCH", answer(204, {{"Upload-Offset", "0"}})), 10,
         "bad response: server offset 0 after sending 10 bytes at 0"},
        {"offset past the size", on("PATCH", answer(204, {{"Upload-Offset", "11"}})), 10,
         "bad response: server offset 11 after sending 10 bytes at 0"},
        {"404 on PATCH", on("PATCH", answer(404, {}, "gone")), 10, "server answered 404: gone"},
        {"endless 409", on("PATCH", answer(409)), 10,
         "bad response: server answered 409 5 times without progress at offset 0"},
        {"409 then the upload is gone",
         [](const HttpRequest& r) -> std::optional<HttpResponse> {
             // A 409 makes the client ask with HEAD where the server stands. This case and the
             // next two script both answers, so the failure comes from what HEAD says.
             if (r.method == "PATCH") return answer(409);
             if (r.method == "HEAD") return answer(410);
             return std::nullopt;
         },
         10, "bad response: upload vanished during a conflict"},
        {"409 then an offset past the size",
         [](const HttpRequest& r) -> std::optional<HttpResponse> {
             if (r.method == "PATCH") return answer(409);
             // One byte more than the file has. Such an upload cannot be this file's, so it is
             // reported like one that is gone.
             if (r.method == "HEAD") return answer(200, {{"Upload-Offset", "11"}});
             return std::nullopt;
         },
         10, "bad response: upload vanished during a conflict"},
        {"409 then HEAD without offset",
         [](const HttpRequest& r) -> std::optional<HttpResponse> {
             if (r.method == "PATCH") return answer(409);
             if (r.method == "HEAD") return answer(200, {{"Upload-Offset", "x"}});
             return std::nullopt;
         },
         10, "bad response: HEAD response has no Upload-Offset"},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.fake.hook = [&](const HttpRequest& r, int) { return c.hook(r); };
        auto r = rig.run(rig.job(c.size));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.error) << c.name;
        // The expected kind is derived from the start of the message. Just the 404 case is a
        // Status error; the others are Protocol errors.
        EXPECT_EQ(r.error().kind, c.error.rfind("bad response", 0) == 0 ? TusError::Kind::Protocol
                                                                        : TusError::Kind::Status)
            << c.name;
    }
}

TEST(TusTransfer, EndlessConflictsStopAfterTheAttemptsOfTheRequest) {
    Rig rig;
    rig.fake.hook = [](const HttpRequest& r, int) -> std::optional<HttpResponse> {
        // HEAD is left to the normal handling, which truthfully reports offset 0 each time, so no
        // conflict brings any progress.
        if (r.method == "PATCH") return answer(409);
        return std::nullopt;
    };
    ASSERT_FALSE(rig.run(rig.job(10)));
    // Conflicts have to be counted like failed attempts, or a server that answers this way would
    // hold the client forever. A HEAD follows each refusal, the last one included, hence five of
    // both.
    EXPECT_EQ(rig.fake.count("PATCH"), 5);
    EXPECT_EQ(rig.fake.count("HEAD"), 5);
}

TEST(TusTransfer, FollowsTheServerOffsetAfterAConflict) {
    Rig rig;
    // The server took 30 bytes of the first chunk, then refuses the next
    // PATCH (at 30) once and reports that it holds only 20.
    int patches = 0;
    rig.fake.hook = [&rig, &patches](const HttpRequest& r, int) -> std::optional<HttpResponse> {
        if (r.method != "PATCH") return std::nullopt;
        ++patches;
        if (patches == 1) {
            // The hook keeps part of the chunk itself and reports it. The client must go on from
            // the 30 it is told, not from the 50 it sent.
            rig.fake.data = r.body.substr(0, 30);
            return answer(204, {{"Upload-Offset", "30"}});
        }
        if (patches == 2) {
            // Bytes that were already confirmed are lost, so the client has to go back and send 20
            // to 29 again. HEAD then reports 20 through the normal handling.
            rig.fake.data.resize(20);
            return answer(409);
        }
        return std::nullopt;
    };
    ASSERT_TRUE(rig.run(rig.job(120)));
    EXPECT_EQ(rig.fake.data, testsupport::read_file(rig.dir / "f.bin"));
    std::vector<std::uint64_t> offsets;
    for (const auto& u : rig.updates) {
        if (u.kind == Update::Kind::Progress) offsets.push_back(u.offset);
    }
    // Progress may go backwards: 30 falls to 20 after the conflict, then full chunks of 50 lead to
    // 70 and 120.
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 30, 20, 70, 120}));
}

TEST(TusTransfer, ResumesOrStartsAnewFromWhatHeadSays) {
    struct Case {
        std::string name;
        HttpResponse head;
        bool resumes;
    };
    // A length that is missing or unreadable does not stop a resume, since there is nothing to
    // contradict the file. A different length, an offset beyond 120 or an upload that is gone
    // leads to a new creation, not to an error.
    const std::vector<Case> cases = {
        {"same length", answer(200, {{"Upload-Offset", "60"}, {"Upload-Length", "120"}}), true},
        {"no length", answer(200, {{"Upload-Offset", "60"}}), true},
        {"unreadable length", answer(200, {{"Upload-Offset", "60"}, {"Upload-Length", "x"}}), true},
        {"other length", answer(200, {{"Upload-Offset", "60"}, {"Upload-Length", "99"}}), false},
        {"offset past the size", answer(200, {{"Upload-Offset", "121"}}), false},
        {"404", answer(404), false},
        {"410", answer(410), false},
    };
    for (const auto& c : cases) {
        Rig rig;
        bool first_head = true;
        rig.fake.hook = [&](const HttpRequest& r, int) -> std::optional<HttpResponse> {
            // The scripted answer is given once; a later HEAD would get the server's real state.
            if (r.method == "HEAD" && first_head) {
                first_head = false;
                if (c.resumes) {
                    // Play along from the offset the answer gives.
                    rig.fake.exists = true;
                    // The server's state is set to what the answer claims, so that the PATCH at 60
                    // is accepted and the final comparison covers the whole file.
                    rig.fake.length = 120;
                    rig.fake.data = testsupport::read_file(rig.dir / "f.bin").substr(0, 60);
                }
                return c.head;
            }
            return std::nullopt;
        };
        auto job = rig.job(120, rig.server.base_url() + "/files/old");
        auto r = rig.run(job);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_EQ(rig.fake.data, testsupport::read_file(rig.dir / "f.bin")) << c.name;
        EXPECT_EQ(rig.fake.count("POST"), c.resumes ? 0 : 1) << c.name;
        if (c.resumes) {
            // A resume reports no address, since the caller already has it: the first update is
            // the offset reached. A fresh start reports the new address first and then goes back
            // to 0.
            EXPECT_EQ(rig.updates.front(), Update::progress(60)) << c.name;
            EXPECT_EQ(rig.fake.seen.at(1).header("upload-offset"), "60") << c.name;
        } else {
            EXPECT_EQ(rig.updates.at(0), Update::at(rig.server.base_url() + "/files/1", rig.id()))
                << c.name;
            EXPECT_EQ(rig.updates.at(1), Update::progress(0)) << c.name;
        }
    }
}

TEST(TusTransfer, ResumedUploadAlreadyCompleteSendsNothing) {
    Rig rig;
    rig.fake.hook = [](const HttpRequest& r, int) -> std::optional<HttpResponse> {
        if (r.method == "HEAD") return answer(200, {{"Upload-Offset", "120"}});
        // Anything but HEAD is a server error, so a needless POST or PATCH would show up as
        // failures and extra requests.
        return answer(500);
    };
    ASSERT_TRUE(rig.run(rig.job(120, rig.server.base_url() + "/files/old")));
    EXPECT_EQ(rig.fake.seen.size(), 1u);
    EXPECT_EQ(rig.updates, (std::vector<Update>{Update::progress(120)}));
}

TEST(TusTransfer, NeverSendsTheTokenToAStoredAddressOnAnotherOrigin) {
    Rig rig;
    FakeTus other;
    // A second server of its own, and so a second origin. It would accept the token if it were
    // asked, which is why the count of its requests is what matters.
    testsupport::HttpServer elsewhere([&other](const HttpRequest& r) { return other.handle(r); });
    auto r = rig.run(rig.job(10, elsewhere.base_url() + "/files/1"));
    ASSERT_TRUE(r) << r.error().text();
    // Not even a HEAD may go there, since it would carry the authorization header. The stored
    // address is given up and the upload starts anew at the creation URL.
    EXPECT_EQ(elsewhere.requests(), 0);
    EXPECT_EQ(rig.fake.count("POST"), 1);
}

TEST(TusTransfer, LongErrorBodiesAreCutAndNeverFailTheRead) {
    Rig rig;
    rig.fake.hook = [](const HttpRequest& r, int) -> std::optional<HttpResponse> {
        // One mebibyte, far more than an error keeps. The read must still end as a Status error
        // with 200 characters, not as a network failure that would be retried.
        if (r.method == "POST") return answer(400, {}, std::string(1 << 20, 'x'));
        return std::nullopt;
    };
    auto r = rig.run(rig.job(10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TusError::Kind::Status);
    EXPECT_EQ(r.error().body, std::string(200, 'x'));
    EXPECT_EQ(rig.fake.count("POST"), 1);
}

// A file changed the ways an editor changes it, after the first chunk was
// sent: the upload fails, says what moved (its size, else its modification
// time: a touch changes no byte but is a change all the same), and the server
// never holds a mix of two files. A new file renamed over the old one leaves
// the open file whole: that one is sent, as the user had it.
TEST(TusTransfer, AFileChangedWhileItIsSentFailsAndIsNeverDoneMixed) {
    using std::filesystem::path;
    // Returns nothing because a failed ASSERT leaves just this function. `flags` is 0 to write in
    // place or O_TRUNC to empty the file first, which makes the size drop to 0 for a moment.
    auto write_at = [](const path& p, std::uint64_t at, const std::string& bytes, int flags) {
        const int fd = ::open(p.c_str(), O_WRONLY | flags);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    };
    const std::string size_moved = "file: the file's size changed while it was being sent";
    const std::string time_moved =
        "file: the file's modification time changed while it was being sent";
    struct Case {
        const char* name;
        std::function<void(const path&)> change;
        // What the failure says; empty: sent whole. A change made in two
        // steps may be seen half-way (a measure while it is truncated).
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"written in place, same size",
         [&](const path& p) { write_at(p, 70, "XXXXXXXXXX", 0); },
         {time_moved}},
        {"touched: no byte changes",
         [](const path& p) {
             // The time moves further into the past, so a check for a newer time would miss it:
             // any difference has to count.
             std::filesystem::last_write_time(
                 p, std::filesystem::last_write_time(p) - std::chrono::hours(1));
         },
         {time_moved}},
        // A write moves the file's time before its size, so a measure made
        // while it runs may see the time alone.
        {"appended to",
         [&](const path& p) { write_at(p, 120, "more", 0); },
         {size_moved, time_moved}},
        {"truncated", [](const path& p) { std::filesystem::resize_file(p, 60); }, {size_moved}},
        {"truncated, then rewritten to its size",
         [&](const path& p) { write_at(p, 0, std::string(120, 'n'), O_TRUNC); },
         {time_moved, size_moved}},
        {"copied over (cp)",
         [&](const path& p) {
             testsupport::make_file(p.string() + ".new", 120, 9);
             std::filesystem::copy_file(p.string() + ".new", p,
                                        std::filesystem::copy_options::overwrite_existing);
         },
         {time_moved, size_moved}},
        {"a new file renamed over it",
         [](const path& p) {
             testsupport::make_file(p.string() + ".new", 120, 9);
             // On POSIX systems a rename changes what the name refers to, while a descriptor that
             // is already open keeps reading the old file.
             std::filesystem::rename(p.string() + ".new", p);
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto job = rig.job(120);
        const std::string original = testsupport::read_file(job.path);
        rig.fake.hook = [&](const HttpRequest& r, int n) -> std::optional<HttpResponse> {
            // The second request is the first PATCH. Its 50 bytes have arrived but it has no
            // answer yet, so the file changes after the first chunk and before the client can go
            // on.
            if (r.method == "PATCH" && n == 2) c.change(job.path);
            return std::nullopt;
        };
        auto r = rig.run(job);
        if (c.errors.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            // Compared with the content read before the run, since the path now names the other
            // file.
            EXPECT_EQ(rig.fake.data, original);
            continue;
        }
        ASSERT_FALSE(r);
        const auto text = r.error().text();
        EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), text), c.errors.end()) << text;
        EXPECT_FALSE(tus::retryable(r.error()));
        // What was read before the change may have been sent; nothing after.
        EXPECT_LT(rig.fake.data.size(), original.size());
        // Whatever the server holds must be the unchanged beginning of the original file, however
        // far the transfer got.
        EXPECT_EQ(rig.fake.data, original.substr(0, rig.fake.data.size()));
    }
}

// The bytes a server holds are resumed only for the file they came from.
TEST(TusTransfer, ResumesOnlyTheFileWhoseBytesTheServerHolds) {
    struct Case {
        const char* name;
        std::function<void(tus::Job&)> change;
        bool resumes;
    };
    const Case cases[] = {
        {"the same file", [](tus::Job&) {}, true},
        {"a record written before files were identified", [](tus::Job& j) { j.source.reset(); },
         false},
        {"another file of the same size renamed over it",
         [](tus::Job& j) {
             testsupport::make_file(j.path.string() + ".new", 120, 9);
             std::filesystem::rename(j.path.string() + ".new", j.path);
         },
         false},
        {"rewritten in place to the same size",
         [](tus::Job& j) { testsupport::make_file(j.path, 120, 9); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto job = rig.job(120, rig.server.base_url() + "/files/old");
        // Applied after the job has recorded the file's identity and before the upload looks at
        // it, as if the change had happened between two runs.
        c.change(job);
        // The server holds half of a file of this size.
        rig.fake.exists = true;
        rig.fake.length = 120;
        // Filler that is not the file's real first half, so the result shows which bytes were
        // kept: a resume leaves 60 times 'o' before the file's second half, a fresh start leaves
        // no trace of it.
        rig.fake.data = std::string(60, 'o');
        auto r = rig.run(job);
        ASSERT_TRUE(r) << r.error().text();
        // If the identity does not match or is missing, the stored address is not even asked
        // about.
        EXPECT_EQ(rig.fake.count("HEAD"), c.resumes ? 1 : 0);
        EXPECT_EQ(rig.fake.count("POST"), c.resumes ? 0 : 1);
        const std::string now = testsupport::read_file(job.path);
        EXPECT_EQ(rig.fake.data, c.resumes ? std::string(60, 'o') + now.substr(60) : now);
        if (!c.resumes) {
            // The identity is measured again here, after the change, so the update must describe
            // the file that was sent and not the one in the old record.
            EXPECT_EQ(rig.updates.at(0), Update::at(rig.server.base_url() + "/files/1", rig.id()));
        }
    }
}

TEST(TusTransfer, UnreachableServerIsANetworkError) {
    Rig rig;
    auto job = rig.job(10);
    // Nothing is expected to listen on this port, so the connection itself fails and there is no
    // status to report.
    job.creation_url = "http://127.0.0.1:1/files";
    // A network error is retried, so two attempts keep the test to a single short wait.
    rig.tuning.max_attempts = 2;
    auto r = rig.run(job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TusError::Kind::Network);
    EXPECT_EQ(r.error().text().rfind("network: ", 0), 0u);
    // The error text may be shown or stored by a caller, so the token must not appear in it.
    EXPECT_EQ(r.error().text().find("secret"), std::string::npos);
}

TEST(TusTransfer, APathHoldingNulIsRefusedNotCutShort) {
    // As a hand-edited queue record could name it: the part before the NUL
    // is a real file, and must not be sent in the record's place.
    Rig rig;
    auto job = rig.job(10);
    // The length is given because a string built from the bare literal would end at the NUL and
    // add nothing: one NUL and six characters make 7.
    job.path = job.path.string() + std::string("\0.other", 7);
    auto r = rig.run(job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TusError::Kind::File);
    EXPECT_EQ(r.error().text(), "file: Invalid argument: the path holds a NUL byte");
    // Refused before the creation request, so no empty upload is left on the server.
    EXPECT_TRUE(rig.fake.seen.empty());
}
