// Where the tests find the source tree, the build tree and scratch folders.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// A fresh empty folder, removed when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);

}  // namespace testsupport
