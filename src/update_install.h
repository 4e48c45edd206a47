// Putting a verified release in place of the installed copy, on Linux: the
// installed copy is a self-contained folder made by `cmake --install`
// (bin/sabrook, the page, icons, the desktop entry and a marker file). The
// archive is unpacked into a fresh folder beside it, on the same file
// system, and the two are exchanged in one atomic rename; a folder without
// the marker (a system or package-managed copy) is never touched. Where the
// folder is not writable by the user, the fixed helper program does the same
// as root under pkexec, with its arguments in argv only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "update.h"

namespace update {

// The marker that makes a folder an installed copy this program may replace.
inline constexpr const char* kMarker = "share/sabrook/installed-copy";
// The helper that installs as root, inside the installed copy.
inline constexpr const char* kHelper = "libexec/sabrook-update-helper";
// The program that starts the new copy after a swap and puts the previous
// one back when the new one does not show that it runs.
inline constexpr const char* kRelaunch = "libexec/sabrook-relaunch";
// The mark inside a folder an install is unpacking into, taken out just
// before the swap: with it or the marker, a ".NAME.update-*" folder beside
// the copy is ours to clean up.
inline constexpr const char* kUnpacking = ".sabrook-unpacking";

// While an install of the copy at `dir` runs (unpack, swap, the watch of the
// new copy) it holds this lock: leftovers are cleaned only when nobody holds
// it. It is a flock on install_lock_file(dir), a file of mode 0600 opened
// for writing, so that only its owner (the user whose copy it is, or the
// user who last asked for an install as administrator) and root can take
// it: another local user cannot hold installs off.
class InstallLock {
  public:
    // Takes the lock, waiting at most `wait`; none when it stayed held.
    // Makes the file when it is missing and this process may; `owner`
    // (root only: the user who asked for the install) becomes its owner.
    static Result<std::optional<InstallLock>> take(const std::filesystem::path& dir,
                                                   std::chrono::milliseconds wait,
                                                   std::optional<unsigned> owner = std::nullopt);
    InstallLock(InstallLock&& other) noexcept;
    InstallLock& operator=(InstallLock&& other) noexcept;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock();

