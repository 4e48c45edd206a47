/*
 * Tracks uploads through their states and keeps the list in a JSON file. Upload::apply asks
 * transition for the next state and leaves the upload untouched when the move is refused.
 * Queue::serialize turns uploads into text and write passes it to store::atomic_write; load reads
 * it back through parse_rows and parse_record, keeping the good records when some are bad. A file
 * that cannot be read or fully parsed is moved aside; failing that, its path joins a
 * mutex-guarded, process-wide set that makes write refuse it. That protection exists only once
 * load has run, so load has to come before the first write.
 */
#include "uploads.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

#include "store.h"
#include "utf8.h"

namespace uploads {

// These lower-case names are stored in the queue file and matched again by parse_record, so
// changing one makes records saved under the old name fail with "unknown state". The return after
// the switch serves a value that no case names.
std::string_view UploadState::name() const {
    switch (kind) {
        case Kind::Queued:
            return "queued";
        case Kind::Uploading:
            return "uploading";
        case Kind::Done:
            return "done";
        case Kind::Failed:
            return "failed";
    }
    return "queued";
}

std::string_view UploadState::label() const {
    switch (kind) {
        case Kind::Queued:
            return "Queued";
        case Kind::Uploading:
            return "Uploading";
        case Kind::Done:
            return "Done";
        case Kind::Failed:
            return "Failed";
    }
    return "Queued";
}

std::string_view Event::label() const {
    switch (kind) {
        case Kind::Start:
            return "Start";
        case Kind::Progress:
            return "Progress";
        case Kind::Finish:
            return "Finish";
        case Kind::Fail:
            return "Fail";
        case Kind::Retry:
            return "Retry";
        case Kind::Interrupted:
            return "Interrupted";
    }
    return "Start";
}

// Reads, for instance, "invalid transition Finish from Queued" when a finish arrives for an upload
// that was not started.
std::string BadTransition::text() const {
    std::string s = "invalid transition ";
    s += event.label();
    s += " from ";
    s += from.label();
    return s;
}

// A pure function: it builds the new state and changes neither argument, so a refusal costs the
// caller nothing. Queued goes to uploading or failed, uploading to uploading, done, failed or back
// to queued, failed only to queued, and done accepts no event.
tl::expected<UploadState, BadTransition> transition(const UploadState& from, const Event& event) {
    using S = UploadState::Kind;
    using E = Event::Kind;
    // Captures by reference but copies both values into the error, so the BadTransition stays
    // usable after the caller's state has changed.
    auto refuse = [&] { return tl::unexpected(BadTransition{from, event}); };
    switch (from.kind) {
        case S::Queued:
            if (event.kind == E::Start) return UploadState::uploading();
            // An upload can fail before it starts; the event's text becomes the stored error.
            if (event.kind == E::Fail) return UploadState::failed(event.text);
            return refuse();
        case S::Uploading:
            switch (event.kind) {
                case E::Progress:
                    return UploadState::uploading();
                case E::Finish:
                    return UploadState::done();
                case E::Fail:
                    return UploadState::failed(event.text);
                // An interruption is not a failure: the upload returns to the queue without an
                // error text, and Upload::apply leaves bytes_sent as it was.
                case E::Interrupted:
                    return UploadState::queued();
                default:
                    return refuse();
            }
        case S::Done:
            return refuse();
        case S::Failed:
            if (event.kind == E::Retry) return UploadState::queued();
            return refuse();
    }
    return refuse();
}

// The transition is decided before any field is written, so a refused event leaves both state and
// bytes_sent unchanged. Start, Fail, Retry and Interrupted change the state alone.
tl::expected<void, BadTransition> Upload::apply(Event event) {
    auto next = transition(state, event);
    if (!next) return tl::unexpected(std::move(next.error()));
    state = std::move(*next);
    if (event.kind == Event::Kind::Progress) {
        // The offset is capped at the total: with bytes_total 100, an offset of 120 is stored as
        // 100. It replaces the old value and is not a maximum, so 60 followed by 40 leaves 40.
        bytes_sent = std::min(event.offset, bytes_total);
    } else if (event.kind == Event::Kind::Finish) {
        bytes_sent = bytes_total;
    }
    return {};
}

// Copies what is meant to be displayed, so the view stays valid while the upload changes. The
// version id, creation address, tus address, still id and source are not carried over. The error
// is set only in the failed state.
UploadView Upload::view() const {
    UploadView v;
    v.upload_id = upload_id;
    v.project_id = project_id;
    v.title = title;
    v.path = path;
    v.bytes_total = bytes_total;
    v.bytes_sent = bytes_sent;
    v.state = std::string(state.name());
    if (state.kind == UploadState::Kind::Failed) v.error = state.error;
    return v;
}

namespace {

// One body serves both JSON types, so the two outputs cannot drift apart in their fields. For the
// ordered type the assignments below also fix the order of the keys.
template <class J>
J view_json(const UploadView& v) {
    J j = J::object();
    j["upload_id"] = v.upload_id;
    j["project_id"] = v.project_id;
    j["title"] = v.title;
    j["path"] = v.path;
    j["bytes_total"] = v.bytes_total;
    j["bytes_sent"] = v.bytes_sent;
    j["state"] = v.state;
    // The key is present in either case, with null when there is no error, so readers need not
    // test for it.
    j["error"] = v.error ? J(*v.error) : J(nullptr);
    return j;
}

}  // namespace

jsonio::ordered_json UploadView::to_ordered_json() const {
    return view_json<jsonio::ordered_json>(*this);
}
jsonio::json UploadView::to_json() const {
    return view_json<jsonio::json>(*this);
}

// Makes a random (version 4) UUID as 36 lower-case characters: 32 hex digits and four hyphens.
std::string new_uuid() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // The system generator is the fallback when OpenSSL has no entropy.
        std::random_device rd;
        // Only the low eight bits of each draw are kept, one draw per byte.
        for (auto& c : b) c = static_cast<unsigned char>(rd());
    }
    // The high half of byte 6 holds the version and the top two bits of byte 8 the variant; the
    // other bits stay random. For example 0xab becomes 0x4b in byte 6, and 0xff becomes 0xbf in
    // byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens go in front of bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12
        // digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[b[i] >> 4];
        s += hex[b[i] & 0x0f];
    }
    return s;
}

