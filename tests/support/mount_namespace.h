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

}  // namespace testsupport
