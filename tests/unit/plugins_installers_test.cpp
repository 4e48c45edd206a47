/*
 * Runs the plugin install, unpack and uninstall functions against real files in a temporary
 * folder, while fake command-line tools from PluginTools return scripted results and record their
 * calls. Most tests start from a Box, build a ZIP with the zip tool or with Python, run a plan on
 * it, then compare the resulting tree, the error text and the recorded calls. A scripted result
 * stays in force for later calls in the same test, so the order of script() and install() matters.
 * Failures are matched by their text, since callers are shown that text.
 */
#include <gtest/gtest.h>

#include "plugins/installers.h"
#include "support/paths.h"
#include "support/plugin_tools.h"

namespace fs = std::filesystem;
using testsupport::PluginTools;
using testsupport::read_file;
using testsupport::sh;
using testsupport::TempDir;
using testsupport::write_file;

// Asserts success, showing the error text otherwise.
#define ASSERT_OK(expr)                                 \
    do {                                                \
        auto r_ = (expr);                               \
        ASSERT_TRUE(r_) << #expr << ": " << r_.error(); \
    } while (0)
// Like ASSERT_OK, but the test carries on after a failure. The expression is evaluated once into
// r_, which matters because the calls passed in change files on disk. The error text is read only
// when the check fails.
#define EXPECT_OK(expr)                                 \
    do {                                                \
        auto r_ = (expr);                               \
        EXPECT_TRUE(r_) << #expr << ": " << r_.error(); \
    } while (0)

namespace {

// Prefix of a failed step. The tool's own words follow it, so tests either compare the full text
// or check that the message starts with this.
const std::string kRun = "Install step failed: ";
// Shown without the failure prefix, because a user who closes the password dialog has not met an
// error.
const std::string kCancelled = "Cancelled. Nothing was changed.";

// ZIP archives built by Python from (name, kind, data) members, for the
// shapes the zip tool will not write: "../", absolute names, links. One
// interpreter run builds them all.
void py_zips(const std::vector<std::pair<fs::path, std::string>>& archives) {
    // The members text is pasted into the Python source as it stands, so it must hold valid tuples
    // separated by commas. Paths go between single quotes and therefore must not contain one.
    std::string list;
    for (const auto& [out, members] : archives)
        list += "('" + out.string() + "', [" + members + "]),\n";
    // The quoted 'EOF' stops the shell from expanding anything in the script. create_system 3
    // marks the entry as made on Unix, so the upper 16 bits of external_attr are read as a file
    // mode: 0o120777 is a symbolic link, 0o100644 a plain file. For a link, the data is its
    // target.
    sh("python3 - <<'EOF'\n"
       "import zipfile\n"
       "for out, members in [" +
       list +
       "]:\n"
       "    z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)\n"
       "    for name, kind, data in members:\n"
       "        i = zipfile.ZipInfo(name)\n"
       "        i.create_system = 3\n"
       "        i.external_attr = ((0o120777 if kind == 'link' else 0o100644) << 16)\n"
       "        i.compress_type = zipfile.ZIP_DEFLATED\n"
       "        z.writestr(i, data)\n"
       "    z.close()\n"
       "EOF");
}

// One test's private sandbox. Members are initialised in the order they are declared, so t and
// fakes must stay above the members built from them. work and root are only paths here: tests that
// call unpack_zip directly create the stage folder themselves first.
struct Box {
    TempDir t;
    PluginTools fakes;
    plugins::Tools tools = fakes.tools();
    fs::path work = t / "dl/premiere";
    // The blank in "Application Support" means that administrator installs work only if the path
    // is quoted in the script.
    fs::path root = t / "home/Library/Application Support/Adobe/CEP/extensions";

