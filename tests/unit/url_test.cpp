/*
 * Checks the URL parser, its setters, its error texts and its origin comparison. The conformance
 * tests read JSON case tables from the source tree, pick cases with a predicate, parse each input
 * against its optional base and compare the result, component by component, with the expected
 * strings. Two predicates split the parsing table into HTTP successes, HTTP failures and the rest,
 * and fixed counts show that no group has silently shrunk. The remaining tests use small inline
 * tables or single URLs to pin down behaviour such as exact error wording and what a setter
 * encodes.
 */
#include "url.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/paths.h"

namespace {

using nlohmann::json;

// Returns the document by value, so a range-for over the result keeps it alive for the whole loop.
// Malformed JSON throws and fails the calling test.
json load(const char* name) {
    return json::parse(testsupport::read_file(testsupport::source_dir() / "tests/data/url" / name));
}

// Only `s` is folded, so `prefix` must be given in lower case. The cast matters because
// std::tolower is undefined for negative char values, which non-ASCII bytes can be.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// Looks at the raw text without parsing it, so an input with a leading space before "http:" does
// not match.
bool http_like(std::string_view s) {
    return starts_with_ci(s, "http:") || starts_with_ci(s, "https:");
}

// The components a browser's URL object shows, keyed as the data names them.
std::string component(const url::Url& u, const std::string& key) {
    if (key == "href") return u.href();
    if (key == "origin") return u.origin();
    if (key == "protocol") return u.scheme + ":";
    if (key == "username") return u.username;
    if (key == "password") return u.password;
    if (key == "host") return u.host_port();
    // A missing host and an empty host both read as "" here, so this comparison cannot tell them
    // apart.
    if (key == "hostname") return u.host.value_or("");
    if (key == "port") return u.port ? std::to_string(*u.port) : "";
    if (key == "pathname") return u.pathname();
    if (key == "search") return u.search();
    if (key == "hash") return u.hash();
    // This failure is non-fatal: the test is marked failed and the caller goes on with an empty
    // string.
    ADD_FAILURE() << "unknown component " << key;
    return {};
}

constexpr const char* kComponents[] = {"href",     "origin", "protocol", "username",
                                       "password", "host",   "hostname", "port",
                                       "pathname", "search", "hash"};

// Runs the parsing cases that `pick` selects; returns how many ran.
template <class Pick>
int run_parse_cases(Pick pick) {
    int checked = 0;
    for (const auto& c : load("urltestdata.json")) {
        // The object check must come first, because the predicates look up keys and that throws on
        // a plain string entry.
        if (!c.is_object() || !pick(c)) continue;
        // Counted before parsing, so the total measures which cases were selected, not how many
        // passed.
        ++checked;
        const std::string input = c.at("input");
        std::optional<url::Url> base;
        if (!c.at("base").is_null()) {
            auto b = url::parse(c.at("base").get<std::string>());
            if (!b) {
                ADD_FAILURE() << "base of " << json(input).dump() << ": " << b.error();
                continue;
            }
            base = *b;
        }
        // The pointer refers into the local optional, which outlives the call.
        auto u = url::parse(input, base ? &*base : nullptr);
        if (c.value("failure", false)) {
            // The streamed message is evaluated only when the expectation fails, so href() is not
            // reached on a result without a value.
            EXPECT_FALSE(u) << "input " << json(input).dump() << " parsed as " << u->href();
            continue;
        }
        if (!u) {
            ADD_FAILURE() << "input " << json(input).dump() << " failed: " << u.error();
            continue;
        }
        for (const char* key : kComponents) {
            if (!c.contains(key)) continue;
            EXPECT_EQ(component(*u, key), c.at(key).get<std::string>())
                << key << " of input " << json(input).dump();
        }
    }
    return checked;
}

bool is_failure(const json& c) {
    return c.value("failure", false);
}

// Sorted by input or base, so a relative input that fails against an http base counts too.
bool http_failure(const json& c) {
    return is_failure(c) &&
           (http_like(c.at("input").get<std::string>()) ||
            (!c.at("base").is_null() && http_like(c.at("base").get<std::string>())));
}

// Sorted by the expected href, so a relative input resolved against an https base belongs here.
// Testing is_failure first avoids looking up href in a failure case.
bool http_success(const json& c) {
    return !is_failure(c) && http_like(c.at("href").get<std::string>());
}

TEST(UrlConformance, HttpAndHttpsCasesParseAsBrowsersDo) {
    EXPECT_EQ(run_parse_cases(http_success), 229);
}

TEST(UrlConformance, HttpAndHttpsFailureCasesFail) {
    EXPECT_EQ(run_parse_cases(http_failure), 204);
}

// Other schemes only need their scheme and host told apart, but the parser
// follows the standard for them too, and a slip there often hides a slip in
// shared code.
TEST(UrlConformance, OtherSchemesParseAsBrowsersDo) {
    // The two predicates cannot both hold, as one requires is_failure and the other its opposite.
    // The remainder is therefore 869 - 229 - 204 = 436 cases, and each object in the table runs in
    // exactly one of the three tests.
    EXPECT_EQ(run_parse_cases([](const json& c) { return !http_success(c) && !http_failure(c); }),
              869 - 229 - 204);
}

TEST(UrlConformance, PathnameAndSearchSettersOnHttpUrls) {
    const json data = load("setters_tests.json");
    int checked = 0;
    for (const char* setter : {"pathname", "search"}) {
        for (const auto& c : data.at(setter)) {
            const std::string href = c.at("href");
            if (!http_like(href)) continue;
            // Parsed afresh for each case, so one setter call never sees the result of another.
            auto u = url::parse(href);
            ASSERT_TRUE(u) << href;
            const std::string value = c.at("new_value");
            if (std::string(setter) == "pathname")
                u->set_pathname(value);
            else
                u->set_search(value);
            ++checked;
            for (const auto& [key, expected] : c.at("expected").items())
                EXPECT_EQ(component(*u, key), expected.get<std::string>())
                    << key << " after setting " << setter << " of " << href << " to "
                    << json(value).dump();
        }
    }
    // Total over both setters, not for each one.
    EXPECT_EQ(checked, 21);
}

TEST(UrlErrors, EachFailureHasItsOwnText) {
    auto mailto = url::parse("mailto:someone@example.com");
    ASSERT_TRUE(mailto);
    struct Case {
        const char* input;
        const url::Url* base;
        const char* error;
    };
    // The first literal is split after \xBD because a hex escape takes every hex digit that
    // follows, and the "a" of "ample" is one. Port 65536 is one above the largest 16-bit value,
    // and 256 is one above the largest IPv4 octet.
    const Case cases[] = {
        {"https://", nullptr, "empty host"},
        {"https://ex\xEF\xBF\xBD"
         "ample.com/",
         nullptr, "invalid international domain name"},
        {"http://example.com:65536/", nullptr, "invalid port number"},
        {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
        {"http://[::1/", nullptr, "invalid IPv6 address"},
        {"http://a<b/", nullptr, "invalid domain character"},
        {"example.com", nullptr, "relative URL without a base"},
        {"page", &*mailto, "relative URL with a cannot-be-a-base base"},
    };
    for (const auto& c : cases) {
        auto u = url::parse(c.input, c.base);
        ASSERT_FALSE(u) << c.input;
        EXPECT_EQ(u.error(), c.error) << c.input;
    }
}

TEST(UrlErrors, InputOver4GBIsRefusedUnread) {
    // Address space only: the pages are never touched, so no memory is used.
    const std::size_t size = (std::size_t{1} << 32) + 1;
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GB of address space";
    auto u = url::parse(std::string_view(static_cast<const char*>(p), size));
    // Unmapped before the assertions, since a failed ASSERT returns from the test at once and
    // would leave the mapping behind.
    munmap(p, size);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), "URLs more than 4 GB are not supported");
}

