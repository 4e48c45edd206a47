// The desktop entry that `cmake --install` puts in place, as a desktop reads
// it: Debian's desktop-file-validate finds nothing to say, and GLib's
// launcher (what GNOME's menus and `gio launch` use) starts the installed
// program from a prefix that is not on PATH, a space in its path included.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "proc.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kEntry = "share/applications/com.sabrook.desktop.desktop";

// A copy installed at `prefix`, as docs/building.md says.
void install(const fs::path& prefix) {
    auto r =
        proc::run({"cmake",
                   {"--install", testsupport::binary_dir().string(), "--prefix", prefix.string()},
                   std::nullopt,
                   120s});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->success()) << r->err;
}

std::string value_of(const std::string& entry, const std::string& key) {
    std::istringstream in(entry);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

TEST(DesktopEntry, ValidatesWithoutAWordAndNamesTheInstalledProgram) {
    testsupport::TempDir t;
    const auto prefix = t / "opt" / "Sab rook";
    ASSERT_NO_FATAL_FAILURE(install(prefix));
    auto v = proc::run({"desktop-file-validate", {(prefix / kEntry).string()}});
    ASSERT_TRUE(v) << v.error();
    EXPECT_TRUE(v->success());
    // Errors, warnings and hints (such as two main categories) alike.
    EXPECT_EQ(v->out + v->err, "");

    const auto entry = testsupport::read_file(prefix / kEntry);
    // Quoted, as a path with a space must be.
    EXPECT_EQ(value_of(entry, "Exec"), "\"" + (prefix / "bin" / "sabrook").string() + "\"");
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin" / "sabrook"));
    // The windows' class and app id are the entry's name.
    EXPECT_EQ(value_of(entry, "StartupWMClass"), "com.sabrook.desktop");
    EXPECT_EQ(value_of(entry, "Icon"), "com.sabrook.desktop");
    // GLib's launchers (GNOME's shell, Files, "New Window") hand a startup id
    // or activation token only to an entry that says it completes one.
    EXPECT_EQ(value_of(entry, "StartupNotify"), "true");
}

TEST(DesktopEntry, StartsTheInstalledProgramFromAPrefixNotOnPath) {
    testsupport::TempDir t;
    const auto prefix = t / "opt" / "Sab rook";
    ASSERT_NO_FATAL_FAILURE(install(prefix));
    // The installed program is swapped for one that says how it was
    // started: what matters here is that the entry reaches it.
    const auto program = prefix / "bin" / "sabrook";
    const auto said = t / "started";
    testsupport::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" > \"$SAID\"\n");
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    // gio's output goes to a file: the program it starts inherits it, and a
    // pipe would stay open as long as the program runs.
    auto r = proc::run({"env",
                        {"-i", "PATH=/usr/bin:/bin", "HOME=" + t.path().string(),
                         "SAID=" + said.string(), "sh", "-c", "exec gio launch \"$1\" >\"$2\" 2>&1",
                         "sh", (prefix / kEntry).string(), (t / "gio.out").string()},
                        std::nullopt,
                        60s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success()) << testsupport::read_file(t / "gio.out");
    // The launcher does not wait for the program it starts.
    for (int i = 0; i < 600 && !fs::exists(said); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(said)) << testsupport::read_file(t / "gio.out");
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text = testsupport::read_file(said);
        if (!text.empty() && text.back() == '\n' && text.find('\n') != text.rfind('\n')) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(text, program.string() + "\n0\n");
}

}  // namespace
