#include "tus.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "l10n.h"
#include "url.h"
#include "utf8.h"

namespace tus {

namespace {

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

std::vector<http::Header> base_headers(std::string_view token) {
    std::vector<http::Header> h;
    h.push_back({"Authorization", "Bearer " + std::string(token), true});
    h.push_back({"Tus-Resumable", "1.0.0", false});
    return h;
}

bool visible_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 32 && u <= 126);
    });
}

// A value written as a quoted, escaped string literal, as shown in errors.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

http::Request make_request(std::string method, std::string_view url, std::string_view token,
                           std::chrono::milliseconds timeout, std::stop_token stop) {
    http::Request r;
    r.method = std::move(method);
    r.url = std::string(url);
    r.headers = base_headers(token);
    r.timeout = timeout;
    r.max_body = kMaxErrorBody;
    r.truncate_body = true;
    r.stop = std::move(stop);
    return r;
}

}  // namespace

std::string TusError::text() const {
    switch (kind) {
        case Kind::Network:
            return l10n::t("error.tus.network", {{"detail", detail}});
        case Kind::Status:
            return l10n::t("error.tus.status",
                           {{"status", std::to_string(status)}, {"body", body}});
        case Kind::Protocol:
            return l10n::t("error.tus.protocol", {{"detail", detail}});
        case Kind::File:
            return l10n::t("error.tus.file", {{"detail", detail}});
    }
    return {};
}

TusError net(const http::Error& error) {
    return TusError::network(error.text);
}

bool retryable(const TusError& e) {
    if (e.kind == TusError::Kind::Network) return true;
    if (e.kind == TusError::Kind::Status)
        return e.status >= 500 || e.status == 429 || e.status == 408;
    return false;
}

std::chrono::milliseconds backoff(const Tuning& tuning, std::uint32_t attempt) {
    using ms = std::chrono::milliseconds;
    constexpr ms cap{30000};
    const auto base = tuning.retry_base.count();
    if (base <= 0) return ms{0};
    const std::uint32_t shift = std::min<std::uint32_t>(attempt, 10);
    // A product too large to hold is longer than the cap anyway.
    if (base > (std::numeric_limits<ms::rep>::max() >> shift)) return cap;
    return std::min(ms{base << shift}, cap);
}

TusResult<http::Response> check(http::Response response) {
    if (response.status >= 200 && response.status <= 299) return response;
    std::string text = utf8::lossy(response.body);
    std::string cut(utf8::prefix_chars(text, 200));
    return tl::unexpected(TusError::status_error(response.status, std::move(cut)));
}

std::optional<std::uint64_t> header_u64(const http::Response& response, std::string_view name) {
    auto v = response.header(name);
    if (!v || !visible_ascii(*v)) return std::nullopt;
    std::string_view s = *v;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::string encode_metadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto b64 = [](std::string_view in) {
        std::string out;
        out.reserve((in.size() + 2) / 3 * 4);
        std::size_t i = 0;
        for (; i + 3 <= in.size(); i += 3) {
            auto v = (std::uint32_t(std::uint8_t(in[i])) << 16) |
                     (std::uint32_t(std::uint8_t(in[i + 1])) << 8) | std::uint8_t(in[i + 2]);
            out += tbl[(v >> 18) & 63];
            out += tbl[(v >> 12) & 63];
            out += tbl[(v >> 6) & 63];
            out += tbl[v & 63];
        }
        if (std::size_t rest = in.size() - i; rest > 0) {
            std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
            if (rest == 2) v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
            out += tbl[(v >> 18) & 63];
            out += tbl[(v >> 12) & 63];
            out += rest == 2 ? tbl[(v >> 6) & 63] : '=';
            out += '=';
        }
        return out;
    };
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += ',';
        out += k;
        out += ' ';
        out += b64(v);
    }
    return out;
}

