/*
 * Checks how a manifest entry is turned into an install plan, without touching the disk. plan()
 * gets an entry and a home folder and returns an Upia, CopyFile or ExtractFolder plan, or one of
 * two messages: the method or its details are not supported, or the destination is refused. A
 * table holds the entries with the expected plan or message, and the helpers fill in valid fields
 * so that each row shows just what it varies. A final test covers the characters allowed in a host
 * key.
 */
#include <gtest/gtest.h>

#include "plugins/plan.h"

using plugins::CopyFile;
using plugins::ExtractFolder;
using plugins::Plan;
using plugins::Upia;

namespace {

// The home folder is passed in, so the result does not depend on who runs the tests.
const std::filesystem::path kHome = "/Users/o";
const std::string kAgent(plugins::UPIA_AGENT);
// Used when the entry asks for something outside the known methods. A destination that is not
// allowed gets the other message, which names the path.
const std::string kUnsupported =
    "Sabrook cannot install this one itself. Download it from https://sabrook.app/download.";

// prerequisite and uninstall stay unset here, which is not the same as set to an empty list.
plugins::Entry make(const std::string& method, std::optional<std::string> dest = std::nullopt,
                    bool admin = false) {
    plugins::Entry e;
    e.host = "premiere";
    e.host_name = "Premiere Pro";
    e.version = "1.0.0";
    e.artifact = "p.zip";
    e.sha256 = std::string(64, 'a');
    e.install.method = method;
    e.install.macos.dest = std::move(dest);
    e.install.macos.admin = admin;
    return e;
}

// The plugin's name is taken from this command, which must be exactly the agent's path, "--remove"
// and one name that is neither blank nor holds control characters.
plugins::Entry upia(std::vector<std::string> uninstall) {
    auto e = make("upia");
    e.install.macos.uninstall = std::move(uninstall);
    return e;
}

// Passing {} sets an empty prerequisite, and that is refused, while an entry without one is
// accepted.
plugins::Entry extract(const std::string& dest, std::vector<std::string> pre) {
    auto e = make("extract-folder", dest);
    e.install.macos.prerequisite = std::move(pre);
    return e;
}

// The path appears with "~/" already replaced by the home folder, and with each control character
// shown as U+FFFD, so a line break in a manifest cannot split the message.
std::string refused(const std::string& path) {
    return "Refused to install to " + path;
}

}  // namespace

