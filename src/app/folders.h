// The program's per-user folder and home folder, and the lock that keeps
// one running program per user: an advisory lock on a file in that folder,
// held for the life of the process and let go by the system when it ends,
// however it ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "config.h"
#include "result.h"

namespace app {

// The application identifier; on Linux the one per-user folder is named after it.
inline constexpr std::string_view kIdentifier = config::kIdentifier;

struct Dirs {
    std::filesystem::path config;  // holds settings.json
    std::filesystem::path data;    // holds uploads.json, plugins.json, the relay's files
};

// The user's home folder: $HOME when it is an absolute path, else the
// password database's entry; none when neither tells.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME (when absolute, else ~/.local/share) joined with the
// identifier, for both settings and data; created when missing and made
// 0700 either way (a failed chmod is one line on standard error).
Result<Dirs> resolve_dirs();

inline constexpr const char* kLockFile = "sabrook.lock";
// A relaunch after an update starts while the old process is still exiting.
inline constexpr std::chrono::milliseconds kLockWait{std::chrono::seconds(5)};

class InstanceLock {
  public:
    // Takes the lock on `file` (created 0600 when missing), waiting at most
    // `wait` while another process holds it. None when it stayed held; an
    // error when the file cannot be opened or locked at all.
    static Result<std::optional<InstanceLock>> acquire(const std::filesystem::path& file,
                                                       std::chrono::milliseconds wait);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

  private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace app