TusResult<std::string> resolve_location(std::string_view creation_url, std::string_view location) {
    auto bad = [&](const std::string& err) {
        return tl::unexpected(TusError::protocol("bad Location " + quoted(location) + ": " + err));
    };
    auto base = url::parse(creation_url);
    if (!base) return bad(base.error());
    auto resolved = url::parse(location, &*base);
    if (!resolved) return bad(resolved.error());
    // The device token goes only where the hub sent us; a Location elsewhere
    // (another host, or plain http instead of https) is not followed.
    if (!url::same_origin(*resolved, *base)) return bad("not on the creation URL's origin");
    return resolved->href();
}

TusResult<std::optional<HeadInfo>> head(const http::Client& client, std::string_view url,
                                        std::string_view token, std::stop_token stop) {
    auto req = make_request("HEAD", url, token, kControlTimeout, std::move(stop));
    auto res = client.send(req);
    if (!res) return tl::unexpected(net(res.error()));
    if (res->status == 404 || res->status == 410) return std::optional<HeadInfo>();
    auto ok = check(std::move(*res));
    if (!ok) return tl::unexpected(ok.error());
    auto offset = header_u64(*ok, "upload-offset");
    if (!offset) return tl::unexpected(TusError::protocol("HEAD response has no Upload-Offset"));
    return std::optional<HeadInfo>(HeadInfo{*offset, header_u64(*ok, "upload-length")});
}

TusResult<std::string> create(const http::Client& client, std::string_view creation_url,
                              std::string_view token, std::uint64_t size, std::string_view metadata,
                              std::stop_token stop) {
    auto req = make_request("POST", creation_url, token, kControlTimeout, std::move(stop));
    req.headers.push_back({"Upload-Length", std::to_string(size), false});
    req.headers.push_back({"Upload-Metadata", std::string(metadata), false});
    auto res = client.send(req);
    if (!res) return tl::unexpected(net(res.error()));
    auto ok = check(std::move(*res));
    if (!ok) return tl::unexpected(ok.error());
    auto loc = ok->header("location");
    if (!loc || !visible_ascii(*loc))
        return tl::unexpected(TusError::protocol("creation response has no Location"));
    return resolve_location(creation_url, *loc);
}

namespace {

TusResult<Patched> send_patch(const http::Client& client, http::Request req, std::uint64_t offset) {
    req.headers.push_back({"Upload-Offset", std::to_string(offset), false});
    req.headers.push_back({"Content-Type", "application/offset+octet-stream", false});
    req.has_body = true;
    auto res = client.send(req);
    if (!res) return tl::unexpected(net(res.error()));
    if (res->status == 409) return Patched{true, 0};
    auto ok = check(std::move(*res));
    if (!ok) return tl::unexpected(ok.error());
    auto n = header_u64(*ok, "upload-offset");
    if (!n) return tl::unexpected(TusError::protocol("PATCH response has no Upload-Offset"));
    return Patched{false, *n};
}

}  // namespace

TusResult<Patched> patch(const http::Client& client, std::string_view url, std::string_view token,
                         std::uint64_t offset, std::string_view chunk, std::stop_token stop) {
    auto req = make_request("PATCH", url, token, kChunkTimeout, std::move(stop));
    req.body = chunk;
    return send_patch(client, std::move(req), offset);
}

TusResult<Patched> patch(const http::Client& client, std::string_view url, std::string_view token,
                         const FileChunk& chunk, std::stop_token stop) {
    auto req = make_request("PATCH", url, token, kChunkTimeout, std::move(stop));
    // The chunk goes from the page cache into libcurl's buffer as it is
    // sent: no copy of it is held, and a resend reads it again.
    std::optional<TusError> file_error;
    req.body_size = chunk.length;
    req.read_body = [&](std::uint64_t at, char* buffer,
                        std::size_t max) -> tl::expected<std::size_t, std::string> {
        for (;;) {
            ssize_t n = ::pread(chunk.fd, buffer, max, static_cast<off_t>(chunk.offset + at));
            if (n > 0) return static_cast<std::size_t>(n);
            if (n < 0 && errno == EINTR) continue;
            file_error = TusError::file(n == 0 ? errno_text(ENODATA) + ": the file became shorter"
                                               : errno_text(errno));
            return tl::unexpected(file_error->detail);
        }
    };
    auto patched = send_patch(client, std::move(req), chunk.offset);
    // The file, not the network, failed: no retry can mend that.
    if (file_error) return tl::unexpected(*file_error);
    return patched;
}

