/*
 * Checks how installed host applications are found and how their versions are read and ranked. The
 * tests go from the parts to the whole: parsing a version text, ordering two of them, the table
 * from key to application name, reading Info.plist as XML or binary, and last detect, which needs
 * all of these to pick a bundle from a folder. The helpers write the fixtures, and tests that
 * touch the disk use a temporary folder of their own. The binary fixtures on disk need python3.
 */
#include <gtest/gtest.h>

#include "plugins/hosts.h"
#include "support/bplist.h"
#include "support/paths.h"
#include "support/plugin_tools.h"

using testsupport::TempDir;
using testsupport::write_file;

namespace {

// inner goes into the top-level dict as it is, without escaping, so cases can pass entities,
// comments or nested dicts.
std::string xml_plist(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           inner + "</dict>\n</plist>\n";
}

std::string version_plist(const std::string& v) {
    return xml_plist(
        "  <key>CFBundleName</key>\n  <string>X</string>\n"
        "  <key>CFBundleShortVersionString</key>\n  <string>" +
        v + "</string>\n");
}

// app is the .app folder itself. It need not exist, as write_file has to make the missing folders.
void bundle(const std::filesystem::path& app, const std::string& plist) {
    write_file(app / "Contents" / "Info.plist", plist);
}

// A binary property list written by Python's plistlib.
void binary_plist(const std::filesystem::path& out, const std::string& py_dict) {
    // The shell's redirection does not create folders, so the parent must exist before the command
    // runs. py_dict stands inside a single-quoted argument and must not contain a single quote
    // itself.
    std::filesystem::create_directories(out.parent_path());
    testsupport::sh("python3 -c 'import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps(" +
                    py_dict + ", fmt=plistlib.FMT_BINARY))' > '" + out.string() + "'");
}

}  // namespace

TEST(PluginVersions, ParsesStrictAndLooseForms) {
    struct Case {
        const char* text;
        std::optional<std::string> want;  // "M.m.p" or none
    };
    // Missing parts become 0 and whatever follows the third part is dropped, even if it is no
    // number. Leading zeros, a plus sign and outer blanks are accepted. The two long numbers are
    // the largest 64-bit value and the one after it, which must be refused and not wrap round to
    // 0.
    std::vector<Case> cases = {
        {"25.1", "25.1.0"},
        {"25", "25.0.0"},
        {"2024.1.2.3", "2024.1.2"},
        {"2024.1.2.x", "2024.1.2"},
        {"01.02.03", "1.2.3"},
        {"+3.1", "3.1.0"},
        {" 7.0.1 ", "7.0.1"},
        {"V7.0.1", std::nullopt},
        {"7.0.1 beta", std::nullopt},
        {"1..2", std::nullopt},
        {"-1.0", std::nullopt},
        {"", std::nullopt},
        {"18446744073709551615", "18446744073709551615.0.0"},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = plugins::parse_version(c.text);
        if (!c.want) {
            EXPECT_FALSE(v) << c.text;
            continue;
        }
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(std::to_string(v->major) + "." + std::to_string(v->minor) + "." +
                      std::to_string(v->patch),
                  *c.want)
            << c.text;
        EXPECT_TRUE(v->pre.empty() && v->build.empty()) << c.text;
    }
    // The strict form keeps the pre-release and build parts, split at the dots and stored as text,
    // numbers included.
    auto full = plugins::parse_version("1.2.3-beta.2+build.7");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->pre, (std::vector<std::string>{"beta", "2"}));
    EXPECT_EQ(full->build, (std::vector<std::string>{"build", "7"}));
}

