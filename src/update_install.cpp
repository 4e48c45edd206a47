#include "update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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
#include <thread>
#include <utility>

#include "config.h"
#include "jsonio.h"
#include "proc.h"
#include "semver.h"
#include "store.h"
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

// The first link under `root` whose target, followed step by step through
// the links of the tree as unpacked, leaves `root` at any step, or points
// nowhere for good (a loop). Its name relative to `root`.
std::optional<std::string> link_leaving(const fs::path& root) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) return root.string();
    for (; it != end; it.increment(ec)) {
        if (ec) return root.string();
        if (!it->is_symlink(ec)) continue;
        const auto rel = it->path().lexically_relative(root).string();
        // The folders the link lies in, then its target's components.
        auto here = components(rel);
        if (!here || here->empty()) return rel;
        here->pop_back();
        std::vector<std::string> at = *here;
        std::vector<std::string> todo;
        auto walk_next = [&](std::string_view target) {
            std::vector<std::string> parts;
            std::size_t i = 0;
            while (i <= target.size()) {
                auto j = target.find('/', i);
                if (j == std::string_view::npos) j = target.size();
                parts.emplace_back(target.substr(i, j - i));
                i = j + 1;
            }
            // The stack's back is the next component to walk.
            todo.insert(todo.end(), parts.rbegin(), parts.rend());
        };
        auto target = fs::read_symlink(it->path(), ec);
        if (ec || target.is_absolute()) return rel;
        walk_next(target.string());
        int hops = 0;
        bool out = false;
        while (!todo.empty() && !out) {
            std::string c = std::move(todo.back());
            todo.pop_back();
            if (c.empty() || c == ".") continue;
            if (c == "..") {
                if (at.empty())
                    out = true;
                else
                    at.pop_back();
                continue;
            }
            fs::path p = root;
            for (const auto& a : at) p /= a;
            p /= c;
            std::error_code lec;
            if (fs::is_symlink(fs::symlink_status(p, lec))) {
                if (++hops > 40) {
                    out = true;
                    break;
                }
                auto next = fs::read_symlink(p, lec);
                if (lec || next.is_absolute()) {
                    out = true;
                    break;
                }
                walk_next(next.string());
                continue;
            }
            at.push_back(c);
        }
        if (out) return rel;
    }
    return std::nullopt;
}

Result<void> normalise_folders(const fs::path& root) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) return fail(ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return fail(ec.message());
        if (it->is_directory(ec) && !it->is_symlink(ec))
            if (::chmod(it->path().c_str(), 0755) != 0) return fail(errno_text(errno));
    }
    return {};
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Whether `rel`, a path below an installed copy, is where an install puts
// things: bin/sabrook, libexec/, share/sabrook/, share/applications/ and
// share/icons/. Nothing else, so that a marker that reached a shared prefix
// (/usr, ~/.local) never makes it replaceable; and a release is held to the
// same rule, so that what one install puts in place the next can replace.
bool in_layout(std::string_view rel) {
    auto slash = rel.find('/');
    const std::string_view top = rel.substr(0, slash);
    const std::string_view rest = slash == rel.npos ? std::string_view() : rel.substr(slash + 1);
    if (top == "libexec") return true;
    if (top == "bin") return rest.empty() || rest == "sabrook";
    if (top != "share") return false;
    const std::string_view second = rest.substr(0, rest.find('/'));
    return second.empty() || second == "sabrook" || second == "applications" || second == "icons";
}
constexpr const char* kLayoutText =
    "bin/sabrook, libexec, share/sabrook, share/applications, share/icons";

// The one layout rule, which an install applies to what it unpacked and a
// start to the copy it runs from: the first thing at the top of `dir`, or
// in its bin/ and share/, that lies outside the layout of an installed
// copy, or bin/ or share/ when it is not a folder (a link there would hold
// whatever it points at). Read from what each entry is, never through a
// link. Its path below `dir`, and why when that is not its name alone.
std::optional<std::string> layout_fault(const fs::path& dir, bool unpacking = false) {
    for (std::string folder : {"", "bin", "share"}) {
        std::error_code ec;
        const fs::path at = folder.empty() ? dir : dir / folder;
        if (!folder.empty()) {
            struct stat st {};
            if (::lstat(at.c_str(), &st) != 0) {
                if (errno == ENOENT) continue;
                return folder + " (" + errno_text(errno) + ")";
            }
            if (!S_ISDIR(st.st_mode))
                return folder +
                       (S_ISLNK(st.st_mode) ? " (a link, not a folder)" : " (not a folder)");
        }
        fs::directory_iterator it(at, ec), end;
        if (ec) return ec.message();
        for (; it != end; it.increment(ec)) {
            if (ec) return ec.message();
            auto rel = (folder.empty() ? "" : folder + "/") + it->path().filename().string();
            // The mark of an install's own folder, gone before the swap.
            if (unpacking && rel == kUnpacking && is_regular(it->path())) continue;
            if (!in_layout(rel)) return rel;
        }
    }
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
    fs::path fresh(tmpl);
    // Says "ours" to a later start that finds the folder after a kill.
    FILE* f = std::fopen((fresh / kUnpacking).c_str(), "w");
    if (!f || std::fclose(f) != 0) {
        const int err = errno;
        std::error_code ec;
        fs::remove_all(fresh, ec);
        return fail("cannot make a folder beside " + dir.string() + ": " + errno_text(err));
    }
    return fresh;
}

// The ".NAME.update-" prefix of the folders an install makes beside `dir`.
std::string beside_prefix(const fs::path& dir) {
    return "." + dir.filename().string() + ".update-";
}

// Whether `dir` is named as the folders an install makes beside a copy,
// ".NAME.update-XXXXXX": a copy there is one an update left behind.
bool left_behind(const fs::path& dir) {
    const std::string name = dir.filename().string();
    const auto at = name.rfind(".update-");
    return name.size() > 1 && name.front() == '.' && at != std::string::npos && at > 1 &&
           name.size() == at + std::string_view(".update-").size() + 6;
}

