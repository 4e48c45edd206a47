/*
 * Installs and removes plugins as a Plan directs, as the user or through an administrator script,
 * and computes and compares SHA-256 digests. install hands the file to an external agent, copies a
 * single file, or unpacks an archive into a stage folder and copies its root. The two copying ways
 * build the new copy beside the destination and then swap it in by renaming, so the installed one
 * stays put until the new one is complete. Archive names and links are checked before they are
 * written. Outside programs are run through start, which turns a failed start or a timeout into an
 * error text.
 */
#include "plugins/installers.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <system_error>

#include "l10n.h"
#include "proc.h"
#include "utf8.h"

namespace plugins {

namespace fs = std::filesystem;

namespace {

std::string run_error(std::string_view detail) {
    return l10n::t("plugins.error.run", {{"detail", std::string(detail)}});
}

std::string trimmed(std::string_view bytes) {
    return std::string(utf8::trim(utf8::lossy(bytes)));
}

// A nonzero exit is not an error here: run and run_admin test success() themselves, because they
// read the output differently.
Result<proc::Output> start(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout) {
    proc::Command cmd;
    cmd.program = program;
    cmd.args = args;
    cmd.timeout = timeout;
    auto out = proc::run(cmd);
    if (!out) return fail(run_error(out.error()));
    if (out->timed_out) {
        // The cast cuts off fractions, so a limit of 1500 ms is reported as 1 s.
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        return fail(run_error(fs::path(program).filename().string() + " did not finish within " +
                              std::to_string(secs) + " s and was stopped"));
    }
    return out;
}

// A tool path enters a script unchanged when it is plain, so the default
// scripts read exactly as written; anything else is quoted.
std::string script_word(const std::string& path) {
    // One character outside this set sends the whole path through shell_quote: /usr/bin/ditto
    // stays bare, while a path with a blank is wrapped in single quotes.
    for (char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '/' || c == '.' || c == '_' || c == '-';
        if (!plain) return shell_quote(path);
    }
    return path;
}

// Where a new copy waits before it replaces the installed one, and where
// the installed one waits until the new one is in place.
fs::path sibling(const fs::path& dest, std::string_view suffix) {
    // The suffix goes after the full name, so X.plugin becomes X.plugin.sabrook-new. Staying in
    // the same parent folder normally keeps the later renames on one volume.
    return dest.parent_path() / (dest.filename().string() + std::string(suffix));
}

bool occupied(const fs::path& p) {
    std::error_code ec;
    // Looks at a link itself, so a dangling link counts as occupied and is moved aside. A status
    // error counts as not occupied.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The shell form of the swap: the old copy is moved aside, the new one
// takes its place (the old one comes back if that fails), and only then is
// the old one removed.
std::string swap_script(const fs::path& fresh, const fs::path& dest, const fs::path& old) {
    // The place for the old copy must be free, because mv onto an existing folder would put the
    // copy inside it; both callers remove it earlier in the same script.
    std::string n = shell_quote(fresh), d = shell_quote(dest), o = shell_quote(old);
    // -e follows links and is false for a dangling one, hence the added -L tests. The braces make
    // && apply to each step as a whole, and exit 1 reports failure even when the old copy was put
    // back.
    return "{ if [ -e " + d + " ] || [ -L " + d + " ]; then mv " + d + " " + o +
           "; fi; } && { mv " + n + " " + d + " || { [ ! -e " + o + " ] && [ ! -L " + o +
           " ] || mv " + o + " " + d + "; exit 1; }; } && rm -rf " + o;
}

// Needs a finished copy at fresh and nothing at old. The installed copy is moved away first
// because a rename cannot replace a folder that has contents.
Result<void> swap_in(const fs::path& fresh, const fs::path& dest, const fs::path& old) {
    std::error_code ec;
    bool moved = false;
    if (occupied(dest)) {
        fs::rename(dest, old, ec);
        if (ec) {
            fs::remove_all(fresh, ec);
            return fail(run_error(ec.message()));
        }
        moved = true;
    }
    fs::rename(fresh, dest, ec);
    if (ec) {
        // The reason is taken first and the cleanup gets its own error code, so the message still
        // tells why the rename failed. The old copy goes back only if one was moved.
        std::string why = ec.message();
        std::error_code ig;
        if (moved) fs::rename(old, dest, ig);
        fs::remove_all(fresh, ig);
        return fail(run_error(why));
    }
    fs::remove_all(old, ec);  // the new copy is in place; a leftover is cleared next time
    return {};
}

Result<void> make_parent(const fs::path& dest) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail(run_error(ec.message()));
    return {};
}

// Removing a missing path is no error, so this also succeeds on a first install.
Result<void> clear(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) return fail(run_error(ec.message()));
    return {};
}

// A plugin file goes over a file, never over a folder: a folder standing
// at a file plugin's place is not ours, and replacing or removing it would
// take the user's files with it. The first form checks as the user, the
// second inside an administrator script (links followed in both).
std::string folder_in_the_way(const fs::path& dest) {
    // Both forms share this text: refuse_folder wraps it directly, and the script prints it for
    // run_admin to wrap.
    return utf8::lossy(dest.string()) + ": " +
           std::make_error_code(std::errc::is_a_directory).message();
}
Result<void> refuse_folder(const fs::path& dest) {
    std::error_code ec;
    // A missing destination or a failed status reads as no folder, and the install goes on.
    if (fs::is_directory(dest, ec)) return fail(run_error(folder_in_the_way(dest)));
    return {};
}
std::string refuse_folder_script(const fs::path& dest) {
    // The text is an argument of printf, not its format, so a percent sign in a path stays
    // literal. It goes to stderr because run_admin takes its message from there.
    return "if [ -d " + shell_quote(dest) + " ]; then printf '%s\\n' " +
           shell_quote(folder_in_the_way(dest)) + " >&2; exit 1; fi";
}

Result<void> install_copy(const CopyFile& c, const fs::path& file, const Tools& tools) {
    fs::path fresh = sibling(c.dest, ".sabrook-new"), old = sibling(c.dest, ".sabrook-old");
    if (c.admin) {
        // One script does the whole job, so it needs a single run_admin call. The && chain stops
        // at the first failed step, and the installed copy is not touched before the swap at the
        // end.
        return run_admin(refuse_folder_script(c.dest) + " && mkdir -p " +
                             shell_quote(c.dest.parent_path()) + " && rm -rf " +
                             shell_quote(fresh) + " " + shell_quote(old) + " && cp " +
                             shell_quote(file) + " " + shell_quote(fresh) + " && " +
                             swap_script(fresh, c.dest, old),
                         tools);
    }
    // Comes before the steps that create or remove something, so a refusal leaves the disk as it
    // was. The two clear calls then remove leftovers of an interrupted run.
    if (auto r = refuse_folder(c.dest); !r) return r;
    if (auto r = make_parent(c.dest); !r) return r;
    if (auto r = clear(fresh); !r) return r;
    if (auto r = clear(old); !r) return r;
    std::error_code ec;
    fs::copy_file(file, fresh, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        // Saved before the cleanup reuses ec and overwrites the cause.
        std::string why = ec.message();
        fs::remove_all(fresh, ec);
        return fail(run_error(why));
    }
    return swap_in(fresh, c.dest, old);
}

bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target);