namespace {

FileId id_of(const struct stat& st) {
    return FileId{static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                  static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The file's thread calls the system directly for its descriptors: they are
// numbers in a table of its own, which the sanitizers, keeping one table for
// the whole process, would take for the other threads' descriptors.
int sys_open(const char* path) {
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
}
ssize_t sys_pread(int fd, char* buffer, std::uint64_t n, std::uint64_t at) {
    return static_cast<ssize_t>(::syscall(SYS_pread64, fd, buffer, n, at));
}
int sys_fstat(int fd, struct stat* st) {
    return static_cast<int>(::syscall(SYS_fstat, fd, st));
}
void sys_fadvise(int fd, std::uint64_t at, std::uint64_t length, int advice) {
    (void)::syscall(SYS_fadvise64, fd, at, length, advice);
}
void sys_close(int fd) {
    (void)::syscall(SYS_close, fd);
}

// The upload's file is opened, read and measured on a thread of its own, so
// that a file system that stops answering (a network share whose server went
// away) holds that thread and nothing else: the transfer gives up waiting
// after the file timeout, or at a stop, and leaves the thread behind. The
// thread has a descriptor table of its own holding only the file, so one
// left behind keeps none of the program's sockets or locks open once the
// rest of the program has ended. It reads the next piece of a chunk while
// the current one is sent.
class FileThread {
  public:
    // One piece's bytes, kept for the whole upload, and what its read found.
    struct Slot {
        std::unique_ptr<char[]> bytes;
        std::uint64_t capacity = 0;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::uint64_t got = 0;  // bytes read
        int error = 0;          // errno of the read's failure, else 0
        FileId id;              // the file as measured after the read
    };
    // Everything the thread touches; it outlives a transfer that gave up.
    struct Shared {
        std::mutex m;
        std::condition_variable_any cv;
        std::deque<std::function<void(Shared&)>> jobs;
        std::uint64_t posted = 0, done = 0;
        bool quit = false;
        // Only the thread touches these while a job runs; the transfer reads
        // them after the job's end, under `m`, and never after giving up.
        int fd = -1;
        int error = 0;  // errno of the open's or measure's failure, else 0
        FileId id;      // the file as last measured
        std::array<Slot, 2> slots;
        Slot direct;  // the last read into libcurl's own buffer (no bytes here)
    };

    FileThread() : shared_(std::make_shared<Shared>()) {
        std::thread([s = shared_] { loop(*s); }).detach();
    }
    ~FileThread() {
        {
            std::lock_guard lock(shared_->m);
            shared_->quit = true;
        }
        shared_->cv.notify_all();
    }
    FileThread(const FileThread&) = delete;
    FileThread& operator=(const FileThread&) = delete;

    // Queues `job` on the thread; its ticket.
    std::uint64_t post(std::function<void(Shared&)> job) {
        std::lock_guard lock(shared_->m);
        shared_->jobs.push_back(std::move(job));
        shared_->cv.notify_all();
        return ++shared_->posted;
    }
    // Waits until the job of `ticket` and those before it have ended: false
    // when that takes longer than `limit` or a stop came first. After a
    // false nothing else may be posted or read.
    bool wait(std::uint64_t ticket, std::chrono::milliseconds limit, const std::stop_token& stop) {
        auto& s = *shared_;
        std::unique_lock lock(s.m);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        return s.cv.wait_until(lock, stop, deadline, [&] { return s.done >= ticket; });
    }

    // The results of the jobs that ended; only after wait() returned true.
    Shared& results() { return *shared_; }

  private:
    static void loop(Shared& s) {
        // A copy of the table, emptied of everything this thread did not
        // open itself; where that is refused the shared one serves.
        if (::unshare(CLONE_FILES) == 0) ::close_range(3, ~0U, 0);
        std::unique_lock lock(s.m);
        for (;;) {
            s.cv.wait(lock, [&] { return s.quit || !s.jobs.empty(); });
            if (s.jobs.empty()) break;
            auto job = std::move(s.jobs.front());
            s.jobs.pop_front();
            lock.unlock();
            job(s);
            lock.lock();
            ++s.done;
            s.cv.notify_all();
        }
        if (s.fd >= 0) sys_close(s.fd);
    }

    std::shared_ptr<Shared> shared_;
};

// Reads `length` bytes at `offset` into `slot` whole, then measures the
// file: a write() that reached any byte read has moved its size or time by
// then. Stores through a shared writable memory map need not move either
// (only the first to a page since its write-back moves the time).
std::function<void(FileThread::Shared&)> read_job(std::size_t slot, std::uint64_t offset,
                                                  std::uint64_t length) {
    return [slot, offset, length](FileThread::Shared& s) {
        auto& c = s.slots[slot];
        c.offset = offset;
        c.length = length;
        c.got = 0;
        c.error = 0;
        if (c.capacity < length) {
            c.bytes.reset();
            c.bytes = std::make_unique_for_overwrite<char[]>(length);
            c.capacity = length;
        }
        while (c.got < length) {
            ssize_t r = sys_pread(s.fd, c.bytes.get() + c.got, length - c.got, offset + c.got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                c.error = errno;
                return;
            }
            if (r == 0) break;
            c.got += static_cast<std::uint64_t>(r);
        }
        struct stat st {};
        if (sys_fstat(s.fd, &st) != 0) {
            c.error = errno;
            return;
        }
        c.id = id_of(st);
    };
}

}  // namespace

std::string changed_detail(const FileId& was, const FileId& now) {
    // An open file keeps its device and inode: what moves is one of these.
    if (now.size != was.size) return l10n::t("error.tus.file_size_changed");
    return l10n::t("error.tus.file_time_changed");
}

std::optional<FileId> identify(const std::filesystem::path& path) {
    struct stat st {};
    if (path.native().find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return id_of(st);
}

TusResult<> upload(const http::Client& client, const Tuning& tuning, std::string_view token,
                   const Job& job, const Callback& callback, std::stop_token stop) {
    const std::string metadata = job.still_id ? encode_metadata({{"still_id", *job.still_id}})
                                              : encode_metadata({{"version_id", job.version_id}});
    // The path reaches the system as a C string: cut short at a NUL it
    // would name another file than the record does.
    if (job.path.native().find('\0') != std::string::npos)
        return tl::unexpected(TusError::file(errno_text(EINVAL) + ": the path holds a NUL byte"));

    FileThread file;
    FileThread::Shared& got = file.results();
    // One look at the file on its thread; a look that does not end in time
    // fails the upload, whatever the file system does later.
    auto until = [&](std::uint64_t ticket) -> TusResult<> {
        if (!file.wait(ticket, tuning.file_timeout, stop))
            return tl::unexpected(TusError::file(std::string(kFileStopped)));
        return {};
    };
    auto look = [&](std::function<void(FileThread::Shared&)> step) -> TusResult<> {
        if (auto r = until(file.post(std::move(step))); !r) return r;
        if (got.error != 0) return tl::unexpected(TusError::file(errno_text(got.error)));
        return {};
    };

    // Opened once: every chunk comes from the file the upload started with.
    const std::filesystem::path path = job.path;
    if (auto r = look([path](FileThread::Shared& s) {
            s.error = 0;
            s.fd = sys_open(path.c_str());
            if (s.fd < 0) {
                s.error = errno;
                return;
            }
            struct stat st {};
            if (sys_fstat(s.fd, &st) != 0) {
                s.error = errno;
                return;
            }
            if (S_ISDIR(st.st_mode)) {
                s.error = EISDIR;
                return;
            }
            s.id = id_of(st);
            // Read ahead generously: the file is sent from start to end.
            sys_fadvise(s.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        });
        !r) {
        return r;
    }
    const FileId id = got.id;
    const std::uint64_t size = id.size;
    auto changed = [&](const FileId& now) {
        return tl::unexpected(TusError::file(changed_detail(id, now)));
    };

    std::string address;
    std::uint64_t offset = 0;
    bool resumed = false;

    // The server's bytes are only worth resuming when they came from this
    // very file: same inode, size and modification time as when the upload
    // was created. A stored address elsewhere than the creation address's
    // origin would get the token; such an upload is started anew instead.
    if (job.tus_url && job.source && *job.source == id &&
        url::same_origin(*job.tus_url, job.creation_url)) {
        auto info = with_retry<std::optional<HeadInfo>>(
            tuning, [&] { return head(client, *job.tus_url, token, stop); }, stop);
        if (!info) return tl::unexpected(info.error());
        // An offset past the end means the server's upload is not this file.
        if (*info && (!(*info)->length || *(*info)->length == size) && (*info)->offset <= size) {
            address = *job.tus_url;
            offset = (*info)->offset;
            resumed = true;
            callback(Update::progress(offset));
        }
    }
    if (!resumed) {
        auto loc = with_retry<std::string>(
            tuning, [&] { return create(client, job.creation_url, token, size, metadata, stop); },
            stop);
        if (!loc) return tl::unexpected(loc.error());
        address = std::move(*loc);
        offset = 0;
        callback(Update::at(address, id));
        callback(Update::progress(0));
    }

    // 409s that move nothing forward: bounded like the attempts of a request.
    std::uint32_t idle_conflicts = 0;
    const std::uint64_t chunk_size = std::max<std::uint64_t>(1, tuning.chunk_size);
    auto chunk_at = [&](std::uint64_t at) {
        return std::min<std::uint64_t>(chunk_size, size - at);
    };
    // A chunk goes out in pieces of libcurl's upload buffer's size: the file's
    // thread reads one piece into one of two kept buffers while libcurl copies
    // the other, still in the processor's cache, into its buffer and sends
    // it. Each piece is measured after its read.
    constexpr std::uint64_t kPiece = 2 * 1024 * 1024;
    struct Posted {
        bool any = false;
        std::uint64_t offset = 0, length = 0, ticket = 0;
    };
    std::array<Posted, 2> posted{};
    std::size_t consumed = 1;  // the slot libcurl copies from
    // The read of [at, at + len) into `slot`, unless it is there or on its way.
    auto request = [&](std::size_t slot, std::uint64_t at, std::uint64_t len) {
        auto& p = posted[slot];
        if (!p.any || p.offset != at || p.length != len)
            p = {true, at, len, file.post(read_job(slot, at, len))};
        return p.ticket;
    };
    while (offset < size) {
        const std::uint64_t length = chunk_at(offset);
        const std::uint64_t start = offset;
        std::optional<TusError> file_error;
        auto read = [&](std::uint64_t at, char* buffer,
                        std::size_t max) -> tl::expected<std::size_t, std::string> {
            auto fail = [&](TusError e) {
                file_error = std::move(e);
                return tl::unexpected(file_error->detail);
            };
            // Straight into libcurl's buffer where it is one the client can
            // keep for good should the read never return: one copy less.
            const std::uint64_t want = std::min<std::uint64_t>(max, length - at);
            if (http::in_upload_buffer(buffer, want)) {
                const std::uint64_t pos = start + at;
                auto ticket = file.post([buffer, pos, want](FileThread::Shared& s) {
                    auto& c = s.direct;
                    c.offset = pos;
                    c.length = want;
                    c.got = 0;
                    c.error = 0;
                    ssize_t r = 0;
                    do {
                        r = sys_pread(s.fd, buffer, want, pos);
                    } while (r < 0 && errno == EINTR);
                    if (r < 0) {
                        c.error = errno;
                        return;
                    }
                    c.got = static_cast<std::uint64_t>(r);
                    struct stat st {};
                    if (sys_fstat(s.fd, &st) != 0) {
                        c.error = errno;
                        return;
                    }
                    c.id = id_of(st);
                });
                if (auto r = until(ticket); !r) {
                    http::never_free(buffer);
                    return fail(r.error());
                }
                const FileThread::Slot& c = got.direct;
                if (c.error != 0) return fail(TusError::file(errno_text(c.error)));
                if (c.id != id) return fail(TusError::file(changed_detail(id, c.id)));
                if (c.got == 0)
                    return fail(TusError::file(errno_text(ENODATA) + ": the file became shorter"));
                return static_cast<std::size_t>(c.got);
            }
            const std::uint64_t piece = start + at / kPiece * kPiece;
            const std::uint64_t piece_len = std::min(kPiece, start + length - piece);
            std::size_t slot = 1 - consumed;
            for (std::size_t s = 0; s < 2; ++s) {
                if (posted[s].any && posted[s].offset == piece && posted[s].length == piece_len)
                    slot = s;
            }
            if (auto r = until(request(slot, piece, piece_len)); !r) return fail(r.error());
            const FileThread::Slot& c = got.slots[slot];
            if (c.error != 0) return fail(TusError::file(errno_text(c.error)));
            if (c.id != id) return fail(TusError::file(changed_detail(id, c.id)));
            if (c.got < piece_len)
                return fail(TusError::file(errno_text(ENODATA) + ": the file became shorter"));
            consumed = slot;
            // The next piece, of this chunk or of the next one, is read meanwhile.
            if (const std::uint64_t next = piece + piece_len; next < size)
                request(1 - slot, next, std::min(kPiece, chunk_at(next)));
            const std::uint64_t from = start + at - piece;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, piece_len - from));
            std::memcpy(buffer, c.bytes.get() + from, n);
            return n;
        };
        auto patched = with_retry<Patched>(
            tuning,
            [&]() -> TusResult<Patched> {
                auto req = make_request("PATCH", address, token, kChunkTimeout, stop);
                req.body_size = length;
                req.read_body = read;
                auto r = send_patch(client, std::move(req), start);
                // The file, not the network, failed: no retry can mend that.
                if (file_error) return tl::unexpected(*file_error);
                return r;
            },
            stop);
        if (!patched) return tl::unexpected(patched.error());
        if (!patched->conflict) {
            const std::uint64_t n = patched->offset;
            if (n <= offset || n > size) {
                return tl::unexpected(TusError::protocol(
                    "server offset " + std::to_string(n) + " after sending " +
                    std::to_string(length) + " bytes at " + std::to_string(offset)));
            }
            offset = n;
            idle_conflicts = 0;
            callback(Update::progress(offset));
            continue;
        }
        auto info = with_retry<std::optional<HeadInfo>>(
            tuning, [&] { return head(client, address, token, stop); }, stop);
        if (!info) return tl::unexpected(info.error());
        if (!*info || (*info)->offset > size)
            return tl::unexpected(TusError::protocol("upload vanished during a conflict"));
        const std::uint64_t before = offset;
        offset = (*info)->offset;
        callback(Update::progress(offset));
        if (offset > before) {
            idle_conflicts = 0;
        } else if (++idle_conflicts >= tuning.max_attempts) {
            return tl::unexpected(
                TusError::protocol("server answered 409 " + std::to_string(idle_conflicts) +
                                   " times without progress at offset " + std::to_string(offset)));
        }
    }
    // Once more before the upload is called done: the server holds the file
    // as it was measured at the start, or the upload is not done.
    if (auto r = look([](FileThread::Shared& s) {
            s.error = 0;
            struct stat st {};
            if (sys_fstat(s.fd, &st) != 0) {
                s.error = errno;
                return;
            }
            s.id = id_of(st);
        });
        !r) {
        return r;
    }
    if (got.id != id) return changed(got.id);
    return {};
}

}  // namespace tus