bool is_ours(const fs::path& dir, const fs::path& candidate) {
    std::error_code ec;
    auto name = candidate.filename().string();
    if (!name.starts_with(beside_prefix(dir)) || candidate.parent_path() != dir.parent_path())
        return false;
    if (!fs::is_directory(fs::symlink_status(candidate, ec))) return false;
    return is_regular(candidate / kUnpacking) || is_regular(candidate / kMarker);
}

// Waits a little, for loops that poll.
void nap() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

namespace {

// A running BLAKE2b-256 digest of a file's bytes.
class Digest {
  public:
    Digest() {
        // Picks the fastest implementation; the hash works without it too.
        static const bool ready = sodium_init() >= 0;
        (void)ready;
        crypto_generichash_init(&state_, nullptr, 0, 32);
    }
    void add(const void* data, std::size_t size) {
        crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), size);
    }
    void add_zeros(std::uint64_t n) {
        static const std::array<unsigned char, 65536> zeros{};
        while (n > 0) {
            auto step = std::size_t(std::min<std::uint64_t>(n, zeros.size()));
            add(zeros.data(), step);
            n -= step;
        }
    }
    std::array<unsigned char, 32> done() {
        std::array<unsigned char, 32> out{};
        crypto_generichash_final(&state_, out.data(), out.size());
        return out;
    }

  private:
    crypto_generichash_state state_{};
};

}  // namespace

Result<UnpackedTree> unpack_release(std::string_view bytes, const fs::path& dest,
                                    const UnpackLimits& limits) {
    auto refuse = [](const std::string& why) { return fail("the release archive: " + why); };
    ReadArchive in;
    WriteDisk out;
    // libarchive reports a failed write (a full disk, a quota, an I/O error)
    // as a mere warning and then pads the file to its size with a hole, so
    // every status but OK from the writing side fails the unpack.
    auto write_failed = [&](const std::string& name) {
        const int err = archive_errno(out.a);
        const std::string where = dest.parent_path().string();
        if (err == ENOSPC || err == EDQUOT)
            return fail("not enough room in " + where + " to unpack the release (" +
                        errno_text(err) + ")");
        if (err > 0)
            return fail("cannot unpack the release in " + where + ": " + utf8::lossy(name) + ": " +
                        archive_text(out.a, "write failed") + " (" + errno_text(err) + ")");
        return refuse(archive_text(out.a, "cannot write " + name));
    };
    archive_read_support_filter_gzip(in.a);
    archive_read_support_format_tar(in.a);
    // The modes are set as given below, whatever the umask of the process.
    archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                              ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                              ARCHIVE_EXTRACT_PERM);
    if (archive_read_open_memory(in.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
        return refuse(archive_text(in.a, "cannot be opened"));
    std::optional<std::string> root;
    std::uint64_t total = 0, entries = 0;
    UnpackedTree tree;
    while (true) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(in.a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return refuse(archive_text(in.a, "unreadable"));
        // Every entry counts, "./" and folders included: each costs work
        // whether or not it writes anything.
        if (++entries > limits.max_entries)
            return refuse("more than " + std::to_string(limits.max_entries) + " entries");
        const char* raw = archive_entry_pathname(e);
        std::string name = raw ? raw : "";
        auto comps = components(name);
        if (!comps) return refuse("refused entry " + utf8::lossy(name));
        if (comps->empty()) continue;  // "./"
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
        std::string rel;
        for (const auto& c : *comps) rel += (rel.empty() ? "" : "/") + c;
        UnpackedEntry want;
        if (type == AE_IFLNK) {
            const char* t = archive_entry_symlink(e);
            if (!t || !stays_inside(*comps, t))
                return refuse("refused link " + utf8::lossy(name) + " to " +
                              utf8::lossy(t ? t : ""));
            want.kind = UnpackedEntry::Kind::link;
            want.target = t;
        } else if (type == AE_IFREG) {
            // The size an entry declares is what it may occupy, holes of a
            // sparse entry included; the data blocks alone say less.
            const la_int64_t declared = archive_entry_size(e);
            if (declared < 0 || std::uint64_t(declared) > limits.max_bytes - total)
                return refuse("unpacks to more than " + std::to_string(limits.max_bytes) +
                              " bytes");
            total += std::uint64_t(declared);
            want.kind = UnpackedEntry::Kind::file;
            want.size = std::uint64_t(declared);
            // The modes an install gives: executables 0755, other files 0644.
            archive_entry_set_perm(e, (archive_entry_perm(e) & 0111) ? 0755 : 0644);
        } else if (type == AE_IFDIR) {
            archive_entry_set_perm(e, 0755);
        } else {
            return refuse("refused special file " + utf8::lossy(name));
        }
        if (!in_layout(rel))
            return refuse("holds " + utf8::lossy(rel) + ", outside what an installed copy holds (" +
                          kLayoutText + "): that copy could not update itself again");
        fs::path target = dest;
        for (const auto& c : *comps) target /= c;
        archive_entry_set_pathname(e, target.c_str());
        if (archive_write_header(out.a, e) != ARCHIVE_OK) return write_failed(name);
        if (type == AE_IFREG) {
            Digest digest;
            std::uint64_t at = 0;
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while (true) {
                int rr = archive_read_data_block(in.a, &buf, &size, &offset);
                if (rr == ARCHIVE_EOF) break;
                if (rr < ARCHIVE_WARN) return refuse(archive_text(in.a, "unreadable"));
                // Never past the size the entry declared, and in order: the
                // digest reads the blocks as the file will hold them.
                if (offset < 0 || std::uint64_t(offset) < at ||
                    std::uint64_t(offset) + size > want.size)
                    return refuse("entry " + utf8::lossy(name) + " is longer than it says");
                if (archive_write_data_block(out.a, buf, size, offset) != ARCHIVE_OK)
                    return write_failed(name);
                digest.add_zeros(std::uint64_t(offset) - at);
                digest.add(buf, size);
                at = std::uint64_t(offset) + size;
            }
            digest.add_zeros(want.size - at);
            want.digest = digest.done();
        }
        if (archive_write_finish_entry(out.a) != ARCHIVE_OK) return write_failed(name);
        tree[rel] = want;
    }
    if (archive_write_close(out.a) != ARCHIVE_OK) return write_failed("");
    if (!root) return refuse("empty");
    if (auto link = link_leaving(dest))
        return refuse("refused link " + utf8::lossy(*link) + ": it resolves outside the copy");
    // Folders libarchive made for entries that had none of their own took
    // the umask; every folder gets the mode an install gives it.
    if (auto r = normalise_folders(dest); !r) return refuse(r.error());
    if (!is_regular(dest / "bin" / "sabrook") || !is_regular(dest / kMarker))
        return refuse("not an installed copy of Sabrook (bin/sabrook and " + std::string(kMarker) +
                      " are missing)");
    // What this install puts in place, the next start must find replaceable.
    if (auto f = layout_fault(dest, true))
        return refuse("holds " + utf8::lossy(*f) + ", outside what an installed copy holds (" +
                      kLayoutText + "): that copy could not update itself again");
    if (auto r = check_unpacked(tree, dest); !r) return fail(r.error());
    return tree;
}

Result<void> check_unpacked(const UnpackedTree& tree, const fs::path& dest) {
    const std::string where = dest.parent_path().string();
    for (const auto& [rel, want] : tree) {
        const fs::path p = dest / rel;
        auto differs = [&](const std::string& how) {
            return fail("the unpacked release differs from the archive: " + utf8::lossy(rel) + " " +
                        how);
        };
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return differs("is missing");
        if (want.kind == UnpackedEntry::Kind::folder) {
            if (!S_ISDIR(st.st_mode)) return differs("is not a folder");
            continue;
        }
        if (want.kind == UnpackedEntry::Kind::link) {
            std::error_code ec;
            if (!S_ISLNK(st.st_mode) || fs::read_symlink(p, ec).string() != want.target || ec)
                return differs("is not the link the archive holds");
            continue;
        }
        if (!S_ISREG(st.st_mode)) return differs("is not a file");
        if (std::uint64_t(st.st_size) != want.size)
            return differs("has " + std::to_string(st.st_size) + " bytes, not " +
                           std::to_string(want.size));
        int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return differs("cannot be read: " + errno_text(errno));
        Digest digest;
        std::vector<char> buf(1 << 16);
        int read_error = 0;
        for (;;) {
            auto n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) read_error = errno;
            if (n <= 0) break;
            digest.add(buf.data(), std::size_t(n));
        }
        // A write the disk could not take may show only when it is flushed.
        const int flushed = ::fsync(fd) == 0 ? 0 : errno;
        ::close(fd);
        if (read_error) return differs("cannot be read: " + errno_text(read_error));
        if (flushed == ENOSPC || flushed == EDQUOT)
            return fail("not enough room in " + where + " to unpack the release (" +
                        errno_text(flushed) + ")");
        if (flushed && flushed != EINVAL)
            return fail("cannot unpack the release in " + where + ": " + utf8::lossy(rel) + ": " +
                        errno_text(flushed));
        if (digest.done() != want.digest) return differs("does not hold the bytes of the archive");
    }
    return {};
}

