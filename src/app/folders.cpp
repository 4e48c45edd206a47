/*
 * Finds the per-user folder, makes it private, and keeps an flock on a file as the mark of a
 * running instance. resolve_dirs asks home_dir only when XDG_DATA_HOME gives no absolute path. The
 * lock lives as long as its descriptor: acquire wraps it in an InstanceLock, moves hand it on, and
 * closing it lets the lock go.
 */
#include "app/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "diag.h"

namespace app {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    std::filesystem::path p(v);
    // A relative value counts as unset: it would name another folder with each working directory.
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (auto home = absolute_env("HOME")) return home;
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (pw.pw_dir == nullptr || *pw.pw_dir != '/') return std::nullopt;
    return std::filesystem::path(pw.pw_dir);
}

Result<Dirs> resolve_dirs() {
    std::filesystem::path base;
    if (auto xdg = absolute_env("XDG_DATA_HOME")) {
        base = *xdg;
    } else if (auto home = home_dir()) {
        base = *home / ".local" / "share";
    } else {
        return fail("the per-user data folder is unknown: no home folder");
    }
    auto folder = base / kIdentifier;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("cannot create " + folder.string() + ": " + ec.message());
    // Holds the settings, the upload queue and the relay's records: the
    // user's alone, also when it was made before (a `mkdir -p` gives 0755).
    struct stat st {};
    // The mask takes in the setuid, setgid and sticky bits, so 02700 is reset as well. A failed
    // chmod is only logged and the folder is still returned.
    if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & 07777) != 0700 &&
        ::chmod(folder.c_str(), 0700) == -1)
        diag::line("cannot make " + folder.string() + " private: " + std::strerror(errno));
    return Dirs{folder, folder};
}

Result<std::optional<InstanceLock>> InstanceLock::acquire(const std::filesystem::path& file,
                                                          std::chrono::milliseconds wait) {
    int fd = -1;
    do {
        // Without O_CLOEXEC a program started from here would inherit the descriptor and could
        // keep the lock held after this process ends.
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail("cannot open " + file.string() + ": " + std::strerror(errno));
    // Owns the descriptor from here on, so each error return below closes it.
    InstanceLock lock(fd);

    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return std::optional<InstanceLock>(std::move(lock));
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK)
            return fail("cannot lock " + file.string() + ": " + std::strerror(errno));
        // Checked after a try, so a wait of zero still tries once. The empty optional is a success
        // value: the lock is held elsewhere, nothing failed.
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<InstanceLock>();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The -1 left behind keeps the moved-from object from closing the descriptor and so dropping the
// lock.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace app