// A new upload starts queued with nothing sent and a fresh id. The tus address, still id and
// source are not set here.
Upload Upload::create(std::string project_id, std::string title, std::string path,
                      std::uint64_t bytes_total, std::string version_id, std::string creation_url) {
    Upload u;
    u.upload_id = new_uuid();
    u.project_id = std::move(project_id);
    u.title = std::move(title);
    u.path = std::move(path);
    u.bytes_total = bytes_total;
    u.bytes_sent = 0;
    u.version_id = std::move(version_id);
    u.creation_url = std::move(creation_url);
    u.state = UploadState::queued();
    return u;
}

// ---------------------------------------------------------------------------
// The queue file

std::string Queue::serialize_record(const Upload& u) {
    using oj = jsonio::ordered_json;
    // The ordered type keeps the keys in the order they are assigned, so the same record gives the
    // same text each time.
    oj j = oj::object();
    j["upload_id"] = u.upload_id;
    j["project_id"] = u.project_id;
    j["title"] = u.title;
    j["path"] = u.path;
    j["bytes_total"] = u.bytes_total;
    j["bytes_sent"] = u.bytes_sent;
    j["version_id"] = u.version_id;
    j["creation_url"] = u.creation_url;
    j["tus_url"] = u.tus_url ? oj(*u.tus_url) : oj(nullptr);
    // Unlike tus_url, which is written as null when absent, still_id and source are left out
    // altogether. The reader takes a missing key and a null alike for both optional strings.
    if (u.still_id) j["still_id"] = *u.still_id;
    if (u.source) {
        j["source"] = oj{{"size", u.source->size},
                         {"mtime_ns", u.source->mtime_ns},
                         {"device", u.source->device},
                         {"inode", u.source->inode}};
    }
    j["state"] = std::string(u.state.name());
    // parse_record demands this key for a failed record, so the state and its error have to be
    // written together.
    if (u.state.kind == UploadState::Kind::Failed) j["error"] = u.state.error;
    // Written as it stands inside the file's array, two levels in. A JSON
    // string never holds a raw line break, so every break starts a line.
    std::string text = "    ";
    for (char c : jsonio::dump_pretty(j)) {
        text += c;
        if (c == '\n') text += "    ";
    }
    return text;
}

// Joins records that serialize_record has already indented; they must carry no trailing comma or
// line break, since both are added here.
std::string Queue::assemble(const std::vector<std::string>& records) {
    if (records.empty()) return "{\n  \"uploads\": []\n}";
    // The 32 covers the opening and closing text, 23 characters together, and the 2 per record
    // covers the comma and line break, so the string does not grow while it is filled.
    std::size_t size = 32;
    for (const auto& r : records) size += r.size() + 2;
    std::string out;
    out.reserve(size);
    out += "{\n  \"uploads\": [\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) out += ",\n";
        out += records[i];
    }
    out += "\n  ]\n}";
    return out;
}

