/*
 * Checks the page files built into the program against their sources in the ui folder, and the
 * answers given for page addresses. The first test compares each stored file with its source; the
 * second uses the same sources to tell which file an address was answered with. The last looks
 * inside the page for its content policy.
 */
#include "app/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/paths.h"

namespace {

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string source(const std::string& name) {
    std::ifstream in(testsupport::source_dir() / "ui" / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Assets, EveryPageFileIsStoredCompressedAndDecodesToItsSource) {
    std::size_t stored = 0, decoded = 0;
    for (const auto& entry : assets::table()) {
        auto body = assets::file(entry.key);
        ASSERT_TRUE(body) << entry.key;
        // Keys begin with a slash, which is cut off to get the file name: "/index.html" is
        // compared with ui/index.html.
        EXPECT_EQ(*body, source(std::string(entry.key.substr(1)))) << entry.key;
        stored += entry.stored.size();
        decoded += body->size();
    }
    // Fixes the number of files, so one added or lost is noticed; the loop alone would pass over
    // an empty table without a single check.
    EXPECT_EQ(assets::table().size(), 4u);
    // Compares the sums, so a single small file may grow when compressed.
    EXPECT_LT(stored, decoded);
    EXPECT_FALSE(assets::file("/nope.js"));
    EXPECT_FALSE(assets::file("index.html")) << "keys begin with /";
}

TEST(Assets, Answers) {
    struct Case {
        const char* what;
        const char* url;
        const char* file;  // the file served
        const char* type;
    };
    // Whatever names no file is answered with the page and status 200, and the type is that of the
    // file served: a missing logo.png comes as text/html. The rows with a wrong host or scheme ask
    // for files that do exist, so getting index.html shows that the address was turned down, not
    // that the file was missing. In the last row ".." at the root goes nowhere, which leaves
    // /settings.css.
    const Case cases[] = {
        {"the page", "sabrook://localhost/index.html", "index.html", "text/html"},
        {"the page with a trailing slash", "sabrook://localhost/index.html/", "index.html",
         "text/html"},
        {"the root", "sabrook://localhost/", "index.html", "text/html"},
        {"no path", "sabrook://localhost", "index.html", "text/html"},
        {"a script with a query", "sabrook://localhost/l10n.js?x=1", "l10n.js", "text/javascript"},
        {"a script with a fragment", "sabrook://localhost/settings.js#a", "settings.js",
         "text/javascript"},
        {"the style sheet", "sabrook://localhost/settings.css", "settings.css", "text/css"},
        {"a percent-encoded dot", "sabrook://localhost/settings%2Ecss", "settings.css", "text/css"},
        {"the name without its ending", "sabrook://localhost/index", "index.html", "text/html"},
        {"an image that is not there: the page, typed as what it is",
         "sabrook://localhost/logo.png", "index.html", "text/html"},
        {"a script that is not there", "sabrook://localhost/evil.js", "index.html", "text/html"},
        {"capitals do not match", "sabrook://localhost/Index.html", "index.html", "text/html"},
        {"a look-alike host names no file", "sabrook://localhost.evil/settings.js", "index.html",
         "text/html"},
        {"a user before the host names no file", "sabrook://localhost@x/settings.js", "index.html",
         "text/html"},
        {"another host names no file", "sabrook://evil/settings.css", "index.html", "text/html"},
        {"not even the scheme", "https://localhost/settings.css", "index.html", "text/html"},
        {"an invalid escape", "sabrook://localhost/%ff.js", "index.html", "text/html"},
        {"a climb", "sabrook://localhost/../settings.css", "settings.css", "text/css"},
    };
    for (const auto& c : cases) {
        auto r = assets::answer(c.url);
        EXPECT_EQ(r.status, 200) << c.what;
        EXPECT_EQ(r.media_type, c.type) << c.what;
        EXPECT_EQ(r.body, source(c.file)) << c.what;
    }
}

// A policy given in a meta element does not cover what stands before it, so it has to come first.
TEST(Assets, ThePageCarriesItsPolicyFirstInItsHead) {
    auto page = assets::file("/index.html");
    ASSERT_TRUE(page);
    auto head = page->find("<head>");
    auto policy = page->find("<meta http-equiv=\"Content-Security-Policy\"");
    ASSERT_NE(policy, std::string::npos);
    // Starting one past the "<" of the head tag finds the next tag, which must be the policy's
    // own; even a comment in between would fail.
    EXPECT_EQ(page->find('<', head + 1), policy) << "the first element of the head";
    EXPECT_NE(page->find("script-src 'self'", policy), std::string::npos);
}

}  // namespace
