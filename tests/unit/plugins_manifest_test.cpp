/*
 * Feeds JSON text to the manifest parser and checks which of three things happens: an entry is
 * read, an entry is quietly dropped, or the whole document is refused with a message. entry()
 * builds a valid entry and doc() wraps entries into a document, so most tests change one field and
 * see what follows. Texts that a json object cannot express, such as repeated keys, are written by
 * hand. The last test covers how the addresses of the manifest and its files are put together.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugins/manifest.h"

using nlohmann::json;

namespace {

// 64 hexadecimal digits, the length a SHA-256 digest must have.
const std::string kDigest(64, 'a');

// Holds just what an entry needs to be accepted. "platforms", "signed", "min_host_version" and
// "macos" are absent and therefore optional.
json entry(const std::string& host = "premiere") {
    return {{"host", host},       {"host_name", "Premiere Pro"},
            {"version", "1.0.0"}, {"artifact", "panel.zip"},
            {"sha256", kDigest},  {"install", {{"method", "upia"}}}};
}

std::string doc(const std::vector<json>& entries) {
    return json{{"version", "7"}, {"plugins", entries}}.dump();
}

}  // namespace

TEST(PluginManifest, ReadsEveryFieldAndKeepsOrder) {
    json e = entry();
    e["min_host_version"] = "25.1";
    e["signed"] = false;
    // A braced list of plain strings becomes a JSON array, while a list of pairs that start with a
    // string, as in "install" below, becomes an object.
    e["platforms"] = {"windows", "macos"};
    e["install"] = {{"method", "extract-folder"},
                    {"macos",
                     {{"dest", "~/x"},
                      {"admin", true},
                      {"prerequisite", {"defaults", "write"}},
                      {"uninstall", {"a", "b"}}}}};
    // A key the parser does not know is skipped, so newer manifests can carry extra data.
    e["unknown"] = {1, 2};
    auto m = plugins::parse_manifest(doc({e, entry("photoshop")}));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "7");
    ASSERT_EQ(m->plugins.size(), 2u);
    const auto& p = m->plugins[0];
    EXPECT_EQ(p.host, "premiere");
    EXPECT_EQ(p.min_host_version, "25.1");
    EXPECT_EQ(p.is_signed, false);
    EXPECT_EQ(p.install.method, "extract-folder");
    EXPECT_EQ(p.install.macos.dest, "~/x");
    EXPECT_TRUE(p.install.macos.admin);
    EXPECT_EQ(p.install.macos.prerequisite, (std::vector<std::string>{"defaults", "write"}));
    EXPECT_EQ(p.install.macos.uninstall, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m->plugins[1].host, "photoshop");
    // No "macos" section behaves like an empty one.
    EXPECT_FALSE(m->plugins[1].install.macos.dest);
    EXPECT_FALSE(m->plugins[1].install.macos.admin);
}

TEST(PluginManifest, NullCountsAsMissingForOptionalTexts) {
    json e = entry();
    // Null is treated as no list, so the entry stays. An empty list is different: it names no
    // platform and drops the entry.
    e["platforms"] = nullptr;
    e["signed"] = nullptr;
    e["min_host_version"] = nullptr;
    // Null is fine for these two, but not for "admin" or for "macos" itself, which fail the
    // document.
    e["install"]["macos"] = {{"dest", nullptr}, {"uninstall", nullptr}};
    auto m = plugins::parse_manifest(doc({e}));
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->plugins.size(), 1u);
    EXPECT_FALSE(m->plugins[0].is_signed);
    EXPECT_FALSE(m->plugins[0].install.macos.dest);
}

TEST(PluginManifest, FiltersDropEntriesSilently) {
    struct Case {
        const char* what;
        json field;
        const char* key;
        bool kept;
    };
    const std::string upper(64, 'F');
    // A bad value here costs only its own entry. Platforms must contain exactly "macos", without
    // blanks or other case. An artifact is a bare file name of ASCII letters, digits, dots, dashes
    // and underscores that does not begin with a dot; "a..b.zip" passes because its dots do not
    // form a parent step. A digest is 64 hexadecimal digits in either case, with nothing after
    // them.
    std::vector<Case> cases = {
        {"platforms []", json::array(), "platforms", false},
        {"platforms windows+macos", {"windows", "macos"}, "platforms", true},
        {"platforms macOS", {"macOS"}, "platforms", false},
        {"platforms blank macos", {" macos"}, "platforms", false},
        {"artifact with dash and digits", "panel_2-1.0.zip", "artifact", true},
        {"artifact a..b", "a..b.zip", "artifact", true},
        {"artifact leading dot", ".panel.zip", "artifact", false},
        {"artifact blank", "panel 2.zip", "artifact", false},
        {"artifact parent", "../panel.zip", "artifact", false},
        {"artifact slash", "a/b.zip", "artifact", false},
        {"artifact empty", "", "artifact", false},
        {"artifact accented", "pan\xc3\xa9l.zip", "artifact", false},
        {"digest upper case", upper, "sha256", true},
        {"digest 63", std::string(63, 'a'), "sha256", false},
        {"digest 65", std::string(65, 'a'), "sha256", false},
        {"digest trailing blank", kDigest + " ", "sha256", false},
        {"digest not hex", std::string(63, 'a') + "g", "sha256", false},
    };
    for (const auto& c : cases) {
        // The changed entry sits between two good ones, so the result shows that its neighbours
        // survive and keep their order.
        json e = entry("middle");
        e[c.key] = c.field;
        auto m = plugins::parse_manifest(doc({entry("first"), e, entry("last")}));
        ASSERT_TRUE(m) << c.what << ": " << m.error();
        std::vector<std::string> hosts;
        for (const auto& p : m->plugins) hosts.push_back(p.host);
        auto want = c.kept ? std::vector<std::string>{"first", "middle", "last"}
                           : std::vector<std::string>{"first", "last"};
        EXPECT_EQ(hosts, want) << c.what;
    }
}

TEST(PluginManifest, KeepsDuplicateHostsAndAnyVersionText) {
    json a = entry(), b = entry();
    // The version is plain text to the parser, so even an empty one is kept.
    b["version"] = "";
    b["host"] = "premiere";
    auto m = plugins::parse_manifest(doc({a, b}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->plugins.size(), 2u);
    // A list without plugins is a valid answer, not an error.
    auto empty = plugins::parse_manifest(R"({"version":"1","plugins":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->plugins.empty());
}

TEST(PluginManifest, ShapeErrorsFailTheWholeDocument) {
    const std::string prefix = "Could not read the plugin list: ";
    // Unlike the filters above, a wrong type, a missing required key or broken JSON says that the
    // document itself cannot be relied on, so no entry is returned.
    std::vector<std::pair<const char*, std::string>> cases;
    json no_install = entry();
    no_install.erase("install");
    cases.push_back({"no install", doc({no_install})});
    json signed_text = entry();
    signed_text["signed"] = "false";
    cases.push_back({"signed as text", doc({signed_text})});
    json macos_null = entry();
    macos_null["install"]["macos"] = nullptr;
    cases.push_back({"macos null", doc({macos_null})});
    json admin_null = entry();
    admin_null["install"]["macos"] = {{"admin", nullptr}};
    cases.push_back({"admin null", doc({admin_null})});
    json number_host = entry();
    number_host["host"] = 3;
    cases.push_back({"host number", doc({number_host})});
    // Written as text because a json object would keep just one of the two keys.
    cases.push_back({"two version keys", R"({"version":"1","version":"2","plugins":[]})"});
    cases.push_back({"trailing bytes", R"({"version":"1","plugins":[]} x)"});
    cases.push_back({"empty", ""});
    cases.push_back({"array", "[]"});
    cases.push_back({"no plugins", R"({"version":"1"})"});
    for (const auto& [what, text] : cases) {
        auto m = plugins::parse_manifest(text);
        ASSERT_FALSE(m) << what;
        EXPECT_EQ(m.error().rfind(prefix, 0), 0u) << what << ": " << m.error();
        // Asks for some detail after the prefix; the exact wording is checked in the next test.
        EXPECT_GT(m.error().size(), prefix.size()) << what;
    }
    // Blanks, tabs and line breaks are allowed around the document, unlike the stray "x" above.
    auto ws = plugins::parse_manifest(" \t\r\n{\"version\":\"1\",\"plugins\":[]}\n ");
    EXPECT_TRUE(ws);
}

TEST(PluginManifest, ErrorsNameTheirLineAndColumn) {
    const std::string prefix = "Could not read the plugin list: ";
    const std::string head = "{\"version\":\"1\",\n\"plugins\":[\n";
    // Cases reuse this in two ways. substr(1) drops the opening brace so that another key can go
    // first, and cutting the last two characters reopens "install" so that a key can be added
    // inside it.
    const std::string good =
        R"({"host":"h","host_name":"H","version":"1","artifact":"a.zip","sha256":")" + kDigest +
        R"(","install":{"method":"m"}})";
    struct Case {
        std::string what, text, detail;
    };
    // Columns start at 1 and mostly mark the last character read. In {"signed":"no" the closing
    // quote of the value is character 14. {"host":"h"} is found incomplete at its closing brace,
    // character 12. For [1] the column is 16, the bracket after the number. A repeated key is
    // reported at the end of its second name: 12 characters for {"host":"x", plus 6 for "host"
    // make 18. The text ,"macos":null adds 13.
    const std::vector<Case> cases = {
        {"a flag given as text", head + R"({"signed":"no",)" + good.substr(1) + "]}",
         "invalid type: string \"no\", expected a boolean at line 3, column 14"},
        {"an entry that is not an object", head + "true]}",
         "invalid type: boolean `true`, expected struct Entry at line 3, column 4"},
        {"a missing field", head + R"({"host":"h"}]})",
         "missing field `host_name` at line 3, column 12"},
        {"a list of non-texts", head + R"({"platforms":[1],)" + good.substr(1) + "]}",
         "invalid type: integer `1`, expected a string at line 3, column 16"},
        {"macos as null", head + good.substr(0, good.size() - 2) + R"(,"macos":null}}]})",
         "invalid type: null, expected struct MacSpec at line 3, column " +
             std::to_string(good.size() - 2 + 13)},
        {"the document not an object", "[]",
         "invalid type: sequence, expected struct Manifest at line 1, column 2"},
        {"a known key twice", head + R"({"host":"x",)" + good.substr(1) + "]}",
         "duplicate field `host` at line 3, column 18"},
    };
    for (const auto& c : cases) {
        auto m = plugins::parse_manifest(c.text);
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error(), prefix + c.detail) << c.what;
    }
}

TEST(PluginManifest, UnknownKeysMayRepeatWhateverTheyHold) {
    json e = entry();
    std::string text = doc({e});
    // Repeated unknown keys at every level, one of them twice at the top.
    text.insert(1, R"("x":1,"x":[2],)");
    // "install":{ is 11 characters long, so the new keys land right after its brace. The search
    // works because dump() writes no blanks.
    auto at = text.find(R"("install":{)") + 11;
    text.insert(at, R"("y":{},"y":null,)");
    // Repeating is an error for known keys alone; here the values even differ in type.
    auto m = plugins::parse_manifest(text);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->plugins.size(), 1u);
}

TEST(PluginManifest, AddressesDropEveryTrailingSlash) {
    EXPECT_EQ(plugins::manifest_url("https://h.example"),
              "https://h.example/updates/plugins/manifest.json");
    // All slashes at the end go, so the joined address has exactly one before "updates". A path
    // such as /base is kept.
    EXPECT_EQ(plugins::manifest_url("https://h.example///"),
              "https://h.example/updates/plugins/manifest.json");
    EXPECT_EQ(plugins::manifest_url("https://h.example/base/"),
              "https://h.example/base/updates/plugins/manifest.json");
    // An empty base leaves just the path.
    EXPECT_EQ(plugins::manifest_url(""), "/updates/plugins/manifest.json");
    // Plugin files sit in the same folder as the manifest.
    EXPECT_EQ(plugins::file_url("https://h.example//", "p.zip"),
              "https://h.example/updates/plugins/p.zip");
}