std::string Queue::serialize() const {
    std::vector<std::string> records;
    records.reserve(uploads.size());
    for (const auto& u : uploads) records.push_back(serialize_record(u));
    return assemble(records);
}

namespace {

using nj = nlohmann::json;

// A known key given twice is refused: "uploads" at the top, and the record
// keys inside each upload object. Other keys may repeat, as they are ignored.
bool known_key(const jsonio::KeyPath& where, std::string_view key) {
    // The transparent comparison lets the string_view be looked up without building a std::string
    // for each key.
    static const std::set<std::string, std::less<>> record_keys = {
        "upload_id",  "project_id",   "title",   "path",     "bytes_total", "bytes_sent",
        "version_id", "creation_url", "tus_url", "still_id", "state",       "error"};
    if (key == "uploads" && where.is("")) return true;
    return record_keys.count(key) > 0 && where.is("/uploads/*");
}

Result<std::string> req_string(const nj& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return fail(std::string("missing field `") + key + "`");
    if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`");
    return it->get<std::string>();
}

// Accepts the whole unsigned 64-bit range and refuses -1, 1.5 and numbers too large for it,
// instead of letting a conversion wrap or round them.
Result<std::uint64_t> req_u64(const nj& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return fail(std::string("missing field `") + key + "`");
    // The reader keeps non-negative integers that fit in 64 bits as unsigned,
    // except "-0"; negatives, fractions and larger numbers are other kinds.
    if (it->is_number_integer() && it->get<std::int64_t>() == 0) return std::uint64_t{0};
    if (!it->is_number_unsigned()) return fail(std::string("invalid type for `") + key + "`");
    return it->get<std::uint64_t>();
}

// Missing and null both give an empty optional, while a value of another type is an error. A
// caller that must tell missing from null has to look at the object itself, as parse_record does
// for creation_url.
Result<std::optional<std::string>> opt_string(const nj& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`");
    return std::optional<std::string>(it->get<std::string>());
}

// The file the record's upload sends; a value that is not one (a hand edit)
// counts as absent, so the upload is created anew instead of resumed.
std::optional<Source> opt_source(const nj& o) {
    auto it = o.find("source");
    if (it == o.end() || !it->is_object()) return std::nullopt;
    auto size = req_u64(*it, "size");
    auto device = req_u64(*it, "device");
    auto inode = req_u64(*it, "inode");
    auto mtime = it->find("mtime_ns");
    // Only the modification time may be negative, as it is read as a signed number; the other
    // three go through req_u64. One bad member discards the whole source, so a partly filled one
    // is not returned.
    if (!size || !device || !inode || mtime == it->end() || !mtime->is_number_integer())
        return std::nullopt;
    return Source{*size, mtime->get<std::int64_t>(), *device, *inode};
}

// Stops at the first bad field and returns its message, which parse_rows prefixes with the
// record's position. Keys that are not looked up here are ignored.
Result<Upload> parse_record(const nj& o) {
    if (!o.is_object()) return fail("upload is not an object");
    Upload u;
// Stores the value of a Result or returns its error from parse_record itself. The do-while makes
// each use a single statement.
#define SABROOK_TAKE(dst, expr)           \
    do {                                  \
        auto r_ = (expr);                 \
        if (!r_) return fail(r_.error()); \
        dst = std::move(*r_);             \
    } while (0)
    SABROOK_TAKE(u.upload_id, req_string(o, "upload_id"));
    SABROOK_TAKE(u.project_id, req_string(o, "project_id"));
    SABROOK_TAKE(u.title, req_string(o, "title"));
    SABROOK_TAKE(u.path, req_string(o, "path"));
    SABROOK_TAKE(u.bytes_total, req_u64(o, "bytes_total"));
    SABROOK_TAKE(u.bytes_sent, req_u64(o, "bytes_sent"));
    SABROOK_TAKE(u.version_id, req_string(o, "version_id"));
    // Only a record still to be sent needs its creation address.
    std::optional<std::string> creation_url;
    SABROOK_TAKE(creation_url, opt_string(o, "creation_url"));
    SABROOK_TAKE(u.tus_url, opt_string(o, "tus_url"));
    SABROOK_TAKE(u.still_id, opt_string(o, "still_id"));
    u.source = opt_source(o);
    std::string state;
    SABROOK_TAKE(state, req_string(o, "state"));
#undef SABROOK_TAKE
    if (state == "queued") {
        u.state = UploadState::queued();
    } else if (state == "uploading") {
        // The state is restored as stored, with no event applied; in transition, Interrupted is
        // what leads from here to queued.
        u.state = UploadState::uploading();
    } else if (state == "done") {
        u.state = UploadState::done();
    } else if (state == "failed") {
        auto err = req_string(o, "error");
        if (!err) return fail(err.error());
        u.state = UploadState::failed(std::move(*err));
    } else {
        return fail("unknown state");
    }
    // opt_string returns empty for null too, so the key's presence is checked here: an explicit
    // null is refused in every state, while a missing key is accepted for done and failed records.
    if (o.contains("creation_url") && !creation_url) return fail("invalid type for `creation_url`");
    if (creation_url) {
        u.creation_url = std::move(*creation_url);
    } else if (u.state.kind == UploadState::Kind::Queued ||
               u.state.kind == UploadState::Kind::Uploading) {
        return fail("missing field `creation_url`");
    }
    return u;
}

// Paths whose unreadable file could not be moved aside: never written over.
std::mutex g_guard_mutex;
// Callers must hold g_guard_mutex while they use the returned set. Paths are compared as written,
// without consulting the file system, so "./queue" and "queue" are different entries; load and
// write need the same spelling. Entries are not removed.
std::set<std::filesystem::path>& guarded_paths() {
    static std::set<std::filesystem::path> paths;
    return paths;
}

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Reads the whole file; nullopt with errno ENOENT when it does not exist.
Result<std::optional<std::string>, int> read_whole(const std::filesystem::path& path) {
    // The close-on-exec flag keeps the descriptor from passing to a program started from this
    // process.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is a normal result, not an error, so that load can tell a first start
        // from a file it fails to read.
        if (errno == ENOENT) return std::optional<std::string>();
        return tl::unexpected(errno);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        // One read may return less than asked for, so the loop runs until read returns 0. A call
        // interrupted by a signal is simply repeated.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may set errno itself.
            int e = errno;
            ::close(fd);
            return tl::unexpected(e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

// Moves `path` to "<path>.corrupt", or the first free "<path>.corrupt.N":
// a copy set aside earlier is never replaced. The new name, or the error.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path) {
    constexpr int kMaxCopies = 1000;
    for (int n = 1; n <= kMaxCopies; ++n) {
        auto to = path;
        // The first name has no number, so the sequence runs ".corrupt", ".corrupt.2",
        // ".corrupt.3" and so on up to ".corrupt.1000".
        to += n == 1 ? std::string(".corrupt") : ".corrupt." + std::to_string(n);
        // The flag makes the check for an existing target and the rename one step, reported as
        // EEXIST when the name is taken; a plain rename would replace the older copy.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return to;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return fail(errno_text(errno));
        // A file system without the no-replace rename: one copy of the
        // program runs per data folder, so looking first is enough.
        std::error_code ec;
        // symlink_status looks at the name itself and does not follow it, so a link whose target
        // is gone still counts as taken.
        if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) continue;
        if (::rename(path.c_str(), to.c_str()) == 0) return to;
        return fail(errno_text(errno));
    }
    return fail("too many copies set aside already");
}

// A parser's text as it may be shown: the parser quotes what it read last,
// which can be a byte that is not UTF-8; each such byte is written "\xHH".
std::string shown(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The length a lead byte announces; 0 marks a continuation byte (0x80 to 0xbf), which
        // cannot start a character.
        const std::size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
        // substr shortens its result at the end of the text, so the size test is what rejects a
        // sequence that is cut off. For "a" followed by a lone 0xe2, n is 3 but only one byte
        // remains, and the output is "a\xe2" with the escape spelled out.
        if (n > 0 && utf8::valid(text.substr(i, n)) && i + n <= text.size()) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
        // Only one byte is skipped after an escape, so a valid character right behind a bad byte
        // is still copied whole.
        ++i;
    }
    return out;
}