  private:
    explicit InstallLock(int fd) : fd_(fd) {}
    int fd_ = -1;
    // The flock on the folder holding the copy, where copies from before
    // the lock file locked, when it was free: their code still sees it.
    int folder_fd_ = -1;
};

// The install lock's file: ".NAME.install-lock" in the folder holding `dir`.
std::filesystem::path install_lock_file(const std::filesystem::path& dir);

// Removes what an interrupted install left beside `dir`: ".NAME.update-*"
// folders that hold the unpacking mark or an installed copy's marker, and
// only when no install holds the lock, and never `keep` (the previous copy
// of an install not yet confirmed). The folders removed.
std::vector<std::filesystem::path> clean_leftovers(const std::filesystem::path& dir,
                                                   const std::filesystem::path& keep = {});

struct UnpackLimits {
    std::uint64_t max_bytes = std::uint64_t(1) << 30;
    std::uint64_t max_entries = 20000;
};

// What the archive says its entries are, by their path below the copy
// ("bin/sabrook"): a folder, a link and its target, or a file with its size
// and the BLAKE2b-256 digest of its bytes (holes read as zeros).
struct UnpackedEntry {
    enum class Kind { folder, link, file } kind = Kind::folder;
    std::string target;
    std::uint64_t size = 0;
    std::array<unsigned char, 32> digest{};
};
using UnpackedTree = std::map<std::string, UnpackedEntry>;

// Unpacks a tar.gz held in memory into `dest`, an empty folder, dropping the
// one top-level folder every entry must lie under. Only regular files,
// folders and links that stay inside are written; absolute names, "..",
// hard links, device nodes and archives beyond the limits are refused. Any
// failed write fails it ("not enough room in ..." for a full disk or
// quota), and what was written is read back and checked against the
// archive. The result must be an installed copy: bin/sabrook and the
// marker. What it unpacked.
Result<UnpackedTree> unpack_release(std::string_view archive, const std::filesystem::path& dest,
                                    const UnpackLimits& limits = {});

// Reads back every entry of `tree` under `dest` and flushes it to the disk:
// each must be there as the archive said (type, size, bytes, link target).
Result<void> check_unpacked(const UnpackedTree& tree, const std::filesystem::path& dest);

// The installed copy that holds `exe` (its bin/sabrook): the folder above
// bin/, when it holds the marker and only what an install puts there, and
// is not a folder an update left behind (".NAME.update-XXXXXX").
Result<std::filesystem::path> installed_copy(const std::filesystem::path& exe);

// Whether the copy that holds `exe` can ever replace itself here, decided
// at start: an installed copy (above) that is not on a read-only file
// system, and whose folder this user can write or, failing that, can have
// replaced as administrator (the copy's helper and pkexec are there). The
// copy's folder, or why not.
Result<std::filesystem::path> replaceable_copy(const std::filesystem::path& exe);

// A file's device and inode: a program compares its own at start with the
// file at the same path later, to see whether its copy was swapped away.
struct FileId {
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id(const std::filesystem::path& file);

// Ends (SIGKILL) every process this user may signal that runs the program
// file `program` (its device and inode, whatever path it was started by),
// but this one: copies of a release that did not run, started by hand
// beside the watched one, go with it. How many were ended.
std::size_t end_processes_of(const std::filesystem::path& program);

// The reason a failed install left in the report `file`, whole (at most
// 64 KiB) but for its final line breaks; empty when there is none.
std::string read_report(const std::filesystem::path& file);

// Runs argv (the helper and its arguments) with administrator rights; what
// it printed.
using Elevate = std::function<Result<std::string>(const std::vector<std::string>& argv)>;
Result<std::string> pkexec(const std::vector<std::string>& argv);

struct InstallSeams {
    // Whether the user may replace `dir` (it and its parent are writable).
    std::function<bool(const std::filesystem::path& dir)> writable;
    Elevate elevate = pkexec;
    UnpackLimits limits;
    // Exchanges two folders atomically; the default is renameat2 with
    // RENAME_EXCHANGE (tests make it fail).
    std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)>
        exchange;
    // Who the start check runs as; none: this process's user. The helper,
    // as root, runs it as the user who asked for the install, and gives
    // that user the install lock.
    std::optional<unsigned> check_uid;
};

// Where things are after an install.
struct Installed {
    std::filesystem::path dir;  // the installed copy, now the new release
    // The previous copy, beside it, until the new copy shows that it runs
    // (then it is removed) or does not (then it is put back).
    std::filesystem::path previous;
    bool as_root = false;  // the helper swapped them; putting back needs it too
};

// The desktop entry's Exec value that runs the program at `program`: quoted
// as desktop entries require when the path holds a reserved
// character, "%" doubled, then escaped as a string value (as
// cmake/desktop_entry.cmake writes it at install time).
std::string desktop_exec(const std::string& program);

// Unpacks a release whose archive the caller has verified, points its
// desktop entry at the program in `dir` (the release names the folder it
// was staged in), runs the unpacked copy's start check, and swaps it in.
Result<Installed> install(const Release& release, std::string_view archive,
                          const std::filesystem::path& dir, const InstallSeams& seams = {});
// Exchanges the two folders back (after a failed relaunch).
Result<void> put_back(const Installed& installed);
// Removes the previous copy; failures leave it behind and are not errors.
void discard_previous(const Installed& installed);

// The helper program's work, as root:
// - `install ARCHIVE SIGNATURE VERSION DIR`: checks the archive again against
//   the key and version built into it, then unpacks and swaps as above,
//   keeps the previous copy beside DIR and prints its path as one line; the
//   start check runs as the user pkexec names in PKEXEC_UID (never root),
//   who is given the install lock;
// - `put-back DIR PREVIOUS`: exchanges them back and removes the new copy;
// - `discard DIR PREVIOUS`: removes the previous copy.
// PREVIOUS must be one of DIR's ".NAME.update-*" folders and hold a copy.
Result<void> helper_main(const std::vector<std::string>& args, const Updater& updater);

// Files in the per-user folder that carry an install across the processes
// that take part in it (the installing copy, the relaunch program, the new
// copy and any later start).
// The install whose new copy has not yet shown that it runs: written before
// the new copy starts, removed once it is confirmed or the previous copy is
// back. While it names a previous copy, that copy is never removed.
inline constexpr const char* kWatchFile = "update-watch";
// The new copy's pid, written by that copy once its event loop has run for
// kConfirmAfter: the one proof that the new copy runs, on any file system.
inline constexpr const char* kConfirmFile = "update-confirmed";
// Why the last install did not happen, for the copy that runs next to say.
inline constexpr const char* kReportFile = "update-failed";
// A release that did not run on this machine (its version, its signature
// and when): the feed's offer of that very release is passed over for
// kRememberFailed, so the failure stays the last word; a newer release, a
// rebuild signed anew, or the same one after that time is offered.
inline constexpr const char* kFailedVersionFile = "update-failed-version";
inline constexpr std::chrono::hours kRememberFailed{24 * 7};
// How long the new copy's event loop runs before it confirms.
inline constexpr std::chrono::milliseconds kConfirmAfter{std::chrono::seconds(3)};
// The hidden switch of the program's start check: the installer runs the
// unpacked copy with it before the swap; the program loads what it needs to
// start, prints its version and exits, touching nothing of the user's.
inline constexpr const char* kCheckSwitch = "--update-check";
// How an install's error begins when the release failed that check: such a
// release does not run here, and is remembered as failed, unless the check
// only ran out of time (a busy machine says nothing about the release).
inline constexpr const char* kCannotStart = "the new version cannot start here: ";
inline constexpr const char* kCheckTimedOut = "its start check did not end within 60 s";

// Why a watched new copy is being replaced by the previous one, recorded
// before anything is put back: whatever interrupts the put-back, the next
// start finds it and finishes it (settle below).
struct Verdict {
    std::string reason;  // why, without what became of the previous copy
    // Evidence about the release itself (it could not start, it crashed, it
    // never ran on an otherwise idle machine): remembered as failed.
    bool remember = false;
    FileId program;  // the failed copy's bin/sabrook, told apart from the previous one
};

struct Watch {
    std::filesystem::path dir;       // the copy, now the new release
    std::filesystem::path previous;  // the previous copy, beside it
    std::string version;             // the new release's version
    bool as_root = false;            // put back and discard through the helper
    std::string signature;           // the release's signature, as the feed gave it
    std::optional<Verdict> verdict;  // set once the new copy is found not to run
};
Result<void> write_watch(const std::filesystem::path& data, const Watch& w);
// None when there is no record or it cannot be read.
std::optional<Watch> read_watch(const std::filesystem::path& data);
void clear_watch(const std::filesystem::path& data);
// Whether a relaunch program watches the install of `dir` (it holds the
// install lock for the whole watch).
bool watched(const std::filesystem::path& dir);

// Remembers the release `version` signed `signature` as one that did not
// run here, from now.
void remember_failed(const std::filesystem::path& data, const std::string& version,
                     const std::string& signature);
struct FailedRelease {
    std::string version;
    std::string signature;  // empty in a record written before it was kept: any
    std::chrono::system_clock::time_point at;
};
std::optional<FailedRelease> failed_release(const std::filesystem::path& data);
// The version remembered as failed, if any.
std::optional<std::string> failed_version(const std::filesystem::path& data);
// Whether the feed's offer of `version` signed `signature` is the release
// remembered as failed within kRememberFailed before `now` (a clock set
// back before the record forgets it).
bool passed_over(const std::filesystem::path& data, const std::string& version,
                 const std::string& signature,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Finishes the put-back of a recorded verdict, wherever it was interrupted:
// puts the previous copy back unless that was done (the copy's program is
// no longer the failed one), removes what is left of the failed copy,
// writes the report, remembers the release when the verdict says so, and
// clears the record once the previous copy is in place. The reason to tell.
struct Settled {
    std::string reason;
    bool back = false;      // the previous copy is in place
    bool reported = false;  // the report was written for the next start to tell
};
Settled settle(const std::filesystem::path& data, const Watch& w,
               const std::function<void(std::string_view step)>& at_step = {});

// Whether another process holds the one-instance lock `file`.
bool instance_held(const std::filesystem::path& file);

// What the machine spent waiting: pressure totals (microseconds some task
// waited for CPU, for I/O), or the one-minute load average where the kernel
// keeps no pressure figures.
struct MachineLoad {
    std::optional<std::uint64_t> cpu_us, io_us;
    double load = 0;
};
MachineLoad machine_load();
// Whether the machine was otherwise idle between two readings `elapsed`
// apart: tasks waited for CPU or I/O less than a fifth of the time (or, with
// no pressure figures, the load stayed under half the processors).
bool otherwise_idle(const MachineLoad& before, const MachineLoad& after,
                    std::chrono::milliseconds elapsed);

// Runs the unpacked copy in `dir` once with the check switch, as the user
// `as_uid` when given (the helper runs as root), and checks that it answers
// `version`. Errors begin with kCannotStart.
Result<void> check_start(const std::filesystem::path& dir, const std::string& version,
                         std::optional<unsigned> as_uid = std::nullopt);

// What the relaunch program is told, all of it in its arguments.
struct Relaunch {
    std::filesystem::path dir;       // the copy, now the new release
    std::filesystem::path previous;  // the previous copy, beside it
    std::filesystem::path data;      // the per-user folder (the files above)
    std::filesystem::path lock;      // the one-instance lock file
    std::string version;             // the new release's version
    std::chrono::milliseconds wait;  // how long the new copy has to confirm
    bool as_root = false;            // put back and discard through the helper
    // 0: start the new copy once the installing process has ended; else the
    // pid of a new copy that is already running (a start that found its
    // install unconfirmed and nobody watching it).
    long pid = 0;
    std::vector<std::string> args;  // the arguments to start either copy with
    // Tests only: called as each step of a put-back is done ("verdict",
    // "put-back", "report"), to end the program there.
    std::function<void(std::string_view step)> at_step;
};
std::vector<std::string> relaunch_args(const Relaunch& r);
Result<Relaunch> parse_relaunch_args(const std::vector<std::string>& args);

// The relaunch program's work: holds the install lock for the whole watch
// (waiting while another relaunch program watches the same install, and
// then only starting the program: that watch settled it); finishes a
// recorded verdict's put-back; otherwise
// waits for the installing process to end (it lets the one-instance lock
// go), starts the new copy (or takes the running one) and waits for its
// confirmation, which must carry that copy's own pid: no other copy, started
// by hand or from another folder, counts. Then removes the previous copy.
// When the new copy ends first, or does not confirm in time (it is then
// killed), the verdict is recorded first, then the folders are exchanged
// back, the reason is written to the report, the release is remembered as
// failed where the verdict is about it, and the previous copy is started
// again with the same arguments (from where it was left, when it could not
// be put back); copies of the failed release started by hand are ended with
// it. A new copy that ended while another copy held the one-instance lock
// is not remembered: it met that copy, which says nothing about it. Fails, with the reason, only
// where no copy will say it (the report could not be written or no copy started): otherwise
// nothing.
Result<void> relaunch_main(const Relaunch& r);

}  // namespace update
