// Hub address rules, id texts, status checks and reply records: pure code.
#include "hub.h"

#include <gtest/gtest.h>

using hub::HubError;
using hub::json;
using hub::Raw;

namespace {

std::string text_of(const HubError& e) {
    return e.text();
}

}  // namespace

TEST(HubAddress, NormalizeGivesTheOriginOrTheParsersText) {
    struct Case {
        std::string in;
        std::string out;  // the address, or the error's display text
        bool ok;
    };
    std::vector<Case> cases = {
        {"  HTTPS://Hub.Example.COM:443/path?q=1#frag \t\n", "https://hub.example.com", true},
        {"http://hub.example:8080/", "http://hub.example:8080", true},
        {"http://hub.example:443", "http://hub.example:443", true},
        {"https://user:secret@hub.example/x", "https://hub.example", true},
        {"http://[::1]:8080/x", "http://[::1]:8080", true},
        {"https://b\xC3\xBC"
         "cher.example",
         "https://xn--bcher-kva.example", true},
        {"\xE2\x80\x83https://h.example\xE3\x80\x80", "https://h.example", true},  // Unicode blanks
        {"hub.example.com", "bad hub url: relative URL without a base", false},
        {"", "bad hub url: relative URL without a base", false},
        {"   ", "bad hub url: relative URL without a base", false},
        {"https://", "bad hub url: empty host", false},
        {"http://h.example:65536", "bad hub url: invalid port number", false},
        {"ftp://h.example", "bad hub url: must be http(s)://host[:port]", false},
        {"file:///etc/passwd", "bad hub url: must be http(s)://host[:port]", false},
        {"mailto:a@b.example", "bad hub url: must be http(s)://host[:port]", false},
    };
    for (const auto& tc : cases) {
        auto r = hub::normalize_hub_url(tc.in);
        ASSERT_EQ(bool(r), tc.ok) << tc.in;
        if (r) {
            EXPECT_EQ(*r, tc.out) << tc.in;
        } else {
            EXPECT_EQ(r.error().kind, HubError::Kind::BadUrl);
            EXPECT_EQ(text_of(r.error()), tc.out) << tc.in;
        }
    }
}

TEST(HubAddress, ApiUrlReplacesPathAndQuery) {
    struct Case {
        std::string base, path;
        std::optional<std::string> query;
        std::string out;
    };
    std::vector<Case> cases = {
        {"https://h.example", "me", std::nullopt, "https://h.example/api/v1/me"},
        {"https://h.example", "/me", std::nullopt, "https://h.example/api/v1/me"},
        {"https://h.example", "//me", std::nullopt, "https://h.example/api/v1/me"},
        {"https://h.example", "relay/outbox", "wait=25",
         "https://h.example/api/v1/relay/outbox?wait=25"},
        {"https://h.example", "me", "", "https://h.example/api/v1/me"},
        {"https://h.example/app/?x=1#frag", "me", std::nullopt, "https://h.example/api/v1/me#frag"},
        {"https://h.example/?x=1", "me", "a=1 2", "https://h.example/api/v1/me?a=1%202"},
        {"https://h.example", "me", "?x", "https://h.example/api/v1/me??x"},
        {"https://h.example", "projects/a b/versions", std::nullopt,
         "https://h.example/api/v1/projects/a%20b/versions"},
        {"https://h.example", "a/../me", std::nullopt, "https://h.example/api/v1/me"},
        {"https://h.example", "x?y#z", std::nullopt, "https://h.example/api/v1/x%3Fy%23z"},
        {"https://h.example", "%41", std::nullopt, "https://h.example/api/v1/%41"},
        {"http://u:p@h.example:8080", "me", std::nullopt, "http://u:p@h.example:8080/api/v1/me"},
    };
    for (const auto& tc : cases) {
        std::optional<std::string_view> q;
        if (tc.query) q = *tc.query;
        auto r = hub::api_url(tc.base, tc.path, q);
        ASSERT_TRUE(r) << tc.base << " " << tc.path;
        EXPECT_EQ(r->href(), tc.out) << tc.base << " " << tc.path;
    }
    auto bad = hub::api_url("not a url", "me");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), HubError::bad_url("relative URL without a base"));
}