    // A plugin folder "P" with a file and a sub-folder, plus macOS litter.
    fs::path folder_zip() {
        write_file(t / "src/P/index.html", "<html>");
        write_file(t / "src/P/js/main.js", "main");
        write_file(t / "src/__MACOSX/P/._index.html", "fork");
        // Zipping from inside src makes the entry names start with P/ and __MACOSX/ instead of the
        // full temporary path. The y flag stores links as links.
        sh("cd '" + (t / "src").string() + "' && zip -qry ../folder.zip P __MACOSX");
        return t / "folder.zip";
    }
    fs::path loose_zip() {
        write_file(t / "loose/a.txt", "a");
        write_file(t / "loose/b.txt", "b");
        // No enclosing folder this time: both files sit at the top level of the archive.
        sh("cd '" + (t / "loose").string() + "' && zip -qry ../loose.zip a.txt b.txt");
        return t / "loose.zip";
    }
    // Lists files and folders relative to dir. Links are listed but not followed, and a missing
    // dir throws, so a matching result also proves that dir exists.
    std::vector<std::string> tree(const fs::path& dir) {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(dir))
            out.push_back(e.path().lexically_relative(dir).string());
        // Directory iteration has no defined order, so the list is sorted to be comparable.
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST(PluginRun, ReportsExitStatusAndOutput) {
    Box b;
    // A fake without a script succeeds.
    EXPECT_OK(plugins::run(b.tools.defaults, {"read"}, b.tools));
    // The first text is empty, so the message falls back to the second one, trimmed at both ends:
    // "  disk full\n" becomes "disk full".
    b.fakes.script("defaults", 3, "", "  disk full\n");
    EXPECT_EQ(plugins::run(b.tools.defaults, {}, b.tools).error(), kRun + "disk full");
    // A text of blanks counts as empty. With nothing left to quote, the message is the bare
    // prefix.
    b.fakes.script("defaults", 3, " \n", "");
    EXPECT_EQ(plugins::run(b.tools.defaults, {}, b.tools).error(), kRun);
    // When both texts have content, the first wins and the second is dropped.
    b.fakes.script("defaults", 1, "bad domain\n", "ignored");
    EXPECT_EQ(plugins::run(b.tools.defaults, {}, b.tools).error(), kRun + "bad domain");
    // The wording for a program that cannot be started is left open; the test asks just for some
    // text after the prefix.
    auto missing = plugins::run((b.t / "nope").string(), {}, b.tools);
    ASSERT_FALSE(missing);
    EXPECT_GT(missing.error().size(), kRun.size());
    // A hung program is stopped at its time limit and reported.
    b.fakes.script("defaults", 0);
    // The exit status was set back to 0 above, so the error below can come only from the time
    // limit and not from an earlier script.
    b.fakes.block("defaults");
    // A short limit keeps the test quick.
    b.tools.timeout = std::chrono::milliseconds(300);
    auto hung = plugins::run(b.tools.defaults, {}, b.tools);
    ASSERT_FALSE(hung);
    EXPECT_NE(hung.error().find("did not finish"), std::string::npos) << hung.error();
    b.fakes.release("defaults");
}

TEST(PluginRun, AdministratorScripts) {
    // The command becomes an AppleScript string literal, so each double quote and each backslash
    // gets a backslash in front: "a\b" turns into \"a\\b\".
    EXPECT_EQ(plugins::admin_applescript(R"(echo "a\b")"),
              R"(do shell script "echo \"a\\b\"" with administrator privileges)");
    EXPECT_EQ(plugins::admin_applescript("rm -rf '/x'"),
              "do shell script \"rm -rf '/x'\" with administrator privileges");
    // Inside single quotes the shell has no escape, so a quote in the path closes the string, adds
    // \' and opens it again.
    EXPECT_EQ(plugins::shell_quote("/Users/o'brien/x"), R"('/Users/o'\''brien/x')");

    Box b;
    // Quotes, backslashes and single quotes survive both layers of quoting.
    fs::path odd = b.t / "o'brien \"q\" \\ $HOME";
    // A folder with exactly this name proves both layers at once. Had the shell seen $HOME
    // unquoted, it would have been replaced by the home path and the check below would fail.
    ASSERT_OK(plugins::run_admin("mkdir -p " + plugins::shell_quote(odd), b.tools));
    EXPECT_TRUE(fs::is_directory(odd));
    auto runs = b.fakes.calls("osascript");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args[0], "-e");

