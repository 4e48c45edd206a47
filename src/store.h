// The one way persisted files are written: whole, through a sibling ".tmp"
// file, flushed and renamed, so a reader never sees a half-written file.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace store {

// The file is left with mode 0600, whatever it had before. Returns an empty
// error_code on success, else the first failing step's system error,
// unchanged.
std::error_code atomic_write(const std::filesystem::path& target, std::string_view content);

}  // namespace store
