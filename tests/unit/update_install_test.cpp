// Unpacking a release archive and swapping it in for the installed copy.
#include "update_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include "proc.h"
#include "support/mount_namespace.h"
#include "support/paths.h"
#include "support/release_archives.h"
#include "support/release_signer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// An installed copy as `cmake --install` lays it out.
fs::path make_installed_copy(const fs::path& dir, const std::string& program = "old program") {
    write_file(dir / "bin" / "sabrook", program);
    fs::permissions(dir / "bin" / "sabrook", fs::perms::owner_all);
    write_file(dir / update::kMarker, "Sabrook installed copy\n");
    write_file(dir / "share" / "applications" / "com.sabrook.desktop.desktop", "[Desktop Entry]\n");
    return dir;
}

update::Release release_0_1_8() {
    return {"0.1.8", *semver::parse("0.1.8"), {}, {}, "https://u.example/a.tar.gz", "c2ln"};
}

class UpdateInstall : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        archives_ = new TempDir;
        testsupport::write_release_archives(archives_->path());
    }
    static void TearDownTestSuite() { delete archives_; }
    static std::string archive(const std::string& name) {
        return testsupport::release_archive(archives_->path(), name);
    }
    static TempDir* archives_;
};
TempDir* UpdateInstall::archives_ = nullptr;