TEST(HubAddress, ResolveFollowsTheStandard) {
    struct Case {
        std::string base, ref, out;
        bool ok = true;
    };
    std::vector<Case> cases = {
        {"https://h.example", "/tus/files", "https://h.example/tus/files"},
        {"https://h.example", "https://other.example/x?y", "https://other.example/x?y"},
        {"https://h.example", "", "https://h.example/"},
        {"https://h.example/a/b", "c", "https://h.example/a/c"},
        {"https://h.example/a?x", "?y", "https://h.example/a?y"},
        {"https://h.example", "//other.example/p", "https://other.example/p"},
        {"not a url", "/x", "bad hub url: relative URL without a base", false},
        {"https://h.example", "http://[::1", "bad hub url: invalid IPv6 address", false},
    };
    for (const auto& tc : cases) {
        auto r = hub::resolve_hub_url(tc.base, tc.ref);
        ASSERT_EQ(bool(r), tc.ok) << tc.base << " " << tc.ref;
        EXPECT_EQ(r ? *r : text_of(r.error()), tc.out);
    }
}

TEST(HubAddress, ProxyTailAllowsOnlyListedMethodsAndPlainSegments) {
    struct Case {
        std::string method, path;
        std::optional<std::string> out;
    };
    std::vector<Case> cases = {
        {"GET", "/projects/12/notes", "projects/12/notes"},
        {"GET", "///me", "me"},
        {"GET", "a.b/c_d-e", "a.b/c_d-e"},
        {"GET", "me/", std::nullopt},
        {"GET", "me//x", std::nullopt},
        {"GET", "a/../b", std::nullopt},
        {"GET", "a/./b", std::nullopt},
        {"GET", "a%2Fb", std::nullopt},
        {"GET", "caf\xC3\xA9", std::nullopt},
        {"GET", "", std::nullopt},
        {"GET", "/", std::nullopt},
        {"POST", "presence", "presence"},
        {"POST", "/presence", "presence"},
        {"POST", "presence/x", std::nullopt},
        {"POST", "Presence", std::nullopt},
        {"POST", "notes/1", std::nullopt},
        {"PATCH", "notes/abc-1", "notes/abc-1"},
        {"PATCH", "notes", std::nullopt},
        {"PATCH", "notes/a/b", std::nullopt},
        {"PATCH", "projects/1", std::nullopt},
        {"get", "me", std::nullopt},
        {"DELETE", "notes/1", std::nullopt},
        {"PUT", "presence", std::nullopt},
        {"HEAD", "me", std::nullopt},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(hub::proxy_tail(tc.method, tc.path), tc.out) << tc.method << " " << tc.path;
}

TEST(HubAddress, IdStringTakesPlainIdsOnly) {
    struct Case {
        json value;
        std::optional<std::string> out;
    };
    std::vector<Case> cases = {
        {42, "42"},
        {-7, "-7"},
        {json(18446744073709551615ull), "18446744073709551615"},
        {"abc_DEF-9", "abc_DEF-9"},
        {json::parse("1e300"), "1e300"},  // a double written in exponent form
        {json::parse("1e-7"), "1e-7"},
        {1.5, std::nullopt},
        {json::parse("100.0"), std::nullopt},
        {json::parse("2.5e20"), std::nullopt},
        {"", std::nullopt},
        {"a b", std::nullopt},
        {"a.b", std::nullopt},
        {" a", std::nullopt},
        {"a/b", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
        {json::array({1}), std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const auto& tc : cases) EXPECT_EQ(hub::id_string(tc.value), tc.out) << tc.value.dump();
}

TEST(HubReply, CheckFindsTheHubsMessage) {
    std::string html = "<html>" + std::string(5000, 'x');
    std::string e_acute;
    for (int i = 0; i < 300; ++i) e_acute += "\xC3\xA9";
    std::string long_message(300, 'm');
    struct Case {
        std::uint16_t status;
        std::string body;
        std::optional<std::string> message;  // none: passes
    };
    std::vector<Case> cases = {
        {200, "anything", std::nullopt},
        {204, "", std::nullopt},
        {299, "", std::nullopt},
        {199, "", ""},
        {300, "", ""},
        {500, R"({"error":{"message":"boom"}})", "boom"},
        // The hub's own message is cut as a plain body is.
        {500, R"({"error":{"message":")" + long_message + "\"}}", long_message.substr(0, 200)},
        {500, R"({"error":{"message":")" + e_acute + "\"}}", e_acute.substr(0, 400)},
        {400, R"({"error":"plain"})", R"({"error":"plain"})"},
        {400, R"({"error":{"message":5}})", R"({"error":{"message":5}})"},
        {400, R"({"error":{"message":"m"}} x)", R"({"error":{"message":"m"}} x)"},
        {502, html, html.substr(0, 200)},
        {503, e_acute, e_acute.substr(0, 400)},
        {500,
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {500, "", ""},
    };
    for (const auto& tc : cases) {
        auto r = hub::check(Raw{tc.status, std::nullopt, tc.body});
        ASSERT_EQ(bool(r), !tc.message) << tc.status << " " << tc.body.substr(0, 40);
        if (!r) {
            EXPECT_EQ(r.error(), HubError::status_error(tc.status, *tc.message));
        }
    }
    auto boom = hub::check(Raw{500, std::nullopt, R"({"error":{"message":"boom"}})"});
    EXPECT_EQ(text_of(boom.error()), "hub answered 500: boom");
}

TEST(HubReply, ErrorTexts) {
    EXPECT_EQ(text_of(HubError::not_signed_in()), "not signed in");
    EXPECT_EQ(text_of(HubError::bad_url("empty host")), "bad hub url: empty host");
    EXPECT_EQ(text_of(HubError::network("x")), "network: x");
    EXPECT_EQ(text_of(HubError::status_error(404, "gone")), "hub answered 404: gone");
    EXPECT_EQ(text_of(HubError::decode("y")), "unexpected response: y");
}

TEST(HubReply, DecodesMe) {
    struct Case {
        std::string body;
        std::optional<hub::Me> out;
        std::string error_has = "";
    };
    std::vector<Case> cases = {
        {R"({"user":{"display_name":"Ann"},"needs_you_count":3})", hub::Me{{"Ann"}, 3}},
        {R"( {"x":[1],"user":{"display_name":"","y":null},"needs_you_count":0,"z":{}} )",
         hub::Me{{""}, 0}},
        {R"({"user":{"display_name":"A"},"needs_you_count":4294967295})",
         hub::Me{{"A"}, 4294967295u}},
        {R"({"user":{"display_name":"A"},"a":1,"a":2,"needs_you_count":1})", hub::Me{{"A"}, 1}},
        {R"({"user":{"display_name":"A"}})", std::nullopt,
         "missing field `needs_you_count` at line 1, column 29"},
        {R"({"user":{"display_name":"A"},"needs_you_count":-1})", std::nullopt,
         "invalid value: integer `-1`"},
        {R"({"user":{"display_name":"A"},"needs_you_count":1.5})", std::nullopt,
         "invalid type: floating point `1.5`"},
        {R"({"user":{"display_name":"A"},"needs_you_count":4294967296})", std::nullopt,
         "invalid value: integer `4294967296`"},
        {R"({"user":{"display_name":null},"needs_you_count":1})", std::nullopt,
         "invalid type: null"},
        {R"({"user":{"display_name":"A"},"user":{"display_name":"B"},"needs_you_count":1})",
         std::nullopt, "duplicate field `user`"},
        {R"({"user":{"display_name":"A","display_name":"B"},"needs_you_count":1})", std::nullopt,
         "duplicate field `display_name`"},
        {R"([1])", std::nullopt, "invalid type: sequence, expected struct Me"},
        {R"({"user":"A","needs_you_count":1})", std::nullopt,
         "invalid type: string \"A\", expected struct MeUser"},
        {R"({"user":{"display_name":"A"},"needs_you_count":1} x)", std::nullopt, "line 1"},
        {"", std::nullopt, "line 1"},
    };
    for (const auto& tc : cases) {
        auto r = hub::decode<hub::Me>(Raw{200, "application/json", tc.body});
        ASSERT_EQ(bool(r), bool(tc.out)) << tc.body << (r ? "" : " -> " + r.error().detail);
        if (r) {
            EXPECT_EQ(r->user.display_name, tc.out->user.display_name);
            EXPECT_EQ(r->needs_you_count, tc.out->needs_you_count);
        } else {
            EXPECT_EQ(r.error().kind, HubError::Kind::Decode);
            EXPECT_NE(r.error().detail.find(tc.error_has), std::string::npos)
                << tc.body << " -> " << r.error().detail;
        }
    }
    // A failed status is reported as such; its body is never parsed.
    auto status = hub::decode<hub::Me>(Raw{404, std::nullopt, "{}"});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), HubError::status_error(404, "{}"));
}

