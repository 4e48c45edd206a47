// Real file systems for tests that need a disk to fill up or a folder that
// cannot be written: a child process gets a mount namespace of its own, so
// that what it mounts (a small tmpfs, a read-only bind) is seen by nobody
// else and goes away with it. Mounting needs root, as tests have in CI;
// elsewhere the test skips.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "result.h"

namespace testsupport {

struct ChildReport {
    std::string out;  // what the body returned
    std::string err;  // what it wrote to standard error
};

// Runs `body` in a forked child whose mount namespace is private. The body
// checks what it needs inside (the mounts are gone once it returns) and
// returns its findings as text. An error when the namespace or one of the
// body's mounts could not be made (the body returns that error): skip.
Result<ChildReport> in_mount_namespace(const std::function<Result<std::string>()>& body);

// Inside such a child: a tmpfs of `size` (as mount(8) writes it, "1m") at `at`.
Result<void> mount_tmpfs(const std::filesystem::path& at, const std::string& size);
// Inside such a child: `path` bound onto itself, read-only.
Result<void> bind_read_only(const std::filesystem::path& path);

// For a whole test program whose programs started later (a relaunch, the
// copies it starts) must see its mounts: gives this process a private mount
// namespace. Only from a static initializer, before any thread exists (the
// namespace is the calling thread's). Whether it worked (root only).
bool own_mount_namespace();

// A fresh file system of `type` mounted at `at` (made when missing), in the
// namespace made above, and detached when the object goes: "ext4" and
// "btrfs" from a 128 MiB image file in `images` through a loop device,
// "tmpfs" of `tmpfs_size` (as mount(8) writes it). When it cannot be made, why() says why (no
// namespace, no mkfs tool, no loop device): the caller skips.
class FreshMount {
  public:
    FreshMount(const std::string& type, const std::filesystem::path& images,
               const std::filesystem::path& at, const std::string& tmpfs_size = "64m");
    ~FreshMount();
    FreshMount(const FreshMount&) = delete;
    FreshMount& operator=(const FreshMount&) = delete;
    bool ok() const { return !at_.empty(); }
    const std::string& why() const { return why_; }

  private:
    std::filesystem::path at_;
    std::string why_;
};

}  // namespace testsupport