    // The command's own error output comes back through osascript and ends up behind the usual
    // prefix.
    EXPECT_EQ(plugins::run_admin("echo oops >&2; exit 2", b.tools).error(), kRun + "oops");
    // Cancelling is recognised in the error text, since the exit status 1 is the same as for other
    // failures.
    b.fakes.script("osascript", 1, "0:1: execution error: User canceled. (-128)\n");
    EXPECT_EQ(plugins::run_admin("true", b.tools).error(), kCancelled);
    // "-1280" begins with "-128", so a plain search for the cancel code would take this disk error
    // for a cancelled dialog.
    b.fakes.script("osascript", 1, "execution error: disk error -1280 at 3\n");
    EXPECT_EQ(plugins::run_admin("true", b.tools).error(),
              kRun + "execution error: disk error -1280 at 3");
}

TEST(PluginDigest, Sha256) {
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(plugins::sha256_hex("abc"), abc);
    std::string upper = abc;
    for (auto& c : upper) c = char(std::toupper(c));
    // The expected digest may be in either case and may end in a newline, but it must have its
    // full length: substr(1) leaves 63 digits and is refused.
    EXPECT_TRUE(plugins::verify_sha256("abc", upper));
    EXPECT_TRUE(plugins::verify_sha256("abc", abc + "\n"));
    EXPECT_FALSE(plugins::verify_sha256("abc", abc.substr(1)));
    EXPECT_FALSE(plugins::verify_sha256("abd", abc));
    TempDir t;
    write_file(t / "f", "abc");
    EXPECT_EQ(plugins::sha256_file_hex(t / "f"), abc);
    // An unreadable file gives no digest at all, not the digest of empty content.
    EXPECT_FALSE(plugins::sha256_file_hex(t / "missing"));
}

TEST(PluginUnpack, FoldersLooseFilesAndBrokenArchives) {
    Box b;
    auto zip = b.folder_zip();
    // Named like the destination: the folder's contents become it.
    plugins::ExtractFolder x{b.root / "P", false, std::nullopt};
    // The archive is unpacked into work/stage first and copied to the destination from there, so a
    // bad archive is found out before the installed plugin is touched.
    ASSERT_OK(plugins::install(x, zip, b.work, b.tools));
    EXPECT_EQ(b.tree(b.root / "P"), (std::vector<std::string>{"index.html", "js", "js/main.js"}));
    EXPECT_FALSE(fs::exists(b.work / "stage"));
    // Named otherwise: the destination holds the folder (and the litter).
    plugins::ExtractFolder other{b.root / "Q", false, std::nullopt};
    // The archive's folder is P and the destination is Q, so the names do not match and the whole
    // stage is copied.
    ASSERT_OK(plugins::install(other, zip, b.work, b.tools));
    EXPECT_TRUE(fs::exists(b.root / "Q/P/js/main.js"));
    // Loose files become the contents; a reinstall replaces, never merges.
    ASSERT_OK(plugins::install(x, b.loose_zip(), b.work, b.tools));
    // index.html and js from the first install are gone, which a merge would have left behind.
    EXPECT_EQ(b.tree(b.root / "P"), (std::vector<std::string>{"a.txt", "b.txt"}));
    // Neither sibling may remain after a successful install, as it would sit among the installed
    // extensions.
    EXPECT_FALSE(fs::exists(b.root / "P.sabrook-old"));
    EXPECT_FALSE(fs::exists(b.root / "P.sabrook-new"));

    // A truncated archive fails, leaves the stage and the old plugin.
    std::string bytes = read_file(zip);
    // A ZIP keeps its directory at the end of the file, so half of the bytes leave an archive that
    // cannot be listed.
    write_file(b.t / "cut.zip", bytes.substr(0, bytes.size() / 2));
    auto r = plugins::install(x, b.t / "cut.zip", b.work, b.tools);
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.error().rfind(kRun, 0), 0u);
    EXPECT_TRUE(fs::exists(b.work / "stage"));
    // These are the loose files of the previous install, still complete.
    EXPECT_EQ(b.tree(b.root / "P"), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST(PluginUnpack, HostileArchivesWriteNothingOutside) {
    struct Case {
        const char* what;
        std::string members;
        const char* why;
    };
    // Each target is worked out from the stage folder w0/premiere/stage and its siblings. "../x"
    // and "a/../../x" both land at premiere/x. The link "../../../outside" climbs past premiere
    // and w0 to the test's own "outside" folder. The last case stays inside the stage: l points at
    // d, so l/x would be written as d/x, and it is refused because the write goes through a link.
    std::vector<Case> cases = {
        {"parent path", "('ok.txt', 'file', 'x'), ('../x', 'file', 'escaped')",
         "refused archive entry"},
        {"nested parent path", "('a/../../x', 'file', 'escaped')", "refused archive entry"},
        {"absolute path", "('/tmp/sabrook-plugins-abs-test', 'file', 'escaped')",
         "refused archive entry"},
        {"link out, then a write through it",
         "('l', 'link', '../../../outside'), ('l/x', 'file', 'escaped')", "refused link"},
        {"absolute link", "('l', 'link', '/etc')", "refused link"},
        {"link inside, then a write through it",
         "('d/f', 'file', 'x'), ('l', 'link', 'd'), "
         "('l/x', 'file', 'through')",
         "through symlink"},
    };
    Box b;
    std::vector<std::pair<fs::path, std::string>> archives;
    for (std::size_t i = 0; i < cases.size(); ++i)
        archives.emplace_back(b.t / ("h" + std::to_string(i) + ".zip"), cases[i].members);
    // The three archives added from here on follow the refused cases and are reached by position:
    // cases.size() is ok.zip, then inside.zip, then beside.zip.
    archives.emplace_back(b.t / "ok.zip",
                          "('Versions/A/f', 'file', 'x'), ('Current', 'link', 'Versions/A')");
    archives.emplace_back(b.t / "inside.zip",
                          "('P/index.html', 'file', 'x'), ('P/ok', 'link', 'index.html'), "
                          "('__MACOSX/P/._x', 'file', 'fork')");
    // From P/up, "../other" leads to a neighbour of P. That is still within the archive but
    // outside the folder that gets installed.
    archives.emplace_back(b.t / "beside.zip",
                          "('P/index.html', 'file', 'x'), ('P/up', 'link', '../other'), "
                          "('__MACOSX/P/._x', 'file', 'fork')");
    py_zips(archives);
    // The link's target must exist. Otherwise a write through the link would fail by itself and
    // the check for outside/x would prove nothing.
    fs::create_directories(b.t / "outside");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        fs::path work = b.t / ("w" + std::to_string(i)) / "premiere";
        fs::create_directories(work / "stage");
        auto r = plugins::unpack_zip(archives[i].first, work / "stage", b.tools);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().rfind(kRun, 0), 0u) << c.what;
        // Matches only a fragment, so the message is free to carry more detail around it.
        EXPECT_NE(r.error().find(c.why), std::string::npos) << c.what << ": " << r.error();
        EXPECT_FALSE(fs::exists(work / "x")) << c.what;
        EXPECT_FALSE(fs::exists(b.t / "outside/x")) << c.what;
        EXPECT_FALSE(fs::exists(work / "stage/d/x")) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/sabrook-plugins-abs-test")) << c.what;
    }
    // A link that stays inside the tree is kept as a link.
    fs::create_directories(b.work / "stage");
    ASSERT_OK(plugins::unpack_zip(b.t / "ok.zip", b.work / "stage", b.tools));
    EXPECT_TRUE(fs::is_symlink(b.work / "stage/Current"));

