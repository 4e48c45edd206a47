#include "update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "proc.h"
#include "utf8.h"

namespace update {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

struct ReadArchive {
    archive* a = archive_read_new();
    ~ReadArchive() { archive_read_free(a); }
};
struct WriteDisk {
    archive* a = archive_write_disk_new();
    ~WriteDisk() { archive_write_free(a); }
};

std::string archive_text(archive* a, std::string_view fallback) {
    const char* s = archive_error_string(a);
    return s ? std::string(s) : std::string(fallback);
}

// An entry's name as plain relative components; none when it is absolute,
// climbs with "..", or holds a control character.
std::optional<std::vector<std::string>> components(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= name.size()) {
        auto j = name.find('/', i);
        if (j == std::string_view::npos) j = name.size();
        std::string_view seg = name.substr(i, j - i);
        if (seg == "..") return std::nullopt;
        if (!seg.empty() && seg != ".") out.emplace_back(seg);
        i = j + 1;
    }
    return out;
}

// A link at `entry` (components below the new root) may point only at
// something inside the new root.
bool stays_inside(const std::vector<std::string>& entry, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    long depth = long(entry.size()) - 1;
    std::size_t i = 0;
    while (i <= target.size()) {
        auto j = target.find('/', i);
        if (j == std::string_view::npos) j = target.size();
        std::string_view seg = target.substr(i, j - i);
        if (seg == "..") {
            if (--depth < 0) return false;
        } else if (!seg.empty() && seg != ".") {
            ++depth;
        }
        i = j + 1;
    }
    return true;
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Only what an install puts at the top of the folder, so that a marker
// that reached a shared prefix (/usr, ~/.local) never makes it replaceable.
std::optional<std::string> foreign_entry(const fs::path& dir) {
    const std::set<std::string> top = {"bin", "libexec", "share"};
    const std::set<std::string> bin = {"sabrook"};
    const std::set<std::string> share = {"sabrook", "applications", "icons"};
    auto only = [](const fs::path& folder,
                   const std::set<std::string>& allowed) -> std::optional<std::string> {
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        if (ec) return ec.message();
        for (; it != end; it.increment(ec)) {
            if (ec) return ec.message();
            auto name = it->path().filename().string();
            if (!allowed.count(name)) return it->path().string();
        }
        return std::nullopt;
    };
    if (auto f = only(dir, top)) return f;
    if (auto f = only(dir / "bin", bin)) return f;
    std::error_code ec;
    if (fs::exists(dir / "share", ec))
        if (auto f = only(dir / "share", share)) return f;
    return std::nullopt;
}

bool default_writable(const fs::path& dir) {
    return ::access(dir.c_str(), W_OK) == 0 && ::access(dir.parent_path().c_str(), W_OK) == 0;
}

Result<void> exchange(const fs::path& a, const fs::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return fail(errno_text(errno));
    return {};
}

// A fresh, empty folder beside `dir`.
Result<fs::path> fresh_beside(const fs::path& dir) {
    std::string tmpl =
        (dir.parent_path() / ("." + dir.filename().string() + ".update-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        return fail("cannot make a folder beside " + dir.string() + ": " + errno_text(errno));
    ::chmod(tmpl.c_str(), 0755);
    return fs::path(tmpl);
}

}  // namespace

Result<void> unpack_release(std::string_view bytes, const fs::path& dest,
                            const UnpackLimits& limits) {
    auto refuse = [](const std::string& why) { return fail("the release archive: " + why); };
    ReadArchive in;
    WriteDisk out;
    archive_read_support_filter_gzip(in.a);
    archive_read_support_format_tar(in.a);
    archive_write_disk_set_options(
        out.a, ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_memory(in.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
        return refuse(archive_text(in.a, "cannot be opened"));
    std::optional<std::string> root;
    std::uint64_t total = 0, entries = 0;
    while (true) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(in.a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return refuse(archive_text(in.a, "unreadable"));
        const char* raw = archive_entry_pathname(e);
        std::string name = raw ? raw : "";
        auto comps = components(name);
        if (!comps) return refuse("refused entry " + utf8::lossy(name));
        if (comps->empty()) continue;  // "./"
        if (++entries > limits.max_entries)
            return refuse("more than " + std::to_string(limits.max_entries) + " entries");
        // Everything lies under one top-level folder, which is dropped.
        if (!root) root = comps->front();
        if (comps->front() != *root) return refuse("entries under more than one top-level folder");
        comps->erase(comps->begin());
        auto type = archive_entry_filetype(e);
        if (archive_entry_hardlink(e)) return refuse("refused hard link " + utf8::lossy(name));
        if (comps->empty()) {
            if (type != AE_IFDIR) return refuse("the top level is not a folder");
            continue;
        }
        if (type == AE_IFLNK) {
            const char* t = archive_entry_symlink(e);
            if (!t || !stays_inside(*comps, t))
                return refuse("refused link " + utf8::lossy(name) + " to " +
                              utf8::lossy(t ? t : ""));
        } else if (type == AE_IFREG) {
            // Executable bits are kept; set-id bits and group or world write are not.
            archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
        } else if (type == AE_IFDIR) {
            archive_entry_set_perm(e, 0755);
        } else {
            return refuse("refused special file " + utf8::lossy(name));
        }
        fs::path target = dest;
        for (const auto& c : *comps) target /= c;
        archive_entry_set_pathname(e, target.c_str());
        if (archive_write_header(out.a, e) < ARCHIVE_WARN)
            return refuse(archive_text(out.a, "cannot write " + name));
        if (type == AE_IFREG) {
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while (true) {
                int rr = archive_read_data_block(in.a, &buf, &size, &offset);
                if (rr == ARCHIVE_EOF) break;
                if (rr < ARCHIVE_WARN) return refuse(archive_text(in.a, "unreadable"));
                total += size;
                if (total > limits.max_bytes)
                    return refuse("unpacks to more than " + std::to_string(limits.max_bytes) +
                                  " bytes");
                if (archive_write_data_block(out.a, buf, size, offset) < ARCHIVE_WARN)
                    return refuse(archive_text(out.a, "cannot write " + name));
            }
        }
        if (archive_write_finish_entry(out.a) < ARCHIVE_WARN)
            return refuse(archive_text(out.a, "cannot write " + name));
    }
    if (archive_write_close(out.a) < ARCHIVE_WARN)
        return refuse(archive_text(out.a, "cannot finish unpacking"));
    if (!root) return refuse("empty");
    if (!is_regular(dest / "bin" / "sabrook") || !is_regular(dest / kMarker))
        return refuse("not an installed copy of Sabrook (bin/sabrook and " + std::string(kMarker) +
                      " are missing)");
    return {};
}

Result<fs::path> installed_copy(const fs::path& exe) {
    std::error_code ec;
    fs::path real = fs::canonical(exe, ec);
    if (ec) return fail("cannot find the running program: " + ec.message());
    fs::path dir = real.parent_path().parent_path();
    if (real.parent_path().filename() != "bin" || dir == dir.root_path() ||
        !is_regular(dir / kMarker))
        return fail("the running program at " + real.string() +
                    " is not a self-contained installed copy and is updated by the system's "
                    "package manager, not by Sabrook");
    if (auto f = foreign_entry(dir))
        return fail("the folder " + dir.string() + " holds more than an installed copy (" + *f +
                    "); it is not replaced");
    return dir;
}

Result<void> pkexec(const std::vector<std::string>& argv) {
    // A person answers the prompt: give them time, but not for ever.
    auto r = proc::run({"pkexec", argv, std::nullopt, std::chrono::minutes(15)});
    if (!r) return fail("cannot ask for administrator rights: " + r.error());
    if (r->exit_code == 126 || r->exit_code == 127)
        return fail("the administrator prompt was refused or cancelled");
    if (!r->success()) {
        std::string err = r->err;
        while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
        auto nl = err.rfind('\n');
        if (nl != std::string::npos) err = err.substr(nl + 1);
        return fail(err.empty() ? "the installer helper failed" : err);
    }
    return {};
}

Result<Installed> install(const Release& release, std::string_view archive, const fs::path& dir,
                          const InstallSeams& seams) {
    auto writable = seams.writable ? seams.writable : default_writable;
    if (!writable(dir)) {
        // The helper reads the archive from a file only this user can read;
        // everything else travels in argv.
        std::string tmpl = (fs::temp_directory_path() / "sabrook-update-XXXXXX").string();
        int fd = ::mkstemp(tmpl.data());
        if (fd < 0) return fail("cannot write the archive for the installer: " + errno_text(errno));
        bool written = true;
        for (std::size_t at = 0; at < archive.size();) {
            auto n = ::write(fd, archive.data() + at, archive.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                written = false;
                break;
            }
            at += std::size_t(n);
        }
        ::close(fd);
        Result<void> r = written ? seams.elevate({(dir / kHelper).string(), "install", tmpl,
                                                  release.signature, release.version, dir.string()})
                                 : fail("cannot write the archive for the installer");
        std::error_code ec;
        fs::remove(tmpl, ec);
        if (!r) return fail(r.error());
        return Installed{dir, {}};
    }
    auto fresh = fresh_beside(dir);
    if (!fresh) return fail(fresh.error());
    auto drop = [&] {
        std::error_code ec;
        fs::remove_all(*fresh, ec);
    };
    struct stat a {
    }, b{};
    if (::stat(fresh->c_str(), &a) != 0 || ::stat(dir.c_str(), &b) != 0 || a.st_dev != b.st_dev) {
        drop();
        return fail("temp directory is not on the same mount point as the app");
    }
    if (auto r = unpack_release(archive, *fresh, seams.limits); !r) {
        drop();
        return fail(r.error());
    }
    auto swap = seams.exchange ? seams.exchange : exchange;
    if (auto r = swap(*fresh, dir); !r) {
        drop();
        return fail("Failed to move the new app into place: " + r.error());
    }
    return Installed{dir, *fresh};
}

Result<void> put_back(const Installed& installed) {
    if (installed.previous.empty())
        return fail("the previous copy was replaced by the administrator's install");
    if (auto r = exchange(installed.previous, installed.dir); !r)
        return fail(
            "failed to install the update and to restore the previous app, which was "
            "left at " +
            installed.previous.string());
    discard_previous(installed);
    return {};
}

void discard_previous(const Installed& installed) {
    if (installed.previous.empty()) return;
    std::error_code ec;
    fs::remove_all(installed.previous, ec);
}

Result<void> helper_main(const std::vector<std::string>& args, const Updater& updater) {
    if (args.size() != 5 || args[0] != "install")
        return fail("usage: sabrook-update-helper install ARCHIVE SIGNATURE VERSION DIR");
    const auto& [file, signature, version, dir_text] = std::tie(args[1], args[2], args[3], args[4]);
    auto parsed = semver::parse(version);
    if (!parsed) return fail("not a version: " + version);
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read " + file);
    std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Release release{version, *parsed, {}, {}, {}, signature};
    if (auto ok = updater.verify(release, archive); !ok) return ok;
    // The folder must be the installed copy this helper belongs to.
    auto dir = installed_copy(fs::path(dir_text) / "bin" / "sabrook");
    if (!dir) return fail(dir.error());
    InstallSeams seams;
    seams.writable = [](const fs::path&) { return true; };
    auto done = install(release, archive, *dir, seams);
    if (!done) return fail(done.error());
    discard_previous(*done);
    return {};
}

}  // namespace update