// A release's desktop entry names the program where the release was staged
// (`cmake --install --prefix stage/...`); the copy's entry must name it
// where the copy is, and an update keeps that folder. The entry's Exec
// lines are rewritten in the unpacked copy before it is swapped in.
Result<void> point_entry_at(const fs::path& fresh, const fs::path& dir) {
    const fs::path entry =
        fresh / "share" / "applications" / (std::string(config::kIdentifier) + ".desktop");
    struct stat st {};
    // A release without an entry (or with a link there) is left as it is.
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::ifstream in(entry, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) return fail("cannot read the release's desktop entry");
    const std::string exec = "Exec=" + desktop_exec((dir / "bin" / "sabrook").string());
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        const bool last = end == std::string::npos;
        std::string_view line(text.data() + at, (last ? text.size() : end) - at);
        out += line.starts_with("Exec=") ? std::string_view(exec) : line;
        if (!last) out += '\n';
        at = last ? text.size() : end + 1;
    }
    // Flushed before the swap as every other file of the copy; readable by
    // all, as an install leaves it.
    auto ec = store::atomic_write(entry, out);
    if (!ec && ::chmod(entry.c_str(), 0644) != 0)
        ec = std::error_code(errno, std::generic_category());
    if (ec) return fail("cannot point the desktop entry at " + dir.string() + ": " + ec.message());
    return {};
}

