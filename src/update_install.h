// Putting a verified release in place of the installed copy, on Linux: the
// installed copy is a self-contained folder made by `cmake --install`
// (bin/sabrook, the page, icons, the desktop entry and a marker file). The
// archive is unpacked into a fresh folder beside it, on the same file
// system, and the two are exchanged in one atomic rename; a folder without
// the marker (a system or package-managed copy) is never touched. Where the
// folder is not writable by the user, the fixed helper program does the same
// as root under pkexec, with its arguments in argv only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

struct UnpackLimits {
    std::uint64_t max_bytes = std::uint64_t(1) << 30;
    std::uint64_t max_entries = 20000;
};

// Unpacks a tar.gz held in memory into `dest`, an empty folder, dropping the
// one top-level folder every entry must lie under. Only regular files,
// folders and links that stay inside are written; absolute names, "..",
// hard links, device nodes and archives beyond the limits are refused. The
// result must be an installed copy: bin/sabrook and the marker.
Result<void> unpack_release(std::string_view archive, const std::filesystem::path& dest,
                            const UnpackLimits& limits = {});

// The installed copy that holds `exe` (its bin/sabrook): the folder above
// bin/, when it holds the marker and only what an install puts there.
Result<std::filesystem::path> installed_copy(const std::filesystem::path& exe);

// Runs argv (the helper and its arguments) with administrator rights.
using Elevate = std::function<Result<void>(const std::vector<std::string>& argv)>;
Result<void> pkexec(const std::vector<std::string>& argv);

struct InstallSeams {
    // Whether the user may replace `dir` (it and its parent are writable).
    std::function<bool(const std::filesystem::path& dir)> writable;
    Elevate elevate = pkexec;
    UnpackLimits limits;
    // Exchanges two folders atomically; the default is renameat2 with
    // RENAME_EXCHANGE (tests make it fail).
    std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)>
        exchange;
};

// Where things are after an install.
struct Installed {
    std::filesystem::path dir;  // the installed copy, now the new release
    // The previous copy, beside it, until it is discarded or put back; empty
    // when the helper installed as root (it removes the old copy itself).
    std::filesystem::path previous;
};

// Unpacks and swaps in a release whose archive the caller has verified.
Result<Installed> install(const Release& release, std::string_view archive,
                          const std::filesystem::path& dir, const InstallSeams& seams = {});
// Exchanges the two folders back (after a failed relaunch).
Result<void> put_back(const Installed& installed);
// Removes the previous copy; failures leave it behind and are not errors.
void discard_previous(const Installed& installed);

// The helper program's work, as root: `install ARCHIVE SIGNATURE VERSION DIR`.
// It checks the archive again against the key and version built into it,
// then unpacks and swaps as above and removes the previous copy.
Result<void> helper_main(const std::vector<std::string>& args, const Updater& updater);

}  // namespace update