// Keeps the records in a file that could not be set aside: never written
// over until the process ends.
void guard(const std::filesystem::path& path) {
    std::lock_guard lock(g_guard_mutex);
    guarded_paths().insert(path);
}

}  // namespace

// Separates two kinds of failure: text that is no queue at all gives an error, while a bad record
// is only counted and the rest are kept in order. Repeated known keys are refused during the
// parse, so they fail the whole text.
Result<Queue::Rows> Queue::parse_rows(std::string_view text) {
    auto parsed = jsonio::parse(text, {.refuse_repeated = known_key});
    if (!parsed) return fail(parsed.error());
    const nj& doc = *parsed;
    if (!doc.is_object()) return fail("not an object");
    auto it = doc.find("uploads");
    if (it == doc.end()) return fail("missing field `uploads`");
    if (!it->is_array()) return fail("invalid type for `uploads`");
    Rows rows;
    rows.queue.uploads.reserve(it->size());
    // Positions count from 1 and include bad records. If the second of three lacks its title,
    // left_out is 1 and first_problem is "upload 2: missing field `title`".
    std::size_t at = 0;
    for (const auto& rec : *it) {
        ++at;
        auto u = parse_record(rec);
        if (u) {
            rows.queue.uploads.push_back(std::move(*u));
        } else if (rows.left_out++ == 0) {
            rows.first_problem = "upload " + std::to_string(at) + ": " + u.error();
        }
    }
    return rows;
}

