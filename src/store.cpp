#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace store {

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// Pushes the file's data and metadata to the device. On macOS a plain fsync
// only reaches the drive's cache, so the full flush is used where it exists.
int full_sync(int fd) {
    int rc;
#ifdef F_FULLFSYNC
    do rc = ::fcntl(fd, F_FULLFSYNC);
    while (rc == -1 && errno == EINTR);
#else
    do rc = ::fsync(fd);
    while (rc == -1 && errno == EINTR);
#endif
    return rc;
}

// The rename lives in the folder's entry list; without syncing the folder a
// power cut may bring back the old name.
std::error_code sync_folder(const std::filesystem::path& folder) {
    int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd == -1) return last_error();
    std::error_code ec;
    if (full_sync(dfd) == -1) ec = last_error();
    ::close(dfd);
    return ec;
}

}  // namespace

std::error_code atomic_write(const std::filesystem::path& target, std::string_view content) {
    return atomic_write(target, content, {}).error;
}

Outcome atomic_write(const std::filesystem::path& target, std::string_view content,
                     const std::function<bool()>& may_replace) {
    const auto parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return {ec};
    }

    std::filesystem::path tmp = target;
    tmp += ".tmp";

    // A ".tmp" that is a link is refused, not followed: writing through it
    // would truncate and fill whatever file it names.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd == -1) return {last_error()};

    auto fail_with = [fd](std::error_code ec, bool replaced = false) {
        ::close(fd);
        return Outcome{ec, replaced};
    };

    // Every persisted file is the user's alone (addresses, file paths, chat
    // ids), whatever the umask, and a ".tmp" left behind keeps its old mode
    // when it is reused; the rename hands the mode on to the target.
    if (::fchmod(fd, 0600) == -1) return fail_with(last_error());

    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n == -1) {
            if (errno == EINTR) continue;
            return fail_with(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    if (full_sync(fd) == -1) return fail_with(last_error());
    if (may_replace && !may_replace()) {
        ::unlink(tmp.c_str());
        return fail_with(std::make_error_code(std::errc::operation_canceled));
    }
    if (::rename(tmp.c_str(), target.c_str()) == -1) return fail_with(last_error());
    if (auto ec = sync_folder(parent)) return fail_with(ec, true);
    ::close(fd);
    return {{}, true};
}

}  // namespace store