TEST_F(UpdateInstall, UnpacksOnlyAnInstalledCopyAndRefusesHostileArchives) {
    struct Case {
        const char* what;
        std::string name;
        std::string error;  // prefix; empty: unpacks
    };
    std::vector<Case> cases = {
        {"installed copy", "good", ""},
        {"climbs with ..", "dotdot", "the release archive: refused entry sabrook-0.1.8/../evil"},
        {"absolute name", "absolute", "the release archive: refused entry /tmp/sabrook-evil"},
        {"device node", "device", "the release archive: refused special file sabrook-0.1.8/null"},
        {"fifo", "fifo", "the release archive: refused special file sabrook-0.1.8/pipe"},
        {"link out of the copy", "link_out",
         "the release archive: refused link sabrook-0.1.8/bin/up"},
        {"absolute link", "link_absolute", "the release archive: refused link sabrook-0.1.8/etc"},
        {"hard link", "hardlink", "the release archive: refused hard link"},
        {"two top-level folders", "two_roots",
         "the release archive: entries under more than one top-level folder"},
        {"no marker", "no_marker", "the release archive: not an installed copy of Sabrook"},
        {"top level is a file", "file_root", "the release archive: the top level is not a folder"},
        {"oversize", "big", "the release archive: unpacks to more than 100000 bytes"},
        {"sparse entry counts its declared size", "sparse",
         "the release archive: unpacks to more than 100000 bytes"},
        {"\"./\" entries count", "dots", "the release archive: more than 100 entries"},
        {"links escaping through each other", "link_chain",
         "the release archive: refused link share/"},
        {"a loop of links", "link_loop", "the release archive: refused link share/"},
        {"a link to a link inside", "link_to_link", ""},
        {"an extra top-level folder", "extra_top",
         "the release archive: holds lib/libextra.so, outside what an installed copy holds "
         "(bin/sabrook, "
         "libexec, share/sabrook, share/applications, share/icons): that copy could not update "
         "itself again"},
        {"an extra folder in share", "extra_share",
         "the release archive: holds share/metainfo/sabrook.xml, outside what an installed copy "
         "holds"},
        // Held to what they are: through the link, the start would find
        // libexec's files in bin/ or share/ and never update again.
        {"bin a link to libexec", "bin_link",
         "the release archive: holds bin (a link, not a folder), outside what an installed copy "
         "holds"},
        {"share a link to libexec", "share_link",
         "the release archive: holds share (a link, not a folder), outside what an installed "
         "copy holds"},
        {"not an archive", "", "the release archive: "},
    };
    for (const auto& c : cases) {
        TempDir dest;
        auto bytes = c.name.empty() ? std::string("not gzip at all") : archive(c.name);
        auto r = update::unpack_release(bytes, dest.path(), {100000, 100});
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << r.error();
            // What an install accepts, the next start can update.
            auto again = update::installed_copy(dest / "bin" / "sabrook");
            EXPECT_TRUE(again) << c.what << ": " << again.error();
        } else if (r) {
            ADD_FAILURE() << c.what << ": unpacked";
        } else {
            EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.what << ": " << r.error();
        }
        // Nothing ever lands outside the destination.
        EXPECT_FALSE(fs::exists(dest.path().parent_path() / "evil")) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/sabrook-evil")) << c.what;
    }
    TempDir dest;
    ASSERT_TRUE(update::unpack_release(archive("good"), dest.path()));
    struct stat st {};
    ASSERT_EQ(::stat((dest / "bin/sabrook").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-id and world write dropped
    EXPECT_EQ(read_file(dest / "share/sabrook/icon.png"), "png");

    // The 8 GiB hole fails the default cap of 1 GiB too.
    TempDir sparse;
    auto r = update::unpack_release(archive("sparse"), sparse.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the release archive: unpacks to more than 1073741824 bytes");
}

// A disk that fills while the release is unpacked: libarchive would go on
// with files of holes; the install fails, says why, and leaves the copy as
// it was with nothing beside it.
TEST_F(UpdateInstall, AFullDiskFailsTheUnpackAndLeavesTheCopy) {
    TempDir t;
    const auto disk = t / "disk";
    const auto bytes = archive("fills");
    auto report = testsupport::in_mount_namespace([&]() -> Result<std::string> {
        if (auto m = testsupport::mount_tmpfs(disk, "1m"); !m) return fail(m.error());
        auto copy = make_installed_copy(disk / "Sabrook");
        auto done = update::install(release_0_1_8(), bytes, copy);
        std::string out = done ? "installed\n" : done.error() + "\n";
        out += read_file(copy / "bin/sabrook") + "\n";
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(disk)) names.insert(e.path().filename());
        for (const auto& n : names) out += n + "\n";
        return out;
    });
    if (!report) GTEST_SKIP() << report.error();
    // Beside the copy: only the install lock's file.
    EXPECT_EQ(report->out, "not enough room in " + disk.string() +
                               " to unpack the release (No space left on device)\n"
                               "old program\n"
                               ".Sabrook.install-lock\n"
                               "Sabrook\n")
        << report->err;
}

// What was unpacked is read back before the swap: a file that lost its
// bytes to a hole, got shorter, or went, and a link that points elsewhere.
TEST_F(UpdateInstall, WhatWasUnpackedIsCheckedAgainstTheArchive) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        std::string error;  // empty: it holds
    };
    const std::string differs = "the unpacked release differs from the archive: ";
    std::vector<Case> cases = {
        {"as unpacked", [](const fs::path&) {}, ""},
        {"a hole where the program was",
         [](const fs::path& d) {
             int fd = ::open((d / "bin/sabrook").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), 0);
             ::close(fd);
         },
         differs + "bin/sabrook does not hold the bytes of the archive"},
        {"shorter", [](const fs::path& d) { fs::resize_file(d / "share/sabrook/notes.txt", 2); },
         differs + "share/sabrook/notes.txt has 2 bytes, not 5"},
        {"gone", [](const fs::path& d) { fs::remove(d / update::kMarker); },
         differs + "share/sabrook/installed-copy is missing"},
        {"a link elsewhere",
         [](const fs::path& d) {
             fs::remove(d / "share/sabrook/icon.png");
             fs::create_symlink("notes.txt", d / "share/sabrook/icon.png");
         },
         differs + "share/sabrook/icon.png is not the link the archive holds"},
    };
    for (const auto& c : cases) {
        TempDir dest;
        auto tree = update::unpack_release(archive("good"), dest.path());
        ASSERT_TRUE(tree) << tree.error();
        EXPECT_EQ(tree->at("bin/sabrook").kind, update::UnpackedEntry::Kind::file);
        c.spoil(dest.path());
        auto r = update::check_unpacked(*tree, dest.path());
        if (c.error.empty())
            EXPECT_TRUE(r) << c.what << ": " << r.error();
        else
            EXPECT_EQ(r ? "holds" : r.error(), c.error) << c.what;
    }
}

// Every folder and file of the new copy gets the mode `cmake --install`
// gives it, 0755 for folders and programs and 0644 for the rest, whatever
// the archive says and whatever the umask, which root's helper under
// pkexec inherits from the user.
void expect_install_modes(const fs::path& copy) {
    std::size_t seen = 0;
    for (const auto& e : fs::recursive_directory_iterator(copy)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        if (S_ISLNK(st.st_mode)) continue;
        unsigned want = S_ISDIR(st.st_mode) || e.path().filename() == "sabrook" ? 0755 : 0644;
        EXPECT_EQ(st.st_mode & 07777, want) << e.path();
        ++seen;
    }
    EXPECT_GT(seen, 8u);
}