TEST(UrlSetters, QuerySetterKeepsWhatItIsGiven) {
    auto u = url::parse("https://hub.example/api/v1/me?old=1#f");
    ASSERT_TRUE(u);
    u->set_query("wait=25 s");
    EXPECT_EQ(u->href(), "https://hub.example/api/v1/me?wait=25%20s#f");
    u->set_query("?x");
    EXPECT_EQ(u->search(), "??x");
    u->set_query(std::nullopt);
    EXPECT_EQ(u->href(), "https://hub.example/api/v1/me#f");
}

TEST(UrlSetters, PathnameSetterEncodesAndResolvesDots) {
    auto u = url::parse("https://user:pw@hub.example:8443/app/?q#f");
    ASSERT_TRUE(u);
    // The ".." drops "a b", leaving /api/v1/projects/x. The "?" and "#" become %3F and %23, so
    // they cannot start a new query or fragment, and the existing ?q and #f stay.
    u->set_pathname("/api/v1/projects/a b/../x?y#z");
    EXPECT_EQ(u->href(), "https://user:pw@hub.example:8443/api/v1/projects/x%3Fy%23z?q#f");
}

TEST(UrlOrigin, SameOriginTable) {
    struct Case {
        const char* what;
        const char* a;
        const char* b;
        bool same;
    };
    // Opaque origins compare unequal even for identical text, and so do strings that fail to
    // parse. The ".evil" row would catch a comparison that only matched host prefixes.
    const Case cases[] = {
        {"same host, other path", "https://hub.example/a?q", "https://hub.example/b", true},
        {"default port written out", "https://hub.example:443/", "https://hub.example", true},
        {"host case folds", "http://HUB.example:8080", "http://hub.example:8080/x", true},
        {"other scheme", "http://hub.example", "https://hub.example", false},
        {"other port", "http://hub.example:8080", "http://hub.example:8081", false},
        {"other host", "https://hub.example", "https://hub.example.evil", false},
        {"user info does not count", "https://u:p@hub.example/", "https://hub.example/", true},
        {"opaque equals nothing", "about:blank", "about:blank", false},
        {"file is opaque", "file:///tmp/a", "file:///tmp/a", false},
        {"private scheme is opaque", "sabrook://localhost/", "sabrook://localhost/", false},
        {"unparsable", "http://[::1", "http://[::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url::same_origin(c.a, c.b), c.same) << c.what;
}

}  // namespace