std::string desktop_exec(const std::string& program) {
    std::string v = program;
    if (v.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos) {
        std::string quoted = "\"";
        for (char c : v) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        v = quoted + "\"";
    }
    std::string out;
    for (char c : v) {
        if (c == '%') {
            out += "%%";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

Result<fs::path> installed_copy(const fs::path& exe) {
    std::error_code ec;
    fs::path real = fs::canonical(exe, ec);
    if (ec) return fail("cannot find the running program: " + ec.message());
    fs::path dir = real.parent_path().parent_path();
    if (real.parent_path().filename() != "bin" || dir == dir.root_path() ||
        !is_regular(dir / kMarker))
        return fail("the running program at " + real.string() +
                    " is not an installed copy that replaces itself (there is no " +
                    std::string(kMarker) +
                    " beside it: a build tree, or a package that its package manager updates)");
    if (auto f = layout_fault(dir))
        return fail("the folder " + dir.string() + " holds more than an installed copy (" + *f +
                    "); it is not replaced");
    // Another user's update (or another start's) swapped the copy this
    // program ran from out to a ".NAME.update-*" folder beside the new one.
    if (left_behind(dir))
        return fail("the running program at " + real.string() +
                    " runs from a folder an update left behind; the installed copy beside it "
                    "was updated: start Sabrook again to run it");
    return dir;
}

Result<fs::path> replaceable_copy(const fs::path& exe) {
    auto dir = installed_copy(exe);
    if (!dir) return dir;
    // Neither the user nor an administrator can swap anything there.
    for (const auto& p : {dir->parent_path(), *dir}) {
        struct statvfs vfs {};
        if (::statvfs(p.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY))
            return fail("the installed copy " + dir->string() +
                        " is on a read-only file system; it cannot replace itself");
    }
    if (default_writable(*dir)) return dir;
    if (!is_regular(*dir / kHelper))
        return fail("this user cannot write " + dir->string() + " and the copy has no " +
                    std::string(kHelper) + " to replace it as administrator");
    if (!proc::which("pkexec"))
        return fail("this user cannot write " + dir->string() +
                    " and there is no pkexec to ask for administrator rights");
    return dir;
}

std::optional<FileId> file_id(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileId{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

std::size_t end_processes_of(const fs::path& program) {
    const auto id = file_id(program);
    if (!id) return 0;
    std::size_t ended = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = pid_t(std::strtol(name.c_str(), nullptr, 10));
        if (pid == ::getpid()) continue;
        // The image the process runs, even when its file was since replaced
        // or removed; a process of another user does not show it.
        if (file_id(it->path() / "exe") != id) continue;
        if (::kill(pid, SIGKILL) == 0) ++ended;
    }
    return ended;
}

std::string read_report(const fs::path& file) {
    // Bounded: the file is the user's own, but a reason is a line or two.
    constexpr std::size_t kMax = 64 * 1024;
    std::ifstream in(file, std::ios::binary);
    std::string text(kMax, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(std::size_t(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

Result<std::string> pkexec(const std::vector<std::string>& argv) {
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
    return r->out;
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
        Result<std::string> r =
            written ? seams.elevate({(dir / kHelper).string(), "install", tmpl, release.signature,
                                     release.version, dir.string()})
                    : fail("cannot write the archive for the installer");
        std::error_code ec;
        fs::remove(tmpl, ec);
        if (!r) return fail(r.error());
        // The helper prints where it left the previous copy.
        std::string previous = *r;
        while (!previous.empty() && (previous.back() == '\n' || previous.back() == '\r'))
            previous.pop_back();
        if (auto nl = previous.rfind('\n'); nl != std::string::npos) previous.erase(0, nl + 1);
        if (!is_ours(dir, previous))
            return fail("the installer helper did not say where the previous copy is");
        return Installed{dir, previous, true};
    }
    auto lock = InstallLock::take(dir, std::chrono::milliseconds(0), seams.check_uid);
    if (!lock) return fail(lock.error());
    if (!*lock) return fail("another install of " + dir.string() + " is running");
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
    if (auto r = point_entry_at(*fresh, dir); !r) {
        drop();
        return fail(r.error());
    }
    // A copy that cannot start never takes the place of one that can, even
    // when nothing is left to watch its first start.
    if (auto r = check_start(*fresh, release.version, seams.check_uid); !r) {
        drop();
        return fail(r.error());
    }
    std::error_code ec;
    fs::remove(*fresh / kUnpacking, ec);
    auto swap = seams.exchange ? seams.exchange : exchange;
    if (auto r = swap(*fresh, dir); !r) {
        drop();
        return fail("Failed to move the new app into place: " + r.error());
    }
    return Installed{dir, *fresh, false};
}

Result<void> put_back(const Installed& installed) {
    if (installed.previous.empty()) return fail("there is no previous copy to put back");
    Result<void> back = {};
    if (installed.as_root) {
        // The previous copy's own helper: the new one may be what is broken.
        auto r = pkexec({(installed.previous / kHelper).string(), "put-back",
                         installed.dir.string(), installed.previous.string()});
        if (!r) back = fail(r.error());
    } else {
        back = exchange(installed.previous, installed.dir);
    }
    if (!back)
        return fail(
            "failed to install the update and to restore the previous app, which was "
            "left at " +
            installed.previous.string());
    if (!installed.as_root) discard_previous(installed);
    return {};
}

void discard_previous(const Installed& installed) {
    // A root-owned previous copy stays until the helper's next install,
    // which clears it: asking for a password to tidy up is not worth it.
    if (installed.previous.empty() || installed.as_root) return;
    std::error_code ec;
    fs::remove_all(installed.previous, ec);
}

namespace {

// Whether a relaunch program of this user runs from a copy beside `dir`
// (DIR or a ".NAME.update-*" folder), other than this process. Another
// user's process does not show its program here.
bool older_relaunch_runs(const fs::path& dir) {
    std::error_code ec;
    std::set<fs::path> parents = {dir.parent_path()};
    if (auto real = fs::canonical(dir.parent_path(), ec); !ec) parents.insert(real);
    const std::string relaunch = fs::path(kRelaunch).filename().string();
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (pid_t(std::strtol(name.c_str(), nullptr, 10)) == ::getpid()) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        std::error_code lec;
        const fs::path exe = fs::read_symlink(it->path() / "exe", lec);
        if (lec || exe.filename() != relaunch || exe.parent_path().filename() != "libexec")
            continue;
        if (parents.count(exe.parent_path().parent_path().parent_path())) return true;
    }
    return false;
}

}  // namespace

fs::path install_lock_file(const fs::path& dir) {
    return dir.parent_path() / ("." + dir.filename().string() + ".install-lock");
}

Result<std::optional<InstallLock>> InstallLock::take(const fs::path& dir,
                                                     std::chrono::milliseconds wait,
                                                     std::optional<unsigned> owner) {
    // Opened for writing: a file of mode 0600 opens only for its owner and
    // root, whoever can read the folder it lies in.
    const fs::path file = install_lock_file(dir);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot open " + file.string() + ": " + errno_text(errno));
    InstallLock lock(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return fail(file.string() + " is not an install lock");
    if (::geteuid() == 0) {
        // The administrator helper hands the lock to the user who asked, so
        // that user's relaunch program can hold it for the watch.
        if (owner && st.st_uid != *owner) {
            const passwd* pw = ::getpwuid(*owner);
            if (::fchown(fd, *owner, pw ? pw->pw_gid : gid_t(*owner)) != 0)
                return fail("cannot give " + file.string() + " to the user: " + errno_text(errno));
        }
    } else if (st.st_uid != ::geteuid()) {
        return fail(file.string() + " belongs to another user");
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
        return fail("cannot make " + file.string() + " private: " + errno_text(errno));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Copies from before the lock file lock the folder holding the
            // copy, which any user can hold: it counts only while a relaunch
            // program of this user, from a copy beside, runs (the watch of
            // an install such a copy made). Held too when free, so that
            // their code sees this install.
            int folder = ::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder >= 0 && ::flock(folder, LOCK_EX | LOCK_NB) == 0) {
                lock.folder_fd_ = folder;
                return std::optional<InstallLock>(std::move(lock));
            }
            if (folder >= 0) ::close(folder);
            if (!older_relaunch_runs(dir)) return std::optional<InstallLock>(std::move(lock));
            ::flock(fd, LOCK_UN);
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EWOULDBLOCK) {
            return fail("cannot lock " + file.string() + ": " + errno_text(errno));
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<InstallLock>();
        nap();
    }
}

InstallLock::InstallLock(InstallLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_fd_(std::exchange(other.folder_fd_, -1)) {}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        if (folder_fd_ >= 0) ::close(folder_fd_);
        fd_ = std::exchange(other.fd_, -1);
        folder_fd_ = std::exchange(other.folder_fd_, -1);
    }
    return *this;
}

InstallLock::~InstallLock() {
    if (fd_ >= 0) ::close(fd_);
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

std::vector<fs::path> clean_leftovers(const fs::path& dir, const fs::path& keep) {
    std::vector<fs::path> removed;
    auto lock = InstallLock::take(dir, std::chrono::milliseconds(0));
    if (!lock || !*lock) return removed;
    std::error_code ec;
    fs::directory_iterator it(dir.parent_path(), ec), end;
    std::vector<fs::path> found;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code kec;
        if (!keep.empty() && fs::equivalent(it->path(), keep, kec)) continue;
        if (is_ours(dir, it->path())) found.push_back(it->path());
    }
    for (const auto& f : found) {
        std::error_code rec;
        fs::remove_all(f, rec);
        if (!rec) removed.push_back(f);
    }
    return removed;
}

Result<void> helper_main(const std::vector<std::string>& args, const Updater& updater) {
    // pkexec passes the user's umask on; root's copy must not depend on it.
    ::umask(022);
    if (args.size() == 3 && args[0] == "put-back") {
        fs::path dir = args[1], previous = args[2];
        if (!is_ours(dir, previous) || !is_regular(previous / kMarker))
            return fail("not a previous copy of " + dir.string() + ": " + previous.string());
        if (auto r = exchange(previous, dir); !r) return fail(r.error());
        std::error_code ec;
        fs::remove_all(previous, ec);
        return {};
    }
    if (args.size() != 5 || args[0] != "install")
        return fail(
            "usage: sabrook-update-helper install ARCHIVE SIGNATURE VERSION DIR | put-back DIR "
            "PREVIOUS");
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
    // The start check runs the new program as the user who asked, never as
    // root: pkexec names that user in PKEXEC_UID, which it sets itself and
    // which no caller can pass through it.
    const char* asker = std::getenv("PKEXEC_UID");
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = asker ? std::strtoul(asker, &end, 10) : 0;
    if (!asker || !*asker || *end != '\0' || errno != 0 || uid > 0xfffffffeUL)
        return fail("the helper runs only through pkexec, which names the user who asked");
    if (uid == 0) return fail("the new version's start check never runs as root");
    // The previous copy of an earlier install was kept; it goes now.
    clean_leftovers(*dir);
    InstallSeams seams;
    seams.writable = [](const fs::path&) { return true; };
    seams.check_uid = unsigned(uid);
    auto done = install(release, archive, *dir, seams);
    if (!done) return fail(done.error());
    // Kept until the new copy shows that it runs; the caller needs its path.
    std::printf("%s\n", done->previous.c_str());
    std::fflush(stdout);
    return {};
}

namespace {

// A small file of ours in the per-user folder, up to its end; none when
// missing or unreadable.
std::optional<std::string> read_small(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, std::size_t(in.gcount()));
        if (text.size() > (std::size_t(1) << 16)) return std::nullopt;
    }
    return text;
}

std::string first_line(std::string text) {
    if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(nl);
    return text;
}

}  // namespace

Result<void> write_watch(const fs::path& data, const Watch& w) {
    jsonio::ordered_json j;
    j["dir"] = w.dir.string();
    j["previous"] = w.previous.string();
    j["version"] = w.version;
    j["as_root"] = w.as_root;
    if (!w.signature.empty()) j["signature"] = w.signature;
    if (w.verdict) {
        jsonio::ordered_json v;
        v["reason"] = w.verdict->reason;
        v["remember"] = w.verdict->remember;
        v["dev"] = w.verdict->program.dev;
        v["ino"] = w.verdict->program.ino;
        j["verdict"] = v;
    }
    if (auto ec = store::atomic_write(data / kWatchFile, jsonio::dump(j) + "\n"))
        return fail("cannot record the install in " + (data / kWatchFile).string() + ": " +
                    ec.message());
    return {};
}

std::optional<Watch> read_watch(const fs::path& data) {
    auto text = read_small(data / kWatchFile);
    if (!text) return std::nullopt;
    auto j = jsonio::json::parse(*text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto str = [](const jsonio::json& o, const char* key) -> std::optional<std::string> {
        auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto dir = str(j, "dir"), previous = str(j, "previous"), version = str(j, "version");
    auto root = j.find("as_root");
    if (!dir || !previous || !version || root == j.end() || !root->is_boolean())
        return std::nullopt;
    Watch w{*dir, *previous, *version, root->get<bool>(), str(j, "signature").value_or(""), {}};
    if (auto v = j.find("verdict"); v != j.end()) {
        auto reason = v->is_object() ? str(*v, "reason") : std::nullopt;
        if (!reason) return std::nullopt;
        auto number = [&](const char* key) {
            auto it = v->find(key);
            return it != v->end() && it->is_number_unsigned() ? it->get<std::uint64_t>()
                                                              : std::uint64_t(0);
        };
        auto remember = v->find("remember");
        w.verdict = Verdict{*reason,
                            remember != v->end() && remember->is_boolean() && remember->get<bool>(),
                            FileId{number("dev"), number("ino")}};
    }
    return w;
}

void clear_watch(const fs::path& data) {
    std::error_code ec;
    fs::remove(data / kWatchFile, ec);
    fs::remove(data / kConfirmFile, ec);
}

bool watched(const fs::path& dir) {
    auto lock = InstallLock::take(dir, std::chrono::milliseconds(0));
    return lock && !*lock;
}

void remember_failed(const fs::path& data, const std::string& version,
                     const std::string& signature) {
    if (data.empty()) return;
    const auto at = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The signature has no line break: it is the feed's Base64 text.
    std::string sig = signature;
    std::erase_if(sig, [](char c) { return c == '\n' || c == '\r'; });
    store::atomic_write(data / kFailedVersionFile,
                        version + "\n" + sig + "\n" + std::to_string(at.count()) + "\n");
}

std::optional<FailedRelease> failed_release(const fs::path& data) {
    if (data.empty()) return std::nullopt;
    const auto file = data / kFailedVersionFile;
    auto text = read_small(file);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    FailedRelease f;
    std::string seconds;
    std::getline(in, f.version);
    if (!semver::parse(f.version)) return std::nullopt;
    std::getline(in, f.signature);
    std::getline(in, seconds);
    char* end = nullptr;
    const long long s = std::strtoll(seconds.c_str(), &end, 10);
    if (!seconds.empty() && *end == '\0') {
        f.at = std::chrono::system_clock::time_point(std::chrono::seconds(s));
    } else {
        // Written before the time was kept: the file's own time stands in.
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return std::nullopt;
        f.at = std::chrono::system_clock::from_time_t(st.st_mtime);
    }
    return f;
}

std::optional<std::string> failed_version(const fs::path& data) {
    auto f = failed_release(data);
    if (!f) return std::nullopt;
    return f->version;
}

bool passed_over(const fs::path& data, const std::string& version, const std::string& signature,
                 std::chrono::system_clock::time_point now) {
    auto f = failed_release(data);
    if (!f) return false;
    auto a = semver::parse(f->version), b = semver::parse(version);
    if (!a || !b || newer(*a, *b) || newer(*b, *a)) return false;
    // A rebuild under the same version is signed anew.
    if (!f->signature.empty() && f->signature != signature) return false;
    return now >= f->at && now - f->at < kRememberFailed;
}

bool instance_held(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

namespace {

// The "some" total of a pressure file: microseconds at least one task waited.
std::optional<std::uint64_t> pressure_total(const char* file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line) || !line.starts_with("some ")) return std::nullopt;
    auto at = line.find(" total=");
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(line.c_str() + at + 7, nullptr, 10);
}

}  // namespace

MachineLoad machine_load() {
    MachineLoad m;
    m.cpu_us = pressure_total("/proc/pressure/cpu");
    m.io_us = pressure_total("/proc/pressure/io");
    std::ifstream in("/proc/loadavg");
    in >> m.load;
    return m;
}

bool otherwise_idle(const MachineLoad& before, const MachineLoad& after,
                    std::chrono::milliseconds elapsed) {
    const auto span_us = std::uint64_t(std::max<long long>(elapsed.count(), 1)) * 1000;
    if (before.cpu_us && after.cpu_us) {
        auto delta = [](const std::optional<std::uint64_t>& a,
                        const std::optional<std::uint64_t>& b) -> std::uint64_t {
            return a && b && *b > *a ? *b - *a : 0;
        };
        const auto waited =
            std::max(delta(before.cpu_us, after.cpu_us), delta(before.io_us, after.io_us));
        return waited * 5 < span_us;
    }
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    return after.load * 2 < double(cpus > 0 ? cpus : 1);
}

Settled settle(const fs::path& data, const Watch& w,
               const std::function<void(std::string_view)>& at_step) {
    Settled out;
    if (!w.verdict) return out;
    const Installed installed{w.dir, w.previous, w.as_root};
    const auto program = w.dir / "bin" / "sabrook";
    Result<void> back = {};
    if (file_id(program) == w.verdict->program) {
        // Copies of the failed release started by hand meanwhile go with
        // it: none outlives the put-back.
        end_processes_of(program);
        back = put_back(installed);
    } else if (is_ours(w.dir, w.previous) &&
               file_id(w.previous / "bin" / "sabrook") == w.verdict->program) {
        // Put back already; only the failed copy was still to go.
        discard_previous(installed);
    }
    if (at_step) at_step("put-back");
    out.back = bool(back);
    out.reason = w.verdict->reason +
                 (back ? std::string("; the previous version was put back") : "; " + back.error());
    // The copy started next reads it at its start and raises the notification.
    out.reported = !store::atomic_write(data / kReportFile, out.reason + "\n");
    if (at_step) at_step("report");
    if (w.verdict->remember) remember_failed(data, w.version, w.signature);
    // Where the previous copy could not be put back, the record stays: that
    // copy, started from where it was left, puts itself back.
    if (back) clear_watch(data);
    return out;
}

namespace {

// A folder of the check's own, removed when it ends: its home, its XDG
// folders and its runtime folder, so that whatever the new release writes
// at start (Qt's runtime folder, a cache) lands there and nowhere of the
// user's.
class CheckHome {
  public:
    static Result<CheckHome> make(std::optional<unsigned> uid) {
        std::string tmpl = (fs::temp_directory_path() / "sabrook-check-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            return fail("cannot make a folder for its start check: " + errno_text(errno));
        CheckHome home{fs::path(tmpl)};
        const fs::path run = home.path_ / "run";
        if (::mkdir(run.c_str(), 0700) != 0)
            return fail("cannot make a folder for its start check: " + errno_text(errno));
        if (uid) {
            const passwd* pw = ::getpwuid(*uid);
            const gid_t gid = pw ? pw->pw_gid : gid_t(*uid);
            for (const auto& p : {home.path_, run})
                if (::chown(p.c_str(), *uid, gid) != 0)
                    return fail("cannot make a folder for its start check: " + errno_text(errno));
        }
        return home;
    }
    CheckHome(CheckHome&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    CheckHome(const CheckHome&) = delete;
    CheckHome& operator=(const CheckHome&) = delete;
    CheckHome& operator=(CheckHome&&) = delete;
    ~CheckHome() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    // The environment the check runs with, for env(1): the user's display,
    // session bus and folders are taken out, and Qt's offscreen platform is
    // kept from opening an X display for OpenGL.
    std::vector<std::string> env_args() const {
        const std::string h = path_.string();
        return {"-u",
                "DISPLAY",
                "-u",
                "WAYLAND_DISPLAY",
                "-u",
                "XAUTHORITY",
                "-u",
                "DBUS_SESSION_BUS_ADDRESS",
                "HOME=" + h,
                "XDG_CONFIG_HOME=" + h + "/config",
                "XDG_DATA_HOME=" + h + "/data",
                "XDG_STATE_HOME=" + h + "/state",
                "XDG_CACHE_HOME=" + h + "/cache",
                "XDG_RUNTIME_DIR=" + h + "/run",
                "QT_QPA_PLATFORM=offscreen",
                "QT_QPA_OFFSCREEN_NO_GLX=1",
                "MESA_SHADER_CACHE_DISABLE=true"};
    }

  private:
    explicit CheckHome(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

}  // namespace

Result<void> check_start(const fs::path& dir, const std::string& version,
                         std::optional<unsigned> as_uid) {
    const std::string program = (dir / "bin" / "sabrook").string();
    constexpr auto kLimit = std::chrono::seconds(60);
    const std::string cannot = kCannotStart;
    if (as_uid && *as_uid == ::geteuid()) as_uid.reset();
    auto home = CheckHome::make(as_uid);
    if (!home) return fail(cannot + home.error());
    std::vector<std::string> args = home->env_args();
    args.push_back(program);
    args.push_back(kCheckSwitch);
    proc::Command cmd{"/usr/bin/env", args, std::nullopt, kLimit};
    if (as_uid) {
        const passwd* pw = ::getpwuid(*as_uid);
        const auto gid = pw ? pw->pw_gid : gid_t(*as_uid);
        args.insert(args.begin(),
                    {"--reuid=" + std::to_string(*as_uid), "--regid=" + std::to_string(gid),
                     "--clear-groups", "--", "/usr/bin/env"});
        cmd = {"/usr/bin/setpriv", args, std::nullopt, kLimit};
    }
    auto r = proc::run(cmd);
    if (!r) return fail(cannot + r.error());
    if (r->timed_out) return fail(cannot + kCheckTimedOut);
    if (r->signal != 0)
        return fail(cannot + "its start check ended by signal " + std::to_string(r->signal));
    if (r->exit_code != 0)
        return fail(cannot + "its start check ended with exit code " +
                    std::to_string(r->exit_code));
    auto said = first_line(r->out);
    if (said != version) {
        if (said.size() > 64) said.resize(64);
        for (auto& c : said)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        return fail(cannot + "its start check answered \"" + utf8::lossy(said) + "\", not " +
                    version);
    }
    return {};
}

std::vector<std::string> relaunch_args(const Relaunch& r) {
    std::vector<std::string> out = {r.dir.string(),
                                    r.previous.string(),
                                    r.data.string(),
                                    r.lock.string(),
                                    r.version,
                                    std::to_string(r.wait.count()),
                                    r.as_root ? "root" : "user",
                                    std::to_string(r.pid),
                                    "--"};
    out.insert(out.end(), r.args.begin(), r.args.end());
    return out;
}

Result<Relaunch> parse_relaunch_args(const std::vector<std::string>& args) {
    auto number = [](const std::string& text, long long& out) {
        char* end = nullptr;
        errno = 0;
        out = std::strtoll(text.c_str(), &end, 10);
        return !text.empty() && *end == '\0' && errno == 0;
    };
    long long ms = 0, pid = 0;
    if (args.size() < 9 || args[8] != "--" || (args[6] != "root" && args[6] != "user") ||
        !number(args[5], ms) || ms <= 0 || !number(args[7], pid) || pid < 0)
        return fail(
            "usage: sabrook-relaunch DIR PREVIOUS DATA LOCK VERSION WAIT_MS user|root PID -- "
            "ARGS...");
    Relaunch r;
    r.dir = args[0];
    r.previous = args[1];
    r.data = args[2];
    r.lock = args[3];
    r.version = args[4];
    r.wait = std::chrono::milliseconds(ms);
    r.as_root = args[6] == "root";
    r.pid = long(pid);
    r.args.assign(args.begin() + 9, args.end());
    if (!is_ours(r.dir, r.previous))
        return fail("not a previous copy of " + r.dir.string() + ": " + r.previous.string());
    return r;
}

namespace {

// Starts `program` as a child in a session of its own, with nothing open
// but the standard streams.
Result<pid_t> start_child(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return fail(errno_text(errno));
    if (pid == 0) {
        ::setsid();
        ::close_range(3, ~0U, 0);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

std::string seconds_text(std::chrono::milliseconds ms) {
    auto s = std::to_string(ms.count() / 1000);
    if (ms.count() % 1000) s += "." + std::to_string(ms.count() % 1000 / 100);
    return s + " s";
}

// Waits until no process holds the one-instance lock (the installing copy
// has ended), taking it for a moment; at most `wait`. Works wherever flock
// does, whatever the file system.
void wait_for_lock_free(const fs::path& lock, std::chrono::milliseconds wait) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < until) nap();
    ::close(fd);
}

// Whether the copy with `pid` has confirmed that it runs.
bool confirmed_by(const fs::path& data, long pid) {
    auto text = read_small(data / kConfirmFile);
    return text && first_line(*text) == std::to_string(pid);
}

}  // namespace

Result<void> relaunch_main(const Relaunch& r) {
    using clock = std::chrono::steady_clock;
    const std::string program = (r.dir / "bin" / "sabrook").string();
    auto step = [&](std::string_view name) {
        if (r.at_step) r.at_step(name);
    };
    // Held for the whole watch: it tells every start that this install is
    // watched, and keeps the previous copy from being cleaned up while it
    // may still be put back. The installing process lets it go as its
    // install ends; another relaunch program (a start during the install
    // stepped aside through one) lets it go when its watch has settled.
    auto lock = InstallLock::take(r.dir, r.wait + std::chrono::minutes(2));
    if (!lock || !*lock)
        return fail("the install of " + r.dir.string() + " is watched by another program");
    auto w = read_watch(r.data);
    const bool same = w && w->dir == r.dir && w->previous == r.previous && w->version == r.version;
    if (!same) {
        // Settled by the watch this one waited for: the start goes on with
        // whichever copy is in place now.
        if (r.pid != 0) return {};
        *lock = std::nullopt;
        if (auto started = proc::spawn_detached(program, r.args); !started)
            return fail("Sabrook could not be started: " + started.error());
        return {};
    }
    std::string why;
    bool remember = true;
    if (!w->verdict) {
        long pid = r.pid;
        int pidfd = -1;  // a copy already running is not our child
        // How busy the machine is, from before the new copy starts.
        const auto began = clock::now();
        const auto load = machine_load();
        if (pid == 0) {
            // The installing process ends right after starting this one; the
            // new copy is started once it has let the one-instance lock go.
            wait_for_lock_free(r.lock, std::chrono::seconds(60));
            std::error_code ec;
            fs::remove(r.data / kConfirmFile, ec);
            auto child = start_child(program, r.args);
            if (!child)
                why = "the new version could not be started: " + child.error();
            else
                pid = *child;
        } else {
            pidfd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
            if (pidfd < 0) why = "the new version ended before it confirmed that it runs";
        }
        if (why.empty()) {
            const auto deadline = clock::now() + r.wait;
            for (;;) {
                if (confirmed_by(r.data, pid)) break;
                if (pidfd < 0) {
                    int status = 0;
                    if (::waitpid(pid_t(pid), &status, WNOHANG) == pid) {
                        // It may have confirmed just before it ended.
                        if (confirmed_by(r.data, pid)) break;
                        why = WIFEXITED(status)
                                  ? "the new version ended as it started (exit code " +
                                        std::to_string(WEXITSTATUS(status)) + ")"
                                  : "the new version ended as it started (signal " +
                                        std::to_string(WTERMSIG(status)) + ")";
                        // It met a copy running beside it (one that did not
                        // step aside) and gave way: that says nothing of it.
                        if (instance_held(r.lock)) {
                            why += " because another copy of Sabrook was running";
                            remember = false;
                        }
                        break;
                    }
                } else {
                    pollfd p{pidfd, POLLIN, 0};
                    if (::poll(&p, 1, 0) > 0) {
                        if (confirmed_by(r.data, pid)) break;
                        why = "the new version ended before it confirmed that it runs";
                        break;
                    }
                }
                if (clock::now() >= deadline) {
                    if (pidfd < 0) {
                        // Its whole session: a script may have started others.
                        ::kill(-pid_t(pid), SIGKILL);
                        ::kill(pid_t(pid), SIGKILL);
                        int status = 0;
                        while (::waitpid(pid_t(pid), &status, 0) == -1 && errno == EINTR) {
                        }
                    } else {
                        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
                        pollfd p{pidfd, POLLIN, 0};
                        ::poll(&p, 1, 10000);
                    }
                    why = "the new version did not show within " + seconds_text(r.wait) +
                          " that it runs";
                    // Not running in time on a machine busy with other work
                    // says nothing of the release: it is offered again.
                    remember = otherwise_idle(load, machine_load(),
                                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  clock::now() - began));
                    break;
                }
                nap();
            }
        }
        if (pidfd >= 0) ::close(pidfd);
        if (why.empty()) {
            discard_previous({r.dir, r.previous, r.as_root});
            clear_watch(r.data);
            return {};
        }
        // The verdict first: whatever ends this program from here on, the
        // next start finds it and finishes the put-back and the report.
        auto failed = file_id(program);
        w->verdict = Verdict{why, remember, failed.value_or(FileId{})};
        if (auto rec = write_watch(r.data, *w); !rec) w->verdict->reason += "; " + rec.error();
        step("verdict");
    }
    const auto settled = settle(r.data, *w, step);
    std::error_code ec;
    fs::remove(r.data / kConfirmFile, ec);
    // Where the previous copy could not be put back, it is started from
    // where it was left: the user keeps a program that runs and is told,
    // and its start puts it back. The record stays until then.
    const std::string previous = settled.back ? program : (r.previous / "bin" / "sabrook").string();
    *lock = std::nullopt;
    if (auto started = proc::spawn_detached(previous, r.args); !started)
        return fail(settled.reason +
                    "; the previous version could not be started: " + started.error());
    // That copy says it, once; only a reason no copy will read is said here.
    if (settled.reported) return {};
    return fail(settled.reason);
}

}  // namespace update