struct Umask {
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

TEST_F(UpdateInstall, GivesTheInstallsModesUnderUmask077) {
    Umask strict(077);
    TempDir t;
    auto copy = make_installed_copy(t / "sabrook");
    auto done = update::install(release_0_1_8(), archive("good"), copy);
    ASSERT_TRUE(done) << done.error();
    expect_install_modes(copy);
}

TEST_F(UpdateInstall, ReplacesOnlyAMarkedSelfContainedCopy) {
    TempDir t;
    auto copy = make_installed_copy(t / "opt-sabrook");
    auto found = update::installed_copy(copy / "bin" / "sabrook");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, fs::canonical(copy));

    struct Case {
        const char* what;
        fs::path exe;
        std::string error;
    };
    write_file(t / "usr" / "bin" / "sabrook", "x");
    auto shared = make_installed_copy(t / "local");
    write_file(shared / "bin" / "other-tool", "x");
    auto extra = make_installed_copy(t / "home");
    write_file(extra / "Documents" / "letter.txt", "mine");
    auto left = make_installed_copy(t / ".opt-sabrook.update-AbC123");
    std::vector<Case> cases = {
        {"no marker (package-managed)", t / "usr" / "bin" / "sabrook", "the running program at "},
        {"a copy an update left behind", left / "bin" / "sabrook",
         "the running program at " + (left / "bin" / "sabrook").string() +
             " runs from a folder an update left behind; the installed copy beside it was "
             "updated: start Sabrook again to run it"},
        {"a shared bin folder", shared / "bin" / "sabrook", "the folder "},
        {"a folder with other files", extra / "bin" / "sabrook", "the folder "},
        {"missing program", t / "none" / "bin" / "sabrook", "cannot find the running program"},
    };
    for (const auto& c : cases) {
        auto r = update::installed_copy(c.exe);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.what << ": " << r.error();
    }
}

TEST_F(UpdateInstall, SwapsAtomicallyAndPutsBack) {
    TempDir t;
    auto copy = make_installed_copy(t / "sabrook");
    auto done = update::install(release_0_1_8(), archive("good"), copy);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(copy / "bin/sabrook").substr(0, 9), "#!/bin/sh");
    EXPECT_EQ(read_file(done->previous / "bin/sabrook"), "old program");
    EXPECT_EQ(done->previous.parent_path(), copy.parent_path());

    // A relaunch that failed puts the previous copy back.
    ASSERT_TRUE(update::put_back(*done));
    EXPECT_EQ(read_file(copy / "bin/sabrook"), "old program");
    EXPECT_FALSE(fs::exists(done->previous));

    // A refused archive leaves the copy as it was and nothing beside it but
    // the install lock's file.
    auto bad = update::install(release_0_1_8(), archive("link_out"), copy);
    ASSERT_FALSE(bad);
    EXPECT_EQ(read_file(copy / "bin/sabrook"), "old program");
    std::set<fs::path> left;
    for (const auto& e : fs::directory_iterator(t.path())) left.insert(e.path());
    EXPECT_EQ(left, (std::set<fs::path>{copy, update::install_lock_file(copy)}));

    // Discarding the previous copy after a good relaunch.
    auto again = update::install(release_0_1_8(), archive("good"), copy);
    ASSERT_TRUE(again);
    update::discard_previous(*again);
    EXPECT_FALSE(fs::exists(again->previous));
}

TEST_F(UpdateInstall, TheDesktopEntryNamesTheProgramWhereTheCopyIs) {
    // The release names the folder it was staged in; after the update the
    // entry names the copy's own program, as the install wrote it.
    TempDir t;
    for (const std::string name : {"sabrook", "Sab rook"}) {
        auto copy = make_installed_copy(t / name);
        auto done = update::install(release_0_1_8(), archive("good"), copy);
        ASSERT_TRUE(done) << done.error();
        const auto entry = copy / "share/applications/com.sabrook.desktop.desktop";
        EXPECT_EQ(read_file(entry), "[Desktop Entry]\nType=Application\nName=Sabrook\nExec=" +
                                        update::desktop_exec((copy / "bin/sabrook").string()) +
                                        "\nIcon=com.sabrook.desktop\n")
            << name;
        EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read);
    }
}