    // The folder that is installed must hold its links too: one that only
    // stays inside the archive would point beside the plugin once copied.
    plugins::ExtractFolder x{b.root / "P", false, std::nullopt};
    // The destination is named P and __MACOSX is skipped, so P alone is installed and its links
    // are judged against P.
    EXPECT_OK(plugins::install(x, archives[cases.size() + 1].first, b.work, b.tools));
    EXPECT_TRUE(fs::is_symlink(b.root / "P/ok"));
    auto r = plugins::install(x, archives[cases.size() + 2].first, b.work, b.tools);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("refused link"), std::string::npos) << r.error();
    // The refusal comes before the copy, so the link is absent from the plugin that inside.zip put
    // there.
    EXPECT_FALSE(fs::exists(b.root / "P/up"));
}

TEST(PluginInstall, LinksAreJudgedFromWhereTheySit) {
    struct Case {
        const char* what;
        std::string members;
        bool ok;
    };
    // Targets are followed from the folder that holds the link. P/a/l with "../b" gives P/b, which
    // is inside. The loop l1, l2 resolves to nothing but does not leave P, so it is kept. With s
    // pointing at ".", "s/.." is the parent of P, although read as plain text it would be P
    // itself. For that reason a ".." after a name is refused even in "d/../f", where d is a real
    // folder.
    std::vector<Case> cases = {
        {"up one from a sub-folder", "('P/b/f', 'file', 'x'), ('P/a/l', 'link', '../b')", true},
        {"up and down again", "('P/b/f', 'file', 'x'), ('P/a/l', 'link', '../b/f')", true},
        {"a loop", "('P/f', 'file', 'x'), ('P/l1', 'link', 'l2'), ('P/l2', 'link', 'l1')", true},
        {"beside the folder", "('P/f', 'file', 'x'), ('P/x', 'link', '../.DS_Store')", false},
        {"up through a link", "('P/f', 'file', 'x'), ('P/s', 'link', '.'), ('P/t', 'link', 's/..')",
         false},
        {"down then up", "('P/d/f', 'file', 'x'), ('P/l', 'link', 'd/../f')", false},
    };
    Box b;
    std::vector<std::pair<fs::path, std::string>> archives;
    // The added __MACOSX entry makes every archive hold two top-level folders, so P must still be
    // picked out as the one to install.
    for (std::size_t i = 0; i < cases.size(); ++i)
        archives.emplace_back(b.t / ("l" + std::to_string(i) + ".zip"),
                              cases[i].members + ", ('__MACOSX/P/._f', 'file', 'fork')");
    py_zips(archives);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The last part must be P to match the archive's folder; the numbered parent keeps the
        // cases apart.
        plugins::ExtractFolder x{b.root / ("P" + std::to_string(i)) / "P", false, std::nullopt};
        auto r = plugins::install(x, archives[i].first, b.work, b.tools);
        if (c.ok) {
            EXPECT_TRUE(r) << c.what << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().rfind(kRun + "refused link", 0), 0u) << c.what << ": " << r.error();
            EXPECT_FALSE(fs::exists(x.dest)) << c.what;
        }
    }
    // Reads through the installed link: P/a/l leads to P/b, where f holds "x".
    EXPECT_EQ(read_file(b.root / "P0/P/a/l/f"), "x");
    // is_symlink looks at the link itself, so it also works on a loop that cannot be resolved.
    EXPECT_TRUE(fs::is_symlink(b.root / "P2/P/l1"));
}