TEST(HubReply, DecodesVersionCreated) {
    auto decode = [](std::string body) {
        return hub::decode<hub::VersionCreated>(Raw{201, std::nullopt, std::move(body)});
    };
    auto full = decode(
        R"({"version":{"id":7,"stills":[{"id":"s2"},{"id":null}]},"upload":{"url":"/tus","max_bytes":100}})");
    ASSERT_TRUE(full) << full.error().detail;
    EXPECT_EQ(full->version.id, json(7));
    ASSERT_EQ(full->version.stills.size(), 2u);
    EXPECT_EQ(full->version.stills[0].id, json("s2"));
    EXPECT_TRUE(full->version.stills[1].id.is_null());
    EXPECT_EQ(full->upload.url, "/tus");
    EXPECT_EQ(full->upload.max_bytes, 100u);

    auto plain = decode(R"({"version":{"id":null},"upload":{"url":"u","max_bytes":null}})");
    ASSERT_TRUE(plain) << plain.error().detail;
    EXPECT_TRUE(plain->version.id.is_null());
    EXPECT_TRUE(plain->version.stills.empty());
    EXPECT_EQ(plain->upload.max_bytes, std::nullopt);
    ASSERT_TRUE(decode(R"({"version":{"id":1},"upload":{"url":"u"}})"));

    struct Bad {
        std::string body, error_has;
    };
    std::vector<Bad> bad = {
        {R"({"version":{"id":1,"stills":null},"upload":{"url":"u"}})", "invalid type: null"},
        {R"({"version":{"id":1},"upload":{}})", "missing field `url`"},
        {R"({"version":{},"upload":{"url":"u"}})", "missing field `id`"},
        {R"({"version":{"id":1},"upload":{"url":"u"},"upload":{"url":"v"}})",
         "duplicate field `upload`"},
        {R"({"version":{"id":1,"stills":[{}]},"upload":{"url":"u"}})", "missing field `id`"},
        {R"({"version":{"id":1,"stills":[1]},"upload":{"url":"u"}})", "expected struct StillRef"},
        {R"({"version":1,"upload":{"url":"u"}})", "expected struct VersionRef"},
        {R"({"version":{"id":1},"upload":{"url":"u","max_bytes":-1}})", "invalid value"},
        {R"({"version":{"id":1}})", "missing field `upload`"},
        {R"({"version":{"id":1,"stills":true},"upload":{"url":"u"}})",
         "invalid type: boolean `true`, expected a sequence at line 1, column 32"},
        {R"({"version":{"id":1,"stills":[{"id":1,"id":2}]},"upload":{"url":"u"}})",
         "duplicate field `id` at line 1, column 41"},
    };
    for (const auto& tc : bad) {
        auto r = decode(tc.body);
        ASSERT_FALSE(r) << tc.body;
        EXPECT_EQ(r.error().kind, HubError::Kind::Decode);
        EXPECT_NE(r.error().detail.find(tc.error_has), std::string::npos)
            << tc.body << " -> " << r.error().detail;
    }
}