TEST(DesktopExec, QuotesAndEscapesAsDesktopEntriesRequire) {
    struct Case {
        std::string path, exec;
    };
    for (const Case& c : std::vector<Case>{
             {"/opt/sabrook/bin/sabrook", "/opt/sabrook/bin/sabrook"},
             {"/home/a b/bin/sabrook", "\"/home/a b/bin/sabrook\""},
             {"/x/100%/bin/sabrook", "/x/100%%/bin/sabrook"},
             // Quoted for the "$", '"' and "`", each escaped with a
             // backslash, and every backslash doubled as in any string.
             {"/x/$HOME\"q`/s", "\"/x/\\\\$HOME\\\\\"q\\\\`/s\""},
             {"/x/a\\b/s", "\"/x/a\\\\\\\\b/s\""},
         })
        EXPECT_EQ(update::desktop_exec(c.path), c.exec) << c.path;
}

TEST_F(UpdateInstall, AFolderTheUserCannotWriteGoesThroughTheHelper) {
    TempDir t;
    auto copy = make_installed_copy(t / "sabrook");
    const auto previous = t / ".sabrook.update-AbCdEf";
    make_installed_copy(previous);
    std::vector<std::string> argv;
    std::string archive_seen;
    update::InstallSeams seams;
    seams.writable = [](const fs::path&) { return false; };
    seams.elevate = [&](const std::vector<std::string>& a) -> Result<std::string> {
        argv = a;
        archive_seen = read_file(a.at(2));
        return previous.string() + "\n";
    };
    auto bytes = archive("good");
    auto done = update::install(release_0_1_8(), bytes, copy, seams);
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(argv.size(), 6u);
    EXPECT_EQ(argv[0], (copy / update::kHelper).string());
    EXPECT_EQ(argv[1], "install");
    EXPECT_EQ(argv[3], "c2ln");
    EXPECT_EQ(argv[4], "0.1.8");
    EXPECT_EQ(argv[5], copy.string());
    EXPECT_EQ(archive_seen, bytes);
    EXPECT_FALSE(fs::exists(argv[2]));  // the archive file is gone again
    // The helper kept the previous copy; only it can put it back.
    EXPECT_EQ(done->previous, previous);
    EXPECT_TRUE(done->as_root);

    seams.elevate = [](const std::vector<std::string>&) -> Result<std::string> {
        return fail("the administrator prompt was refused or cancelled");
    };
    auto refused = update::install(release_0_1_8(), bytes, copy, seams);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the administrator prompt was refused or cancelled");
    EXPECT_EQ(read_file(copy / "bin/sabrook"), "old program");
}

// pkexec's name for the user who asked, for as long as a test runs the
// helper's work.
class AskedBy {
  public:
    explicit AskedBy(const char* uid) { ::setenv("PKEXEC_UID", uid, 1); }
    ~AskedBy() { ::unsetenv("PKEXEC_UID"); }
    AskedBy(const AskedBy&) = delete;
    AskedBy& operator=(const AskedBy&) = delete;
};