TEST(PluginUnpack, SizeAndCountLimits) {
    Box b;
    sh("cd '" + b.t.path().string() +
       "' && head -c 3000000 /dev/zero > zeros && zip -q bomb.zip zeros");
    // Three million zero bytes shrink to under 100000, so a limit on the archive's own size would
    // not catch this one.
    EXPECT_LT(fs::file_size(b.t / "bomb.zip"), 100000u);
    b.tools.max_unpacked_bytes = 1000000;
    fs::create_directories(b.work / "stage");
    auto r = plugins::unpack_zip(b.t / "bomb.zip", b.work / "stage", b.tools);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("more than 1000000 bytes"), std::string::npos) << r.error();

    // The byte limit is raised so that the entry limit alone can refuse the next archive, which
    // holds two files.
    b.tools.max_unpacked_bytes = 1 << 30;
    b.tools.max_unpacked_entries = 1;
    // The stopped unpack may have left part of its output, so the second one gets an empty stage.
    fs::remove_all(b.work / "stage");
    fs::create_directories(b.work / "stage");
    r = plugins::unpack_zip(b.loose_zip(), b.work / "stage", b.tools);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("more than 1 entries"), std::string::npos) << r.error();
}

TEST(PluginInstall, CopyFileAsUserAndAsAdministrator) {
    Box b;
    write_file(b.t / "x.zxp", "new");
    plugins::CopyFile user{b.root / "x.zxp", false};
    ASSERT_OK(plugins::install(user, b.t / "x.zxp", b.work, b.tools));
    EXPECT_EQ(read_file(b.root / "x.zxp"), "new");
    // A copy as the user is done without starting any outside tool.
    EXPECT_TRUE(b.fakes.calls().empty());

    write_file(b.t / "x.zxp", "newer");
    plugins::CopyFile admin{b.root / "x.zxp", true};
    ASSERT_OK(plugins::install(admin, b.t / "x.zxp", b.work, b.tools));
    EXPECT_EQ(read_file(b.root / "x.zxp"), "newer");
    // One osascript call means one password dialog for the whole replacement.
    ASSERT_EQ(b.fakes.calls("osascript").size(), 1u);
    EXPECT_FALSE(fs::exists(b.root / "x.zxp.sabrook-old"));

    // Cancelling the password dialog changes nothing.
    b.fakes.script("osascript", 1, "execution error: User canceled. (-128)");
    // The source differs from the installed "newer", so a copy made despite the cancel would show
    // up.
    write_file(b.t / "x.zxp", "newest");
    EXPECT_EQ(plugins::install(admin, b.t / "x.zxp", b.work, b.tools).error(), kCancelled);
    EXPECT_EQ(read_file(b.root / "x.zxp"), "newer");
}