TEST(PluginPlan, Table) {
    // Inside the home folder the plan keeps the entry's own admin flag.
    const std::string ext = "~/Library/Application Support/Adobe/CEP/extensions/x.zxp";
    const std::string home_ext = "/Users/o/Library/Application Support/Adobe/CEP/extensions/x.zxp";
    // Outside the home folder the plan asks for an administrator even if the entry does not.
    const std::string resolve =
        "/Library/Application Support/Blackmagic Design/DaVinci Resolve/Workflow Integration "
        "Plugins/x";
    const std::string sys_ext = "/Library/Application Support/Adobe/CEP/extensions/p";
    struct Case {
        const char* what;
        plugins::Entry entry;
        // Holds the plan on success or the complete error text, so one table serves both outcomes.
        std::variant<Plan, std::string> want;
    };
    // A destination must lie at least three levels below its allowed folder:
    // Adobe/CEP/extensions/p passes, Adobe/CEP/extensions does not. A "." in the middle is not
    // counted, so Adobe/./CEP/x has two levels and is refused. ".." is refused outright, as are
    // relative paths. Folder names are compared whole, so AdobeX is not Adobe. In "~//Library" the
    // rest is itself absolute, so it replaces the home folder and needs an administrator. The
    // destination is checked before the prerequisite, which must be the exact debug-mode command.
    std::vector<Case> cases = {
        {"unknown method", make("Upia"), kUnsupported},
        {"underscore method", make("copy_file", ext), kUnsupported},
        {"empty method", make("", ext), kUnsupported},
        {"upia", upia({kAgent, "--remove", "Sabrook Panel"}), Plan(Upia{"Sabrook Panel"})},
        {"upia keeps blanks", upia({kAgent, "--remove", " Panel "}), Plan(Upia{" Panel "})},
        {"upia blank name", upia({kAgent, "--remove", "  "}), kUnsupported},
        {"upia four items", upia({kAgent, "--remove", "P", "x"}), kUnsupported},
        {"upia agent differs", upia({kAgent + "/", "--remove", "P"}), kUnsupported},
        {"upia agent one char", upia({kAgent.substr(1), "--remove", "P"}), kUnsupported},
        {"upia without uninstall", make("upia"), kUnsupported},
        {"upia control char in name", upia({kAgent, "--remove", "P\n"}), kUnsupported},
        {"copy in home", make("copy-file", ext), Plan(CopyFile{home_ext, false})},
        {"copy in home, admin asked", make("copy-file", ext, true), Plan(CopyFile{home_ext, true})},
        {"system folder needs admin", make("copy-file", resolve), Plan(CopyFile{resolve, true})},
        {"copy without dest", make("copy-file"), kUnsupported},
        {"dest is a root", make("copy-file", "~/Library/Application Support/Adobe"),
         refused("/Users/o/Library/Application Support/Adobe")},
        {"dest is a root with slash", make("copy-file", "/Library/Application Support/Adobe/"),
         refused("/Library/Application Support/Adobe/")},
        {"dest holds other plugins",
         make("copy-file", "/Library/Application Support/Adobe/CEP/extensions"),
         refused("/Library/Application Support/Adobe/CEP/extensions")},
        {"dest one below root", make("copy-file", "/Library/Application Support/Adobe/CEP"),
         refused("/Library/Application Support/Adobe/CEP")},
        {"interior dot skipped",
         make("copy-file", "/Library/Application Support/Adobe/./CEP/extensions/p"),
         Plan(CopyFile{sys_ext, true})},
        {"interior dot, too shallow",
         make("copy-file", "/Library/Application Support/Adobe/./CEP/x"),
         refused("/Library/Application Support/Adobe/./CEP/x")},
        {"dot dot", make("copy-file", "/Library/Application Support/Adobe/../../../etc/x/y/z"),
         refused("/Library/Application Support/Adobe/../../../etc/x/y/z")},
        {"lone tilde", make("copy-file", "~"), refused("~")},
        {"relative", make("copy-file", "Library/Application Support/Adobe/CEP/extensions/x"),
         refused("Library/Application Support/Adobe/CEP/extensions/x")},
        {"leading dot", make("copy-file", "./Library/Application Support/Adobe/CEP/extensions/x"),
         refused("./Library/Application Support/Adobe/CEP/extensions/x")},
        {"tilde rest absolute", make("copy-file", "~//Library/Application Support/Adobe/CEP/e/x"),
         Plan(CopyFile{"/Library/Application Support/Adobe/CEP/e/x", true})},
        {"similar folder name", make("copy-file", "/Library/Application Support/AdobeX/y/z/w"),
         refused("/Library/Application Support/AdobeX/y/z/w")},
        {"NUL in dest",
         make("copy-file", std::string("/Library/Application Support/Adobe/a/b/c") + '\0'),
         refused("/Library/Application Support/Adobe/a/b/c\xef\xbf\xbd")},
        {"newline in dest", make("copy-file", "/Library/Application Support/Adobe/a/b/c\nd"),
         refused("/Library/Application Support/Adobe/a/b/c\xef\xbf\xbd"
                 "d")},
        {"extract, empty prerequisite", extract(sys_ext, {}), kUnsupported},
        {"extract without prerequisite", make("extract-folder", sys_ext),
         Plan(ExtractFolder{sys_ext, true, std::nullopt})},
        {"extract, debug mode",
         extract(sys_ext, {"defaults", "write", "com.adobe.CSXS.11", "PlayerDebugMode", "1"}),
         Plan(ExtractFolder{sys_ext, true, "com.adobe.CSXS.11"})},
        {"extract, bare prefix domain",
         extract(sys_ext, {"defaults", "write", "com.adobe.CSXS.", "PlayerDebugMode", "1"}),
         Plan(ExtractFolder{sys_ext, true, "com.adobe.CSXS."})},
        {"extract, lower-case domain",
         extract(sys_ext, {"defaults", "write", "com.adobe.csxs.11", "PlayerDebugMode", "1"}),
         kUnsupported},
        {"extract, value 0",
         extract(sys_ext, {"defaults", "write", "com.adobe.CSXS.11", "PlayerDebugMode", "0"}),
         kUnsupported},
        {"extract, domain as a path",
         extract(sys_ext,
                 {"defaults", "write", "com.adobe.CSXS./../../tmp/x", "PlayerDebugMode", "1"}),
         kUnsupported},
        {"extract, bad dest wins", extract("/tmp/x/y/z", {"nope"}), refused("/tmp/x/y/z")},
        {"copy ignores prerequisite",
         [&] {
             // The lambda runs while the table is built, to set a field the helpers do not offer.
             // A CopyFile plan has no room for a prerequisite, so this command is left out of it.
             auto e = make("copy-file", ext);
             e.install.macos.prerequisite = std::vector<std::string>{"rm", "-rf", "/"};
             return e;
         }(),
         Plan(CopyFile{home_ext, false})},
        {"upia ignores dest",
         [&] {
             // This destination would be refused for a copy, but the agent decides where its
             // plugins go, so it is not looked at.
             auto e = upia({kAgent, "--remove", "P"});
             e.install.macos.dest = "/etc/passwd";
             return e;
         }(),
         Plan(Upia{"P"})},
        {"host key with slash",
         [&] {
             // The method and destination are good, so the slash in the host key alone causes the
             // refusal.
             auto e = make("copy-file", ext);
             e.host = "../x";
             return e;
         }(),
         kUnsupported},
        {"host key with leading dot",
         [&] {
             // A leading dot is refused even though the other characters are allowed.
             auto e = make("copy-file", ext);
             e.host = ".premiere";
             return e;
         }(),
         kUnsupported},
    };
    for (const auto& c : cases) {
        auto got = plugins::plan(c.entry, kHome);
        // get_if gives null when the row expects a message, which selects the branch for errors.
        if (auto* want = std::get_if<Plan>(&c.want)) {
            ASSERT_TRUE(got) << c.what << ": " << got.error();
            EXPECT_EQ(*got, *want) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), std::get<std::string>(c.want)) << c.what;
        }
    }
}

TEST(PluginPlan, HostKeys) {
    // Letters of either case, digits, dots, dashes and underscores are accepted, as long as the
    // first character is not a dot.
    for (const char* ok : {"premiere", "resolve-studio", "a.b_c", "X9"})
        EXPECT_TRUE(plugins::host_key_ok(ok)) << ok;
    // The last one is an accented letter in UTF-8: two bytes outside ASCII, so letters beyond A to
    // Z do not pass.
    for (const char* bad : {"", ".", "..", ".x", "a/b", "a b", "a\\b", "\xc3\xa9"})
        EXPECT_FALSE(plugins::host_key_ok(bad)) << bad;
}