TEST_F(UpdateInstall, HelperChecksTheArchiveAgainBeforeInstalling) {
    testsupport::ReleaseSigner signer;
    auto updater = update::Updater::create(
        {"https://u.example/updates/linux/latest.json", signer.public_key_base64(), "0.1.7"});
    ASSERT_TRUE(updater) << updater.error();
    if (::geteuid() != 0) GTEST_SKIP() << "the helper's work runs as root";
    AskedBy nobody("65534");
    TempDir t;
    fs::permissions(t.path(), fs::perms(0755));
    auto copy = make_installed_copy(t / "sabrook");
    auto bytes = archive("good");
    write_file(t / "archive", bytes);
    auto file = (t / "archive").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string error;
    };
    std::vector<Case> cases = {
        {"signed for another version",
         {"install", file, signer.sign_base64(bytes, "version:0.1.8"), "0.1.9", copy.string()},
         "The update was signed for version 0.1.8 but the update endpoint announced version "
         "0.1.9."},
        {"not newer",
         {"install", file, signer.sign_base64(bytes, "version:0.1.6"), "0.1.6", copy},
         "the release 0.1.6 is not newer than the running version 0.1.7"},
        {"unsigned",
         {"install", file, testsupport::base64("x"), "0.1.8", copy},
         "the signature is not a minisign signature"},
        {"not the copy's folder",
         {"install", file, signer.sign_base64(bytes, "version:0.1.8"), "0.1.8", t.path()},
         "cannot find the running program"},
        {"wrong arguments", {"swap", file}, "usage: sabrook-update-helper install"},
        {"put back what is no previous copy",
         {"put-back", copy.string(), t.path().string()},
         "not a previous copy of "},
    };
    for (const auto& c : cases) {
        auto r = update::helper_main(c.args, *updater);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.what << ": " << r.error();
        EXPECT_EQ(read_file(copy / "bin/sabrook"), "old program") << c.what;
    }
    testing::internal::CaptureStdout();
    auto ok = update::helper_main(
        {"install", file, signer.sign_base64(bytes, "version:0.1.8"), "0.1.8", copy}, *updater);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(read_file(copy / "bin/sabrook").substr(0, 9), "#!/bin/sh");
    // The previous copy is kept beside it, and its path is the one line printed.
    ASSERT_FALSE(printed.empty());
    const fs::path previous = printed.substr(0, printed.size() - 1);
    EXPECT_EQ(printed.back(), '\n');
    EXPECT_EQ(previous.parent_path(), copy.parent_path());
    EXPECT_EQ(read_file(previous / "bin/sabrook"), "old program");
    // Put back by the helper when the new copy does not run.
    ASSERT_TRUE(update::helper_main({"put-back", copy.string(), previous.string()}, *updater));
    EXPECT_EQ(read_file(copy / "bin/sabrook"), "old program");
    EXPECT_FALSE(fs::exists(previous));
    std::size_t beside = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path())) ++beside;
    EXPECT_EQ(beside, 3u);  // the copy, the archive file and the install lock's
}

// An install killed while it unpacks, or right after the swap, leaves a
// ".NAME.update-*" folder; the next start removes it, and only it.
TEST_F(UpdateInstall, AKilledInstallsLeftoversGoAtTheNextStart) {
    struct Case {
        const char* what;
        std::string archive;
        bool swap;  // killed right after the swap, else while unpacking
        std::string program;
    };
    std::vector<Case> cases = {
        {"killed while unpacking", "big_first", false, "old program"},
        {"killed after the swap", "good", true, "#!/bin/sh"},
    };
    for (const auto& c : cases) {
        TempDir t;
        auto copy = make_installed_copy(t / "Sabrook");
        // Not ours: no mark, or not beside the copy under our name.
        write_file(t / ".Sabrook.update-foreign" / "file", "x");
        write_file(t / ".Other.update-123456" / update::kMarker, "x");
        const auto bytes = archive(c.archive);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The first file past 100,000 bytes ends the process (SIGXFSZ).
            rlimit none{0, 0}, small{100000, 100000};
            ::setrlimit(RLIMIT_CORE, &none);
            if (!c.swap) ::setrlimit(RLIMIT_FSIZE, &small);
            update::InstallSeams seams;
            seams.exchange = [](const fs::path& a, const fs::path& b) -> Result<void> {
                ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
                ::kill(::getpid(), SIGKILL);
                return {};
            };
            (void)update::install(release_0_1_8(), bytes, copy, seams);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.what << ": " << status;
        auto ours = [&] {
            std::vector<fs::path> found;
            for (const auto& e : fs::directory_iterator(t.path()))
                if (e.path().filename().string().starts_with(".Sabrook.update-") &&
                    e.path().filename() != ".Sabrook.update-foreign")
                    found.push_back(e.path());
            return found;
        };
        ASSERT_EQ(ours().size(), 1u) << c.what;
        // Nothing goes while an install holds the lock.
        {
            auto held = update::InstallLock::take(copy, std::chrono::milliseconds(0));
            ASSERT_TRUE(held && *held) << c.what;
            EXPECT_TRUE(update::clean_leftovers(copy).empty()) << c.what;
            EXPECT_EQ(ours().size(), 1u) << c.what;
        }
        const auto left = ours();
        EXPECT_EQ(update::clean_leftovers(copy), left) << c.what;
        EXPECT_TRUE(ours().empty()) << c.what;
        EXPECT_TRUE(fs::exists(t / ".Sabrook.update-foreign" / "file")) << c.what;
        EXPECT_TRUE(fs::exists(t / ".Other.update-123456")) << c.what;
        EXPECT_EQ(read_file(copy / "bin/sabrook").substr(0, c.program.size()), c.program) << c.what;
    }
}