// Only the folder copied to the destination is installed, so its links
// must stay inside it, not merely inside the archive.
Result<void> links_inside(const fs::path& root) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    // The walk does not enter linked folders by default, so a link shows up as an entry of its own
    // and a loop of links cannot trap it.
    for (; !ec && it != end; it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        // Where the link sits, taken from the walk itself: resolving it would
        // judge its target's place instead (and fail on a loop).
        std::vector<std::string> comps;
        // A link at root/a/b gives "a" and "b". From there "../c" stays inside the root, while
        // "../../c" leaves it and is refused.
        for (const auto& c : it->path().lexically_relative(root)) comps.push_back(c.string());
        auto target = fs::read_symlink(it->path(), ec);
        if (ec || !link_stays_inside(comps, target.string()))
            return fail(run_error("refused link " + utf8::lossy(it->path().string())));
    }
    if (ec) return fail(run_error(ec.message()));
    return {};
}

Result<void> install_folder(const ExtractFolder& x, const fs::path& file, const fs::path& work,
                            const Tools& tools) {
    std::error_code ec;
    // Emptied first, because extracted_root judges the archive by what it finds here and a
    // leftover would change the answer.
    fs::path stage = work / "stage";
    fs::remove_all(stage, ec);
    fs::create_directories(stage, ec);
    if (ec) return fail(run_error(ec.message()));
    if (auto r = unpack_zip(file, stage, tools); !r) return r;
    // The root is chosen before the links are judged, and both happen before a copy reaches the
    // destination's folder.
    fs::path root = extracted_root(stage, x.dest);
    if (auto r = links_inside(root); !r) return r;
    fs::path fresh = sibling(x.dest, ".sabrook-new"), old = sibling(x.dest, ".sabrook-old");
    // Unpacking and checking have already run as the user; the script does only the copying and
    // the swap.
    if (x.admin) {
        auto r = run_admin("mkdir -p " + shell_quote(x.dest.parent_path()) + " && rm -rf " +
                               shell_quote(fresh) + " " + shell_quote(old) + " && " +
                               script_word(tools.ditto) + " " + shell_quote(root) + " " +
                               shell_quote(fresh) + " && " + swap_script(fresh, x.dest, old),
                           tools);
        if (!r) return r;
    } else {
        if (auto r = make_parent(x.dest); !r) return r;
        if (auto r = clear(fresh); !r) return r;
        if (auto r = clear(old); !r) return r;
        // A failed copy may have left part of the folder behind, so fresh is removed before the
        // error is returned.
        if (auto r = run(tools.ditto, {root.string(), fresh.string()}, tools); !r) {
            fs::remove_all(fresh, ec);
            return r;
        }
        if (auto r = swap_in(fresh, x.dest, old); !r) return r;
    }
    fs::remove_all(stage, ec);
    if (x.csxs_domain) {
        // Runs as the user for administrator plans too, since defaults writes to the preferences
        // of the account that runs it.
        if (auto r = run(tools.defaults, {"write", *x.csxs_domain, "PlayerDebugMode", "1"}, tools);
            !r)
            return r;
    }
    return {};
}

