// Release archives (tar.gz of an installed copy under one top-level folder)
// and hostile variants, written by python's tarfile in one interpreter run.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// Writes NAME.tar.gz files into `dir` for every name the script knows:
// "good" (bin/sabrook printing its arguments to $SABROOK_STUB_LOG, the
// marker, an icon, a link inside, a desktop entry naming the program in the
// folder the release was staged in), and the hostile ones: "dotdot",
// "absolute", "device", "fifo", "link_out", "link_absolute", "hardlink",
// "two_roots", "no_marker", "file_root", "big", "link_chain" (links that
// each stay inside but escape through each other), "link_loop",
// "link_to_link" (harmless), "dots" (150 "./" entries first) and "sparse"
// (an 8 GiB entry that is all hole, written by GNU tar); "runs" (a program
// that records its arguments and pid, $SABROOK_STUB_LOG and .pid, confirms
// with its pid in $SABROOK_STUB_CONFIRM and holds the flock on
// $SABROOK_STUB_LOCK), "dies" (exits 127 at once), "hangs" (records its pid
// and sleeps), "quits" (records its pid, holds the flock for 2 s and ends),
// "big_first" (a 300,000-byte file first), "fills" (2 MiB early on, for a
// disk too small), "extra_top" (a lib/ folder beside bin/) and "extra_share"
// (share/metainfo/), "bin_link" and "share_link" (bin/ or share/ a link to
// libexec/), "whoami" (its start check writes `id -u` to
// $SABROOK_STUB_LOG.uid). Every program answers the installer's start check with
// 0.1.8, except "broken"'s, which exits 127.
void write_release_archives(const std::filesystem::path& dir);

// The bytes of dir/NAME.tar.gz.
std::string release_archive(const std::filesystem::path& dir, const std::string& name);

}  // namespace testsupport