// Copies of a release that did not run end with it, however they were
// started; another program's processes stay.
TEST_F(UpdateInstall, EndsEveryProcessOfAProgramFile) {
    TempDir t;
    const auto sleep = fs::canonical("/bin/sleep");
    const auto program = t / "Sabrook" / "bin" / "sabrook";
    fs::create_directories(program.parent_path());
    fs::copy_file(sleep, program);
    auto start = [](const fs::path& file, bool own_session) {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (own_session) ::setsid();
            ::execl(file.c_str(), file.c_str(), "300", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    const pid_t watched = start(program, true), by_hand = start(program, false);
    const pid_t other = start(sleep, false);
    ASSERT_GT(watched, 0);
    ASSERT_GT(by_hand, 0);
    ASSERT_GT(other, 0);
    // Each has become the program it was started as.
    auto runs = [](pid_t pid, const fs::path& file) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (update::file_id("/proc/" + std::to_string(pid) + "/exe") != update::file_id(file)) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    ASSERT_TRUE(runs(watched, program) && runs(by_hand, program) && runs(other, sleep));
    EXPECT_EQ(update::end_processes_of(program), 2u);
    for (pid_t pid : {watched, by_hand}) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);  // still running
    ::kill(other, SIGKILL);
    ::waitpid(other, &status, 0);
}

TEST_F(UpdateInstall, HelperUnderUmask077GivesTheInstallsModes) {
    testsupport::ReleaseSigner signer;
    auto updater = update::Updater::create(
        {"https://u.example/updates/linux/latest.json", signer.public_key_base64(), "0.1.7"});
    ASSERT_TRUE(updater) << updater.error();
    if (::geteuid() != 0) GTEST_SKIP() << "the helper's work runs as root";
    AskedBy nobody("65534");
    TempDir t;
    fs::permissions(t.path(), fs::perms(0755));
    auto copy = make_installed_copy(t / "sabrook");
    auto bytes = archive("good");
    write_file(t / "archive", bytes);
    Umask strict(077);
    testing::internal::CaptureStdout();
    auto ok = update::helper_main({"install", (t / "archive").string(),
                                   signer.sign_base64(bytes, "version:0.1.8"), "0.1.8", copy},
                                  *updater);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << ok.error();
    expect_install_modes(copy);
    // The helper keeps its own umask; the test's is restored below.
    EXPECT_EQ(::umask(077), 022u);
}

// Whether the folder `dir` can no longer be locked: someone holds the flock
// copies from before the lock file took on it.
bool folder_locked(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool busy = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0) ::close(fd);
    return busy;
}

// A program that holds that flock on `dir` until the object goes: argv,
// run in a session of its own (flock(1)'s sleep goes with it).
class FolderHolder {
  public:
    FolderHolder(std::vector<std::string> argv, const fs::path& dir) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        for (int i = 0; i < 600 && pid_ > 0 && !folder_locked(dir); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~FolderHolder() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    FolderHolder(const FolderHolder&) = delete;
    FolderHolder& operator=(const FolderHolder&) = delete;

  private:
    pid_t pid_ = -1;
};

// Another local user (here nobody, uid 65534) holds what used to be the
// install lock, a flock on the folder holding the copy, as any user who can
// read that folder could: installs, the clean-up and the takeover's "is a
// watch running" go on as if nobody held it, and the lock that counts now
// cannot be taken by that user.
TEST_F(UpdateInstall, AnotherUserCannotHoldInstallsOff) {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    TempDir t;
    fs::permissions(t.path(), fs::perms(0755));
    auto copy = make_installed_copy(t / "Sabrook");
    const auto leftover = t / ".Sabrook.update-AbCdEf";
    write_file(leftover / update::kUnpacking, "");
    const std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                "--"};
    auto nobody = [&](std::vector<std::string> args) {
        args.insert(args.begin(), as_nobody.begin(), as_nobody.end());
        return args;
    };
    auto hold = nobody({"/usr/bin/flock", "-n", t.path().string(), "sleep", "120"});
    hold.insert(hold.begin(), "/usr/bin/setpriv");
    FolderHolder holder(hold, t.path());
    ASSERT_TRUE(folder_locked(t.path())) << "nobody's flock on the folder";