// ---- unpacking ----

struct ReadArchive {
    // The destructor frees the handle on the many early returns of unpack_zip.
    archive* a = archive_read_new();
    ~ReadArchive() { archive_read_free(a); }
};
struct WriteDisk {
    archive* a = archive_write_disk_new();
    ~WriteDisk() { archive_write_free(a); }
};

std::string archive_text(archive* a, std::string_view fallback) {
    // libarchive gives null when no error text is set, and the fallback then stands in.
    const char* s = archive_error_string(a);
    return s ? std::string(s) : std::string(fallback);
}

// An entry's name as plain relative components; none when it is absolute
// or climbs with "..".
std::optional<std::vector<std::string>> entry_components(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    // Empty and "." segments are dropped, so "a//b/./c" gives a, b, c. "./" gives an empty list,
    // which differs from none: unpack_zip skips the first and refuses the second.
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

// A link may point only at something inside the unpacked tree, judged from
// the link's own folder without touching the disk. Its ".." steps must all
// come first: they climb through real folders, whereas a ".." after a name
// would climb from wherever that name leads if it is a link itself.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // The link a/b/link has three components and so a depth of 2: "../../x" is accepted and
    // "../../../x" refused. Entries must not be empty; unpack_zip skips empty ones beforehand, and
    // links_inside looks only below the root.
    long depth = long(entry.size()) - 1;  // the link's own folder
    bool descended = false;
    std::size_t i = 0;
    while (i <= target.size()) {
        auto j = target.find('/', i);
        if (j == std::string_view::npos) j = target.size();
        std::string_view seg = target.substr(i, j - i);
        if (seg == "..") {
            // "x/../y" fails on descended, although counted by names alone it would stay inside.
            if (descended || --depth < 0) return false;
        } else if (!seg.empty() && seg != ".") {
            descended = true;
        }
        i = j + 1;
    }
    return true;
}

}  // namespace