// A reply nested deep enough used to cost time and memory growing with the
// square of its depth; now it is refused at the depth limit, in one pass.
TEST(HubReply, DeepRepliesAreRefusedQuickly) {
    const std::size_t depth = 150000;  // about 300 KB
    std::string deep = R"({"user":{"display_name":"A"},"needs_you_count":1,"x":)" +
                       std::string(depth, '[') + std::string(depth, ']') + "}";
    auto me = hub::decode<hub::Me>(Raw{200, std::nullopt, deep});
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().detail, "recursion limit exceeded at line 1, column 181");
    auto value = hub::decode<json>(Raw{200, std::nullopt, std::string(depth, '{')});
    ASSERT_FALSE(value);
    // An error reply's message is looked for under the same limit.
    auto status = hub::check(Raw{500, std::nullopt, std::string(depth, '[')});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().status, 500);
    // Known keys repeated deeper than a record looks are not refused.
    auto ok = hub::decode<hub::Me>(Raw{
        200, std::nullopt,
        R"({"user":{"display_name":"A","n":{"display_name":1,"display_name":2}},"needs_you_count":1})"});
    EXPECT_TRUE(ok) << ok.error().detail;
}

TEST(HubReply, DecodesJsonValues) {
    auto ok = hub::decode<json>(Raw{200, std::nullopt, R"( {"items":[]} )"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, json::parse(R"({"items":[]})"));
    auto empty = hub::decode<json>(Raw{204, std::nullopt, ""});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, HubError::Kind::Decode);
}

TEST(HubReply, WritesMeCompactlyInDeclaredOrder) {
    EXPECT_EQ(hub::write(hub::Me{{""}, 0}), R"({"user":{"display_name":""},"needs_you_count":0})");
    EXPECT_EQ(hub::write(hub::Me{{"Zo\xC3\xAB \"Q\""}, 12}),
              "{\"user\":{\"display_name\":\"Zo\xC3\xAB \\\"Q\\\"\"},\"needs_you_count\":12}");
}