TEST(PluginVersions, OrderFollowsSemverThenBuild) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // newer is strict, so equal versions give false both ways. A text that does not parse loses to
    // one that does. Numeric parts compare by value, so beta.11 beats beta.2 although it sorts
    // lower as text; a word beats a number, and a longer list beats its own beginning. Build
    // parts, which semver leaves out of the order, are compared last.
    std::vector<Case> cases = {
        {"1.10.0", "1.9.0", true},
        {"1.0.0", "1.0.0", false},
        {"1.0.0", "1.0.0-rc.1", true},
        {"1.0.0-rc.1", "1.0.0", false},
        {"2.0", "abc", true},
        {"abc", "1.0", false},
        {"abc", "abc", false},
        {"1.0.0-alpha.1", "1.0.0-alpha", true},
        {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
        {"1.0.0-beta.11", "1.0.0-beta.2", true},
        {"1.0.0-rc.1", "1.0.0-beta.11", true},
        {"1.0.0+2", "1.0.0", true},
        {"1.0.0+b", "1.0.0+10", true},
        {"1.0.0+10", "1.0.0+9", true},
        {"1.0.0+1.1", "1.0.0+1", true},
        // Equal by value, not the same version: the text decides.
        {"1.0.0+1", "1.0.0+01", true},
        {"1.0.0+01", "1.0.0+1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plugins::newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// Several keys may share one prefix, as both lightroom keys do. Keys must match in case.
TEST(PluginHosts, PrefixTable) {
    EXPECT_EQ(plugins::app_prefix("premiere"), "Adobe Premiere Pro");
    EXPECT_EQ(plugins::app_prefix("lightroom-classic"), "Adobe Lightroom Classic");
    EXPECT_EQ(plugins::app_prefix("lightroom"), "Adobe Lightroom Classic");
    EXPECT_EQ(plugins::app_prefix("resolve17"), "DaVinci Resolve");
    EXPECT_FALSE(plugins::app_prefix("Premiere"));
    EXPECT_FALSE(plugins::app_prefix("after-effects"));
}

TEST(PluginHosts, ReadsXmlAndBinaryInfoPlists) {
    TempDir t;
    struct Case {
        const char* what;
        std::string content;
        std::optional<std::string> want;
    };
    // An empty string element is a value, while a missing key or one whose value is not a string
    // gives none. Only the top-level dict counts: the 9 in the nested dict comes first in the
    // file, but 3.0 is the answer.
    std::vector<Case> cases = {
        {"padded value",
         xml_plist("<key>CFBundleShortVersionString</key>\n\t <string> 25.1 </string>"), "25.1"},
        {"empty value", xml_plist("<key>CFBundleShortVersionString</key><string></string>"), ""},
        {"self-closed value", xml_plist("<key>CFBundleShortVersionString</key><string/>"), ""},
        {"entities", xml_plist("<key>CFBundleShortVersionString</key><string>1&amp;2</string>"),
         "1&2"},
        {"value after nested dict",
         xml_plist("<key>A</key><dict><key>CFBundleShortVersionString</key><string>9</string>"
                   "</dict><key>CFBundleShortVersionString</key><string>3.0</string>"),
         "3.0"},
        {"key in a comment", xml_plist("<!-- <key>CFBundleShortVersionString</key> -->"),
         std::nullopt},
        {"no such key", xml_plist("<key>CFBundleVersion</key><string>1</string>"), std::nullopt},
        {"not a string", xml_plist("<key>CFBundleShortVersionString</key><integer>3</integer>"),
         std::nullopt},
        {"empty file", "", std::nullopt},
        {"not UTF-8 nor binary", "\xff\xfe<plist>", std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(t / "Info.plist", c.content);
        EXPECT_EQ(plugins::plist_version(t / "Info.plist"), c.want) << c.what;
    }
    EXPECT_FALSE(plugins::plist_version(t / "missing.plist"));

    binary_plist(t / "b1.plist",
                 "{\"CFBundleName\": \"X\", \"CFBundleShortVersionString\": \"26.1\"}");
    EXPECT_EQ(plugins::plist_version(t / "b1.plist"), "26.1");
    // Non-ASCII text is stored as UTF-16 in the binary form.
    binary_plist(t / "b2.plist", "{\"CFBundleShortVersionString\": \"2.0 \\u03b2\", \"n\": 5}");
    // The reader turns the UTF-16 text back into UTF-8, where the beta takes two bytes.
    EXPECT_EQ(plugins::plist_version(t / "b2.plist"), "2.0 \xce\xb2");
    binary_plist(t / "b3.plist", "{\"CFBundleShortVersionString\": 5}");
    EXPECT_FALSE(plugins::plist_version(t / "b3.plist"));
    // Cut short: every offset is checked, nothing is read out of bounds.
    std::string whole = testsupport::read_file(t / "b1.plist");
    // Tries each shorter length, from the empty file up, and each single byte with all its bits
    // inverted. The results are dropped because a damaged file may still be readable; the reader
    // just has to return.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        write_file(t / "cut.plist", whole.substr(0, n));
        (void)plugins::plist_version(t / "cut.plist");
        std::string flipped = whole;
        flipped[n] = char(flipped[n] ^ 0xFF);
        write_file(t / "flip.plist", flipped);
        (void)plugins::plist_version(t / "flip.plist");
    }
}

// Keys that all name one long string used to be copied once each, so the
// reading time grew with the square of the file; bench/readers_bench times it.
TEST(PluginHosts, BinaryDictionaryKeysAreComparedInPlace) {
    // The arguments are the number of shared keys and their length. Copying each key would move
    // 20000 times 20000, or 400 million, characters before the wanted one is found.
    auto big =
        testsupport::bplist_with_shared_keys(20000, 20000, "CFBundleShortVersionString", "4.5");
    EXPECT_EQ(plugins::plist_string(big, "CFBundleShortVersionString"), "4.5");
    EXPECT_EQ(plugins::plist_string(big, std::string(20000, 'k')), "4.5");  // the first match
    EXPECT_FALSE(plugins::plist_string(big, "CFBundleName"));
    auto small = testsupport::bplist_with_shared_keys(1, 3, "V", "");
    EXPECT_EQ(plugins::plist_string(small, "V"), "");
    EXPECT_EQ(plugins::plist_string(small, "kkk"), "");
}

TEST(PluginHosts, DetectsTheNewestBundle) {
    TempDir apps;
    EXPECT_FALSE(plugins::detect("photoshop", apps / "missing"));
    EXPECT_FALSE(plugins::detect("photoshop", apps.path()));

    // Bundles may lie directly in the folder or one level down. The one with version 99 lies two
    // levels down and would win if the search went that deep. The plain file ending in .app and
    // the folder without a bundle must be passed over.
    bundle(apps / "Adobe Photoshop 2024/Adobe Photoshop 2024.app", version_plist("25.12.0"));
    bundle(apps / "Adobe Photoshop 2025/Adobe Photoshop 2025.app", version_plist("26.1"));
    bundle(apps / "Adobe Photoshop Old.app", "");  // empty Info.plist: no version
    write_file(apps / "Adobe Photoshop.app", "a file, not a bundle");
    std::filesystem::create_directories(apps / "Adobe Photoshop Extras");
    bundle(apps / "Adobe Photoshop Deep/x/Adobe Photoshop Deep.app", version_plist("99"));
    auto app = plugins::detect("photoshop", apps.path());
    ASSERT_TRUE(app);
    EXPECT_EQ(app->path, apps / "Adobe Photoshop 2025/Adobe Photoshop 2025.app");
    // The text is kept as the property list has it, not filled up to 26.1.0.
    EXPECT_EQ(app->version_text, "26.1");

    // A binary Info.plist is read too.
    binary_plist(apps / "Adobe Photoshop 2026.app/Contents/Info.plist",
                 "{\"CFBundleShortVersionString\": \"27.0\"}");
    app = plugins::detect("photoshop", apps.path());
    ASSERT_TRUE(app);
    EXPECT_EQ(app->version_text, "27.0");

    // Other families and unknown keys find nothing here.
    EXPECT_FALSE(plugins::detect("premiere", apps.path()));
    EXPECT_FALSE(plugins::detect("Photoshop", apps.path()));
}

TEST(PluginHosts, UnversionedBundlesLoseToVersionedOnes) {
    TempDir apps;
    bundle(apps / "DaVinci Resolve.app", xml_plist(""));
    // A bundle without a version is still a find when there is no better one; version_text is then
    // empty.
    auto app = plugins::detect("resolve-studio", apps.path());
    ASSERT_TRUE(app);
    EXPECT_FALSE(app->version_text);
    bundle(apps / "DaVinci Resolve Beta.app", version_plist("not a version"));
    bundle(apps / "DaVinci Resolve 19.app", version_plist("19.0"));
    // The version that parses has to win over both the missing and the unreadable one, whatever
    // order the folder is listed in.
    app = plugins::detect("resolve", apps.path());
    ASSERT_TRUE(app);
    EXPECT_EQ(app->version_text, "19.0");
}