    EXPECT_FALSE(update::watched(copy));
    EXPECT_EQ(update::clean_leftovers(copy), std::vector<fs::path>{leftover});
    auto done = update::install(release_0_1_8(), archive("good"), copy);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(copy / "bin/sabrook").substr(0, 9), "#!/bin/sh");

    // The lock is this user's file, private; nobody cannot open it to lock.
    const auto lock_file = update::install_lock_file(copy);
    struct stat st {};
    ASSERT_EQ(::lstat(lock_file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto tried =
        proc::run({"/usr/bin/setpriv", nobody({"/usr/bin/flock", "-n", lock_file.string(), "true"}),
                   std::nullopt, std::chrono::seconds(30)});
    ASSERT_TRUE(tried) << tried.error();
    EXPECT_NE(tried->exit_code, 0) << "nobody took the install lock";
    // Held by this user, it still says that an install runs.
    {
        auto lock = update::InstallLock::take(copy, std::chrono::milliseconds(0));
        ASSERT_TRUE(lock && *lock);
        EXPECT_TRUE(update::watched(copy));
        auto again = update::install(release_0_1_8(), archive("good"), copy);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "another install of " + copy.string() + " is running");
    }
}

// The relaunch program of a copy from before the lock file watches its
// install with a flock on the folder holding the copy: while that program
// (this user's, from a copy beside) runs, the install counts as watched as
// it did, and once it is gone an install holds that flock too, for such
// programs to see.
TEST_F(UpdateInstall, AnOlderCopysWatchStillCounts) {
    TempDir t;
    auto copy = make_installed_copy(t / "Sabrook");
    const auto previous = t / ".Sabrook.update-AbCdEf";
    make_installed_copy(previous);
    const auto relaunch = previous / update::kRelaunch;
    fs::create_directories(relaunch.parent_path());
    fs::copy_file("/usr/bin/flock", relaunch);
    fs::permissions(relaunch, fs::perms(0755));
    {
        FolderHolder older({relaunch.string(), "-n", t.path().string(), "sleep", "120"}, t.path());
        ASSERT_TRUE(folder_locked(t.path())) << "the older relaunch program's flock";
        EXPECT_TRUE(update::watched(copy));
        EXPECT_TRUE(update::clean_leftovers(copy).empty());
        auto r = update::install(release_0_1_8(), archive("good"), copy);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "another install of " + copy.string() + " is running");
    }
    // Its sleep, which shares the flock, may take a moment to end.
    for (int i = 0; i < 600 && folder_locked(t.path()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto lock = update::InstallLock::take(copy, std::chrono::milliseconds(0));
    ASSERT_TRUE(lock && *lock);
    EXPECT_TRUE(folder_locked(t.path()));
}

// The helper runs as root; the start check of the release it installs runs
// as the user who asked through pkexec (PKEXEC_UID), also when the archive
// file is root's, and that user is given the install lock. With no asking
// user, or root asking, nothing is installed.
TEST_F(UpdateInstall, HelperRunsTheStartCheckAsTheUserWhoAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper's work runs as root";
    testsupport::ReleaseSigner signer;
    auto updater = update::Updater::create(
        {"https://u.example/updates/linux/latest.json", signer.public_key_base64(), "0.1.7"});
    ASSERT_TRUE(updater) << updater.error();
    TempDir t;
    fs::permissions(t.path(), fs::perms(0755));
    auto copy = make_installed_copy(t / "sabrook");
    const auto bytes = archive("whoami");
    write_file(t / "archive", bytes);  // root's
    // The check's record, in a folder the asking user may write.
    fs::create_directories(t / "log");
    fs::permissions(t / "log", fs::perms::all);
    const auto log = t / "log" / "stub";
    ::setenv("SABROOK_STUB_LOG", log.c_str(), 1);
    const std::vector<std::string> args = {"install", (t / "archive").string(),
                                           signer.sign_base64(bytes, "version:0.1.8"), "0.1.8",
                                           copy.string()};
    struct Case {
        const char* what;
        const char* uid;  // PKEXEC_UID; null: unset
        std::string error;
    };
    const std::vector<Case> refused = {
        {"no asking user", nullptr,
         "the helper runs only through pkexec, which names the user who asked"},
        {"not a number", "65534x",
         "the helper runs only through pkexec, which names the user who asked"},
        {"root asked", "0", "the new version's start check never runs as root"},
    };
    for (const auto& c : refused) {
        if (c.uid)
            ::setenv("PKEXEC_UID", c.uid, 1);
        else
            ::unsetenv("PKEXEC_UID");
        auto r = update::helper_main(args, *updater);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_EQ(read_file(copy / "bin/sabrook"), "old program") << c.what;
        EXPECT_FALSE(fs::exists(log.string() + ".uid")) << c.what;
    }
    {
        AskedBy nobody("65534");
        testing::internal::CaptureStdout();
        auto ok = update::helper_main(args, *updater);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << ok.error();
    }
    ::unsetenv("SABROOK_STUB_LOG");
    EXPECT_EQ(read_file(log.string() + ".uid"), "65534\n");
    EXPECT_EQ(read_file(copy / "bin/sabrook").substr(0, 9), "#!/bin/sh");
    struct stat st {};
    ASSERT_EQ(::lstat(update::install_lock_file(copy).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace

// A release remembered as failed is passed over only as that very release
// (its version and the signature the feed gave it) and only for a week: a
// rebuild signed anew, a newer or older version, a week later or a clock set
// back before the record are offered. A record from before the signature
// and time were kept (the version alone) counts from the file's own time.
TEST(UpdateFailedRelease, IsPassedOverOnlyAsThatReleaseForAWhile) {
    TempDir t;
    using namespace std::chrono;
    const auto now = system_clock::now();
    struct Case {
        const char* what;
        std::string offered, signature;
        system_clock::duration later;
        bool passed_over;
    };
    const std::vector<Case> cases = {
        {"the same release at once", "0.1.8", "sig-a", {}, true},
        {"the same release six days later", "0.1.8", "sig-a", hours(24 * 6), true},
        {"the same release a week later", "0.1.8", "sig-a", hours(24 * 7), false},
        {"with the clock set back before the record", "0.1.8", "sig-a", -hours(1), false},
        {"a rebuild under the same version", "0.1.8", "sig-b", {}, false},
        {"a newer version", "0.1.9", "sig-a", {}, false},
        {"an older version", "0.1.7", "sig-a", {}, false},
    };
    update::remember_failed(t.path(), "0.1.8", "sig-a");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The record is written with the clock as it was; `now` is read first.
        EXPECT_EQ(update::passed_over(t.path(), c.offered, c.signature, now + c.later + seconds(1)),
                  c.passed_over);
    }
    // The version alone, as earlier versions of the program wrote it.
    write_file(t / update::kFailedVersionFile, "0.1.8\n");
    EXPECT_TRUE(update::passed_over(t.path(), "0.1.8", "any", now + seconds(1)));
    EXPECT_FALSE(update::passed_over(t.path(), "0.1.8", "any", now + hours(24 * 8)));
    // Nothing remembered, or a record that does not read.
    write_file(t / update::kFailedVersionFile, "not a version\n");
    EXPECT_FALSE(update::passed_over(t.path(), "0.1.8", "sig-a", now));
    fs::remove(t / update::kFailedVersionFile);
    EXPECT_FALSE(update::passed_over(t.path(), "0.1.8", "sig-a", now));
}

// Whether the machine was otherwise idle while a new copy did not show that
// it runs: the pressure figures over the span, or the load average where the
// kernel keeps none.
TEST(UpdateFailedRelease, AHangCountsOnlyOnAnOtherwiseIdleMachine) {
    using std::chrono::seconds;
    const auto span = std::chrono::milliseconds(30000);
    auto psi = [](std::uint64_t cpu, std::uint64_t io) { return update::MachineLoad{cpu, io, 0}; };
    EXPECT_TRUE(update::otherwise_idle(psi(0, 0), psi(1000000, 2000000), span));
    EXPECT_FALSE(update::otherwise_idle(psi(0, 0), psi(15000000, 0), span));  // half the time
    EXPECT_FALSE(update::otherwise_idle(psi(0, 0), psi(0, 6000001), span));   // a slow disk
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    update::MachineLoad quiet{std::nullopt, std::nullopt, 0.1};
    update::MachineLoad busy{std::nullopt, std::nullopt, double(cpus)};
    EXPECT_TRUE(update::otherwise_idle(quiet, quiet, span));
    EXPECT_FALSE(update::otherwise_idle(quiet, busy, span));
}
