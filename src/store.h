// The one way persisted files are written: whole, through a sibling ".tmp"
// file, flushed and renamed, so a reader never sees a half-written file.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace store {

// The file is left with mode 0600, whatever it had before. Returns an empty
// error_code on success, else the first failing step's system error,
// unchanged.
std::error_code atomic_write(const std::filesystem::path& target, std::string_view content);

// What became of a write that may be called off.
struct Outcome {
    std::error_code error;
    // The rename was made: the file holds the new content, whatever the
    // error (a sync of the folder that failed after it).
    bool replaced = false;
};

// The same, asking `may_replace` once the copy is on disk, just before the
// rename: when it says no, the copy is removed, the file is left as it was
// and the error is operation_canceled. A caller that gave up on the write
// can so be sure it never lands.
Outcome atomic_write(const std::filesystem::path& target, std::string_view content,
                     const std::function<bool()>& may_replace);

}  // namespace store
