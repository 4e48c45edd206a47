/*
 * Gives tests file systems of their own, in one of two ways. in_mount_namespace() forks, and the
 * child hands its result back through files in a temporary folder, with its exit status telling
 * the parent which file counts. own_mount_namespace() moves the calling process instead and sets
 * the flag that FreshMount checks, so it has to come before the first FreshMount. Both make the
 * copied mounts private, since a new namespace alone would still pass mount events on through
 * shared mounts.
 */
#include "support/mount_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/paths.h"

namespace testsupport {

namespace {

std::string errno_text() {
    return std::strerror(errno);
}

}  // namespace

Result<ChildReport> in_mount_namespace(const std::function<Result<std::string>()>& body) {
    TempDir io;
    const auto out = io / "out", err = io / "err", skip = io / "skip";
    // Output still buffered here would be copied into the child and written a second time by its
    // own flush.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return fail("fork: " + errno_text());
    if (pid == 0) {
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The duplicate does not inherit O_CLOEXEC, so programs the body starts write to the same
        // file.
        if (fd >= 0) ::dup2(fd, 2);
        // Opened first: the body may give up its rights (become another user).
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int skip_fd = ::open(skip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Result<std::string> r = fail("");
        if (::unshare(CLONE_NEWNS) != 0)
            r = fail("no mount namespace here: " + errno_text());
        else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            r = fail("cannot make the mounts private: " + errno_text());
        else
            try {
                r = body();
            } catch (const std::exception& e) {
                // Stored as a value, not an error, so a body that throws is reported as findings
                // and does not turn into a skip.
                r = std::string("exception: ") + e.what();
            }
        std::fflush(nullptr);
        // Status 2 means a value in "out", 3 an error in "skip". The child leaves by _exit,
        // because a normal return would run the destructor of its copy of `io` and delete the
        // folder the parent is about to read.
        const std::string& text = r ? *r : r.error();
        for (std::size_t at = 0; at < text.size();) {
            auto n = ::write(r ? out_fd : skip_fd, text.data() + at, text.size() - at);
            if (n <= 0) ::_exit(1);
            at += std::size_t(n);
        }
        ::_exit(r ? 2 : 3);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return fail(read_file(skip));
    // A body that crashed or ended the process itself lands here. The number is the raw wait
    // status: exit code 1 shows as 256, a kill by signal 9 as 9.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 2)
        return ChildReport{"the child ended with status " + std::to_string(status), read_file(err)};
    return ChildReport{read_file(out), read_file(err)};
}

Result<void> mount_tmpfs(const std::filesystem::path& at, const std::string& size) {
    std::filesystem::create_directories(at);
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return fail("cannot mount a tmpfs: " + errno_text());
    return {};
}

Result<void> bind_read_only(const std::filesystem::path& path) {
    // Linux ignores the read-only flag while making a bind mount, so a second call has to remount
    // it.
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return fail("cannot bind " + path.string() + ": " + errno_text());
    if (::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return fail("cannot make " + path.string() + " read-only: " + errno_text());
    return {};
}

namespace {
// Set by a constant, so a static initializer in another source file can change it without having
// it reset later.
bool g_own_namespace = false;
}  // namespace

bool own_mount_namespace() {
    // The order matters: without root the process is left as it was.
    g_own_namespace = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return g_own_namespace;
}

FreshMount::FreshMount(const std::string& type, const std::filesystem::path& images,
                       const std::filesystem::path& at, const std::string& tmpfs_size) {
    std::filesystem::create_directories(at);
    if (!g_own_namespace) {
        why_ = "no mount namespace of this test's own (not root?)";
        return;
    }
    if (type == "tmpfs") {
        const std::string options = "size=" + tmpfs_size + ",mode=0700";
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            why_ = "cannot mount a tmpfs: " + errno_text();
        else
            at_ = at;
        return;
    }
    const auto image = images / (type + ".img");
    // The force flag is -f for btrfs and -F otherwise. Paths go into the script in single quotes,
    // so they may hold spaces but no single quote.
    const std::string mkfs = type == "btrfs" ? "mkfs.btrfs -q -f" : "mkfs." + type + " -q -F";
    const std::string script = "truncate -s 128M '" + image.string() + "' && " + mkfs + " '" +
                               image.string() + "' >/dev/null 2>&1 && mount -o loop '" +
                               image.string() + "' '" + at.string() + "' 2>/dev/null";
    if (std::system(script.c_str()) != 0)
        why_ = "cannot make and mount " + type + " (mkfs." + type + " and a loop device needed)";
    else
        at_ = at;
}

FreshMount::~FreshMount() {
    // at_ is set only after a successful mount. MNT_DETACH takes the mount out of the tree even
    // while files on it are open.
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace testsupport