// The strict form: a single bad record fails the whole text with that record's message, where load
// would keep the others.
Result<Queue> Queue::parse(std::string_view text) {
    auto rows = parse_rows(text);
    if (!rows) return fail(rows.error());
    if (rows->left_out > 0) return fail(rows->first_problem);
    return std::move(rows->queue);
}

// An unreadable file is an error even after it was set aside, while unparsable text that was set
// aside gives an empty queue and a note. Bad records alone still give a queue. The note is written
// only in those last two cases and otherwise keeps its old content, so the caller should pass an
// empty string.
Result<Queue> Queue::load(const std::filesystem::path& path, std::string* note) {
    auto say = [&](std::string text) {
        if (note) *note = std::move(text);
    };
    auto read = read_whole(path);
    if (!read) {
        // The records in an unreadable file may still be recoverable by hand:
        // move it out of the way, and if that is impossible, never write
        // over it.
        auto aside = set_aside(path);
        if (!aside) {
            guard(path);
            return fail(errno_text(read.error()) + "; it could not be set aside (" + aside.error() +
                        ") and is kept as it is");
        }
        return fail(errno_text(read.error()) + "; set aside as " + aside->string());
    }
    // Only a missing file counts as an empty queue; a file of zero bytes goes on to the parser.
    if (!*read) return Queue{};
    auto rows = parse_rows(**read);
    if (rows && rows->left_out == 0) return std::move(rows->queue);
    if (!rows)
        rows = tl::unexpected(shown(rows.error()));
    else
        rows->first_problem = shown(rows->first_problem);

    // The text is already in memory, so moving the file loses nothing. After a successful move the
    // path stays vacant until the next write, which then replaces no old records.
    auto aside = set_aside(path);
    if (!rows) {
        if (!aside) {
            // Without this the next save would overwrite the text that could not be parsed.
            guard(path);
            return fail(rows.error() + "; it could not be set aside (" + aside.error() +
                        ") and is kept as it is");
        }
        say("upload queue unreadable: " + rows.error() + "; set aside as " + aside->string() +
            ", starting with no uploads");
        return Queue{};
    }
    // Readable, with records that are not: the others are loaded, and the
    // file as it was is kept for the ones left out.
    std::string what = "upload queue: " + std::to_string(rows->left_out) + " of " +
                       std::to_string(rows->left_out + rows->queue.uploads.size()) +
                       " uploads could not be read (" + rows->first_problem + "); ";
    if (aside) {
        say(what + "the file is set aside as " + aside->string() + " and the others are loaded");
    } else {
        // The loaded queue can be used, but write refuses this path for the rest of the process,
        // so later changes are not stored there.
        guard(path);
        say(what + "the others are loaded; the file could not be set aside (" + aside.error() +
            ") and is kept as it is");
    }
    return std::move(rows->queue);
}

Result<> Queue::save(const std::filesystem::path& path) const {
    return write(path, serialize());
}

// Returns the message to show when writing is refused, or nothing when the path may be written.
// The lock covers only the lookup and is released before any file is touched.
std::optional<std::string> Queue::kept_as_is(const std::filesystem::path& path) {
    std::lock_guard lock(g_guard_mutex);
    if (!guarded_paths().count(path)) return std::nullopt;
    return path.string() +
           " could not be read or moved aside at start; it is kept as it is until the next start";
}

Result<> Queue::write(const std::filesystem::path& path, std::string_view text) {
    bool replaced = false;
    return write(path, text, {}, replaced);
}

// All writes in this class end here, so the guard check applies to save as well.
Result<> Queue::write(const std::filesystem::path& path, std::string_view text,
                      const std::function<bool()>& may_replace, bool& replaced) {
    // Cleared first because the guard check can return before atomic_write has run.
    replaced = false;
    if (auto refused = kept_as_is(path)) return fail(std::move(*refused));
    auto out = store::atomic_write(path, text, may_replace);
    // Copied before the error is examined, so the caller learns whether the file was replaced even
    // when the result is a failure.
    replaced = out.replaced;
    if (out.error) return fail(out.error.message());
    return {};
}

}  // namespace uploads
