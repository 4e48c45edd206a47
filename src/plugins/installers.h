// The blocking steps that change the Mac: putting a plugin in place,
// taking it away, the system programs that do part of the work, the
// administrator prompt, and the digest check of a download.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/plan.h"
#include "result.h"

namespace plugins {

// Every program the installers run, and the limits they run under. Tests
// replace the paths with fakes.
struct Tools {
    std::string osascript = "/usr/bin/osascript";
    std::string ditto = "/usr/bin/ditto";
    std::string defaults = "/usr/bin/defaults";
    std::string upia_agent = std::string(UPIA_AGENT);
    // The administrator prompt waits for a person; everything else must not
    // hold the install lock for ever.
    std::chrono::milliseconds admin_timeout{std::chrono::minutes(15)};
    std::chrono::milliseconds timeout{std::chrono::minutes(5)};
    // Limits on what one archive may unpack to.
    std::uint64_t max_unpacked_bytes = std::uint64_t(2) << 30;
    std::uint64_t max_unpacked_entries = 100000;
};

// Puts the downloaded file in place as the plan says; `work` is the host's
// download folder, which holds the unpacking stage.
Result<void> install(const Plan& plan, const std::filesystem::path& file,
                     const std::filesystem::path& work, const Tools& tools = {});
Result<void> uninstall(const Plan& plan, const Tools& tools = {});

// Runs one program (argv, no shell) to its end or its time limit.
Result<void> run(const std::string& program, const std::vector<std::string>& args,
                 const Tools& tools = {});
// Runs a POSIX shell script with administrator rights through osascript.
Result<void> run_admin(const std::string& script, const Tools& tools = {});
std::string admin_applescript(std::string_view script);
std::string shell_quote(const std::filesystem::path& path);

// Unpacks a ZIP archive into `stage` (which must exist and be empty)
// refusing absolute names, "..", links that leave the archive, writes
// through links, and archives beyond the size limits.
Result<void> unpack_zip(const std::filesystem::path& archive, const std::filesystem::path& stage,
                        const Tools& tools = {});

std::filesystem::path extracted_root(const std::filesystem::path& stage,
                                     const std::filesystem::path& dest);

std::string sha256_hex(std::string_view bytes);
// The digest of a file's content, or the system's error text.
Result<std::string> sha256_file_hex(const std::filesystem::path& file);
bool verify_sha256(std::string_view bytes, std::string_view expected);
// Compares a computed digest with the manifest's: trimmed, case-insensitive.
bool digest_matches(std::string_view hex, std::string_view expected);

}  // namespace plugins