TEST(PluginInstall, CopyFileLeavesAFolderAtItsDestinationAlone) {
    for (bool admin : {false, true}) {
        Box b;
        write_file(b.t / "x.zxp", "new");
        write_file(b.root / "x.zxp/notes.txt", "the user's");
        fs::create_directories(b.t / "elsewhere");
        // A link to a folder is the second kind of obstacle. It must count as a folder too, and
        // neither it nor its target may be replaced.
        fs::create_directory_symlink(b.t / "elsewhere", b.root / "y.zxp");
        for (const auto& dest : {b.root / "x.zxp", b.root / "y.zxp"}) {
            plugins::CopyFile plan{dest, admin};
            auto r = plugins::install(plan, b.t / "x.zxp", b.work, b.tools);
            ASSERT_FALSE(r) << admin << " " << dest;
            EXPECT_EQ(r.error(), kRun + dest.string() + ": Is a directory") << admin;
            r = plugins::uninstall(plan, b.tools);
            ASSERT_FALSE(r) << admin << " " << dest;
            EXPECT_EQ(r.error(), kRun + dest.string() + ": Is a directory") << admin;
        }
        EXPECT_EQ(read_file(b.root / "x.zxp/notes.txt"), "the user's") << admin;
        EXPECT_TRUE(fs::is_symlink(b.root / "y.zxp")) << admin;
        // The full listing also shows that no temporary sibling was left beside the two obstacles.
        EXPECT_EQ(b.tree(b.root), (std::vector<std::string>{"x.zxp", "x.zxp/notes.txt", "y.zxp"}))
            << admin;
    }
}

TEST(PluginInstall, ExtractFolderAsAdministratorWithDebugMode) {
    Box b;
    // The third field names the preference domain in which debug mode is switched on after the
    // copy.
    plugins::ExtractFolder x{b.root / "P", true, "com.adobe.CSXS.11"};
    ASSERT_OK(plugins::install(x, b.folder_zip(), b.work, b.tools));
    EXPECT_EQ(b.tree(b.root / "P"), (std::vector<std::string>{"index.html", "js", "js/main.js"}));
    auto calls = b.fakes.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].tool, "osascript");
    EXPECT_EQ(calls[1].tool, "ditto");  // run by the administrator script
    // defaults runs directly and after the copy, not inside the administrator script. It writes
    // the preferences of the account that runs it, so under the administrator it would change the
    // wrong ones.
    EXPECT_EQ(calls[2].tool, "defaults");
    EXPECT_EQ(calls[2].args,
              (std::vector<std::string>{"write", "com.adobe.CSXS.11", "PlayerDebugMode", "1"}));
    EXPECT_FALSE(fs::exists(b.work / "stage"));

    // A debug-mode failure is reported although the plugin is in place.
    b.fakes.script("defaults", 1, "cannot write");
    EXPECT_EQ(plugins::install(x, b.loose_zip(), b.work, b.tools).error(), kRun + "cannot write");
    // An error from install therefore does not mean that the destination is unchanged: the new
    // files were already in place when defaults failed.
    EXPECT_TRUE(fs::exists(b.root / "P/a.txt"));
}

TEST(PluginInstall, FailedUpdateKeepsTheInstalledPlugin) {
    for (bool admin : {false, true}) {
        Box b;
        plugins::ExtractFolder x{b.root / "P", admin, std::nullopt};
        ASSERT_OK(plugins::install(x, b.folder_zip(), b.work, b.tools));
        // Both routes copy with ditto, so failing it here breaks the second install after its
        // archive was unpacked.
        b.fakes.script("ditto", 1, "ditto: out of space");
        auto r = plugins::install(x, b.loose_zip(), b.work, b.tools);
        ASSERT_FALSE(r) << admin;
        EXPECT_EQ(r.error(), kRun + "ditto: out of space") << admin;
        // The first version is back, or was never moved, with none of the new a.txt or b.txt mixed
        // in.
        EXPECT_EQ(b.tree(b.root / "P"),
                  (std::vector<std::string>{"index.html", "js", "js/main.js"}))
            << admin;
    }
}