Result<void> unpack_zip(const fs::path& archive_path, const fs::path& stage, const Tools& tools) {
    auto refuse = [](const std::string& why) { return fail(run_error(why)); };
    ReadArchive in;
    WriteDisk out;
    // The central directory is the archive's table of contents: reading
    // through it notices an archive cut short anywhere.
    archive_read_support_format_zip_seekable(in.a);
    // Each entry's own name is refused when absolute (below) before the
    // stage's absolute path is put in front of it; the library's absolute-
    // path refusal would need the process-wide working folder moved into
    // the stage, which other threads share.
    archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                              ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(in.a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return refuse(archive_text(in.a, "cannot open the archive"));
    std::uint64_t total = 0, entries = 0;
    while (true) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(in.a, &e);
        if (r == ARCHIVE_EOF) break;
        // libarchive's codes fall as trouble grows, so this comparison lets warnings pass and
        // stops at failures. The later comparisons with ARCHIVE_WARN work the same way.
        if (r < ARCHIVE_WARN) return refuse(archive_text(in.a, "unreadable archive"));
        const char* raw = archive_entry_pathname(e);
        // The plain form can be null when the name does not convert to the current locale. If both
        // are null, the name is empty and is refused below.
        if (!raw) raw = archive_entry_pathname_utf8(e);
        std::string name = raw ? raw : "";
        auto comps = entry_components(name);
        if (!comps || has_control(name))
            return refuse("refused archive entry " + utf8::lossy(name));
        if (comps->empty()) continue;  // the archive's own "./"
        // Counted before the entry is written, so the first one over the limit is not created.
        if (++entries > tools.max_unpacked_entries)
            return refuse("the archive holds more than " +
                          std::to_string(tools.max_unpacked_entries) + " entries");
        // A hard link carries a second path, its target, which the name checks above have not
        // looked at.
        if (archive_entry_hardlink(e)) return refuse("refused hard link " + utf8::lossy(name));
        auto type = archive_entry_filetype(e);
        if (type == AE_IFLNK) {
            const char* t = archive_entry_symlink(e);
            if (!t) t = archive_entry_symlink_utf8(e);
            if (!t || !link_stays_inside(*comps, t))
                return refuse("refused link " + utf8::lossy(name) + " to " +
                              utf8::lossy(t ? t : ""));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return refuse("refused special file " + utf8::lossy(name));
        }
        // Built from the checked components rather than the raw name, so "./a//b" is written as
        // a/b under the stage.
        fs::path target = stage;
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
                if (rr < ARCHIVE_WARN) return refuse(archive_text(in.a, "unreadable archive"));
                // Adds up the bytes really unpacked, not a size stated in the header, and tests
                // the sum before writing, so the block that passes the limit does not reach the
                // disk.
                total += size;
                if (total > tools.max_unpacked_bytes)
                    return refuse("the archive unpacks to more than " +
                                  std::to_string(tools.max_unpacked_bytes) + " bytes");
                if (archive_write_data_block(out.a, buf, size, offset) < ARCHIVE_WARN)
                    return refuse(archive_text(out.a, "cannot write " + name));
            }
        }
        // Finishes this entry before the next header, so an error here is reported with the
        // entry's name.
        if (archive_write_finish_entry(out.a) < ARCHIVE_WARN)
            return refuse(archive_text(out.a, "cannot write " + name));
    }
    // Closing carries out work put off to the end, such as folder times. The destructor would
    // close as well but drops the result, so it is done here where a failure can be reported.
    if (archive_write_close(out.a) < ARCHIVE_WARN)
        return refuse(archive_text(out.a, "cannot finish unpacking"));
    return {};
}

fs::path extracted_root(const fs::path& stage, const fs::path& dest) {
    std::vector<fs::path> kept;
    std::error_code ec;
    fs::directory_iterator it(stage, ec), end;
    if (!ec) {
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            auto name = it->path().filename().string();
            if (name == "__MACOSX" || name == ".DS_Store") continue;
            kept.push_back(it->path());
        }
    }
    // An archive may hold the plugin folder or just its contents. With "X.plugin" beside
    // "__MACOSX" and a destination named X.plugin, the inner folder is the root. With another
    // name, or a second item, the stage itself is.
    if (kept.size() == 1 && fs::is_directory(kept[0], ec) && kept[0].filename() == dest.filename())
        return kept[0];
    return stage;
}

Result<void> install(const Plan& p, const fs::path& file, const fs::path& work,
                     const Tools& tools) {
    if (std::get_if<Upia>(&p)) {
        std::error_code ec;
        // Looked up first so that a missing agent gets its own message instead of a general run
        // error.
        auto st = fs::status(tools.upia_agent, ec);
        if (ec || st.type() == fs::file_type::not_found)
            return fail(l10n::t("plugins.error.no_upia"));
        return run(tools.upia_agent, {"--install", file.string()}, tools);
    }
    if (auto* c = std::get_if<CopyFile>(&p)) return install_copy(*c, file, tools);
    return install_folder(std::get<ExtractFolder>(p), file, work, tools);
}