TEST(PluginInstall, AgentPlans) {
    Box b;
    write_file(b.t / "p.zxp", "zxp");
    // Without the agent, install answers with advice the user can follow and no prefix, while
    // uninstall reports an ordinary failed step.
    b.fakes.remove("agent");
    EXPECT_EQ(plugins::install(plugins::Upia{"P"}, b.t / "p.zxp", b.work, b.tools).error(),
              "Adobe's plugin installer was not found. Install Creative Cloud Desktop, open the "
              "editor once, then try again.");
    EXPECT_TRUE(b.fakes.calls().empty());
    auto gone = plugins::uninstall(plugins::Upia{"P"}, b.tools);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().rfind(kRun, 0), 0u);

    // The agent was removed from the Box's tools, so the working case needs a new set with an
    // empty call record.
    PluginTools fresh;
    auto tools = fresh.tools();
    ASSERT_OK(plugins::install(plugins::Upia{"P"}, b.t / "p.zxp", b.work, tools));
    ASSERT_OK(plugins::uninstall(plugins::Upia{" Sabrook "}, tools));
    auto calls = fresh.calls("agent");
    ASSERT_EQ(calls.size(), 2u);
    // The downloaded file goes to the agent as it is, without being unpacked.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--install", (b.t / "p.zxp").string()}));
    // The name is passed as one argument with its blanks kept.
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"--remove", " Sabrook "}));
}

TEST(PluginUninstall, FilePlans) {
    Box b;
    // Already gone: nothing to do.
    EXPECT_OK(plugins::uninstall(plugins::CopyFile{b.root / "x.zxp", false}, b.tools));
    write_file(b.root / "x.zxp", "x");
    EXPECT_OK(plugins::uninstall(plugins::CopyFile{b.root / "x.zxp", false}, b.tools));
    EXPECT_FALSE(fs::exists(b.root / "x.zxp"));
    write_file(b.root / "P/a/b", "x");
    EXPECT_OK(plugins::uninstall(plugins::ExtractFolder{b.root / "P", false, {}}, b.tools));
    EXPECT_FALSE(fs::exists(b.root / "P"));
    // A link is removed itself; what it points at is left alone.
    write_file(b.t / "elsewhere/keep", "x");
    fs::create_directories(b.root);
    fs::create_directory_symlink(b.t / "elsewhere", b.root / "L");
    EXPECT_OK(plugins::uninstall(plugins::ExtractFolder{b.root / "L", false, {}}, b.tools));
    // exists() follows links, and the target is still there as the next check shows, so false here
    // means that the link itself is gone.
    EXPECT_FALSE(fs::exists(b.root / "L"));
    EXPECT_TRUE(fs::exists(b.t / "elsewhere/keep"));
    // As administrator: one rm -rf of the quoted destination.
    write_file(b.root / "it's/f", "x");
    // The quote in the name would break the command if the path were put in unquoted.
    EXPECT_OK(plugins::uninstall(plugins::ExtractFolder{b.root / "it's", true, {}}, b.tools));
    EXPECT_FALSE(fs::exists(b.root / "it's"));
    auto calls = b.fakes.calls("osascript");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[1],
              plugins::admin_applescript("rm -rf " + plugins::shell_quote(b.root / "it's")));
}

TEST(PluginUnpack, ExtractedRoot) {
    TempDir t;
    fs::create_directories(t / "s/P");
    write_file(t / "s/.DS_Store", "");
    fs::create_directories(t / "s/__MACOSX");
    // The lone real folder is used when its name equals the last part of the destination;
    // .DS_Store and __MACOSX do not count as content.
    EXPECT_EQ(plugins::extracted_root(t / "s", "/x/P"), t / "s/P");
    // The comparison is case-sensitive, so "p" does not match P and the stage itself is the root.
    EXPECT_EQ(plugins::extracted_root(t / "s", "/x/p"), t / "s");
    write_file(t / "s/other", "");
    // One more real file beside P means that P is no longer the whole content.
    EXPECT_EQ(plugins::extracted_root(t / "s", "/x/P"), t / "s");
    // A missing stage is returned unchanged rather than raising an error.
    EXPECT_EQ(plugins::extracted_root(t / "missing", "/x/P"), t / "missing");
}