Result<void> uninstall(const Plan& p, const Tools& tools) {
    if (auto* u = std::get_if<Upia>(&p)) return run(tools.upia_agent, {"--remove", u->name}, tools);
    // Dereferenced without a test, which relies on the Upia case having returned above.
    fs::path dest = *plan_dest(p);
    const bool file_plan = std::holds_alternative<CopyFile>(p);
    // rm -rf is silent about a missing path, so removing an absent plugin succeeds here just as it
    // does below.
    if (plan_admin(p))
        return run_admin((file_plan ? refuse_folder_script(dest) + " && " : std::string()) +
                             "rm -rf " + shell_quote(dest),
                         tools);
    if (file_plan)
        if (auto r = refuse_folder(dest); !r) return r;
    std::error_code ec;
    auto st = fs::symlink_status(dest, ec);
    // Tested before ec, since a missing file may set ec as well; a plugin that is already gone
    // counts as removed.
    if (st.type() == fs::file_type::not_found) return {};
    if (ec) return fail(run_error(ec.message()));
    // Links are removed themselves, never followed.
    if (st.type() == fs::file_type::directory)
        fs::remove_all(dest, ec);
    else
        fs::remove(dest, ec);
    if (ec) return fail(run_error(ec.message()));
    return {};
}

Result<void> run(const std::string& program, const std::vector<std::string>& args,
                 const Tools& tools) {
    auto out = start(program, args, tools.timeout);
    if (!out) return fail(out.error());
    if (out->success()) return {};
    std::string detail = trimmed(out->err);
    // Some tools report problems on standard output, so that is used when the error stream is
    // blank.
    if (detail.empty()) detail = trimmed(out->out);
    return fail(run_error(detail));
}

// Escapes for the AppleScript string only; paths must already be quoted for the shell. In printf
// '%s\n' the backslash is doubled here, and AppleScript turns it back into one before the shell
// sees it.
std::string admin_applescript(std::string_view script) {
    std::string escaped;
    for (char c : script) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else
            escaped += c;
    }
    return "do shell script \"" + escaped + "\" with administrator privileges";
}

Result<void> run_admin(const std::string& script, const Tools& tools) {
    // Has its own time limit, because the wait for the user at the password dialog counts towards
    // it.
    auto out = start(tools.osascript, {"-e", admin_applescript(script)}, tools.admin_timeout);
    if (!out) return fail(out.error());
    if (out->success()) return {};
    std::string err = utf8::lossy(out->err);
    // osascript ends a cancelled password dialog with "... (-128)".
    if (err.find("(-128)") != std::string::npos) return fail(l10n::t("plugins.error.cancelled"));
    return fail(run_error(utf8::trim(err)));
}

// Inside single quotes the shell takes characters literally, so only the quote itself needs care:
// it closes the string, adds an escaped quote and opens it again. The name it's becomes 'it'\''s'.
std::string shell_quote(const fs::path& path) {
    std::string out = "'";
    for (char c : utf8::lossy(path.string())) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // The high half comes first, so the byte 0x0A gives "0a" and the 32 bytes give 64
        // lower-case digits.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0x0F];
    }
    return out;
}

Result<std::string> sha256_file_hex(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(std::error_code(errno, std::generic_category()).message());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail("cannot start a SHA-256 digest");
    // Reading in blocks of 64 KiB keeps memory use the same for large files.
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        // The last read is usually short and sets the fail bit, yet its bytes count, so gcount
        // decides rather than the stream state. After the loop, bad() separates a read error from
        // the normal end of the file.
        if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), std::size_t(in.gcount()));
    }
    if (in.bad()) return fail("cannot read " + file.string());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0x0F];
    }
    return out;
}

bool digest_matches(std::string_view hex, std::string_view expected) {
    if (!utf8::valid(expected)) return false;
    std::string_view e = utf8::trim(expected);
    // Equal lengths let one index serve both texts. They also refuse an empty or shortened
    // expected value, which would otherwise match as a prefix.
    if (e.size() != hex.size()) return false;
    // Lowers ASCII letters only, independent of the locale, so "AB12" and "ab12" are equal.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < e.size(); ++i)
        if (lower(e[i]) != lower(hex[i])) return false;
    return true;
}

// The form for bytes already in memory; for a file, the result of sha256_file_hex can be passed to
// digest_matches.
bool verify_sha256(std::string_view bytes, std::string_view expected) {
    return digest_matches(sha256_hex(bytes), expected);
}

}  // namespace plugins
