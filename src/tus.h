// A tus 1.0.0 client (core protocol and the creation extension): creates or
// resumes one upload and sends the file in chunks, retrying transport
// failures and server errors with a growing back-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http.h"
#include "result.h"

namespace tus {

struct TusError {
    enum class Kind { Network, Status, Protocol, File };
    Kind kind = Kind::Network;
    std::string detail;        // Network, Protocol, File
    std::uint16_t status = 0;  // Status
    std::string body;          // Status: the start of the answer's body

    static TusError network(std::string d) { return {Kind::Network, std::move(d), 0, {}}; }
    static TusError status_error(std::uint16_t s, std::string b) {
        return {Kind::Status, {}, s, std::move(b)};
    }
    static TusError protocol(std::string d) { return {Kind::Protocol, std::move(d), 0, {}}; }
    static TusError file(std::string d) { return {Kind::File, std::move(d), 0, {}}; }

    // The display text, rendered from the catalog active now.
    std::string text() const;

    bool operator==(const TusError&) const = default;
};

template <class T = void>
using TusResult = tl::expected<T, TusError>;

struct Tuning {
    std::chrono::milliseconds retry_base{std::chrono::seconds(1)};
    std::uint64_t chunk_size = 8 * 1024 * 1024;
    std::uint32_t max_attempts = 5;
    // How long one look at the file (open, read of a piece, measure) may
    // take before the file counts as no longer answering: a share whose
    // server went away holds a read for ever.
    std::chrono::milliseconds file_timeout{std::chrono::seconds(300)};
};

// Which file an upload sends: a file rewritten, replaced, truncated or
// appended to has another size, modification time or inode.
struct FileId {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// The identity of the file at `path` now; nothing when it cannot be
// measured. Blocks as long as the file system does.
std::optional<FileId> identify(const std::filesystem::path& path);

// The outcome of one PATCH: the server's new offset, or a 409 conflict.
struct Patched {
    bool conflict = false;
    std::uint64_t offset = 0;
    bool operator==(const Patched&) const = default;
};

// What the caller is told during a transfer.
struct Update {
    enum class Kind { Location, Progress };
    Kind kind = Kind::Progress;
    std::string location;      // Location: absolute address of a new upload
    std::uint64_t offset = 0;  // Progress: an offset the server confirmed
    // Location: the file the new upload sends, to be kept with the address,
    // so that a resume can tell whether the file is still the one whose
    // bytes the server holds.
    FileId file;

    static Update at(std::string loc, FileId f) { return {Kind::Location, std::move(loc), 0, f}; }
    static Update progress(std::uint64_t o) { return {Kind::Progress, {}, o, {}}; }
    bool operator==(const Update&) const = default;
};

// The server's view of a known upload.
struct HeadInfo {
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> length;
};

// The upload to send (read-only copies of the queued record's fields).
struct Job {
    std::string creation_url;
    std::string version_id;
    std::filesystem::path path;
    std::optional<std::string> still_id;
    std::optional<std::string> tus_url;
    // The file whose bytes the server holds at tus_url. Without it, or when
    // the file at `path` is another now, the upload is created anew.
    std::optional<FileId> source;
};

using Callback = std::function<void(const Update&)>;

inline constexpr std::chrono::milliseconds kControlTimeout{std::chrono::seconds(30)};
inline constexpr std::chrono::milliseconds kChunkTimeout{std::chrono::seconds(300)};
// Error answers are read only this far; the shown text is cut shorter still.
inline constexpr std::uint64_t kMaxErrorBody = 64 * 1024;
// The File detail of a file whose file system stopped answering. That of a
// file that changed under the upload says what moved, its size or its
// modification time (catalog texts, see changed_detail).
inline constexpr std::string_view kFileStopped = "the file stopped answering";

// The File detail for a file measured as `was` and now as `now`, in the
// active locale: its size moved, else its modification time.
std::string changed_detail(const FileId& was, const FileId& now);

// The whole transfer. A stop request (tests, shutdown) aborts the request in
// flight and every wait, a look at the file included; the result is then an
// error and the caller decides. The file is measured when it is opened, again
// after each piece of a chunk is read, and before the transfer is called
// done: when its size or modification time moved, the transfer fails with
// changed_detail, and the server's copy is never completed. A change that
// moves neither is not seen, as the bytes are not checked against the file:
// stores through a shared writable memory map move the time only at the
// first store to a page since it was written back (on tmpfs, never again).
TusResult<> upload(const http::Client& client, const Tuning& tuning, std::string_view token,
                   const Job& job, const Callback& callback, std::stop_token stop = {});

// None when the server no longer knows the upload (404, 410).
TusResult<std::optional<HeadInfo>> head(const http::Client& client, std::string_view url,
                                        std::string_view token, std::stop_token stop = {});

// The new upload's absolute address (on the creation address's origin).
TusResult<std::string> create(const http::Client& client, std::string_view creation_url,
                              std::string_view token, std::uint64_t size, std::string_view metadata,
                              std::stop_token stop = {});

TusResult<Patched> patch(const http::Client& client, std::string_view url, std::string_view token,
                         std::uint64_t offset, std::string_view chunk, std::stop_token stop = {});

// `length` bytes of the open file `fd` from `offset`, which is also the
// upload's offset.
struct FileChunk {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The chunk is read as it is sent; a file that cannot be read or ends
// early is a File error.
TusResult<Patched> patch(const http::Client& client, std::string_view url, std::string_view token,
                         const FileChunk& chunk, std::stop_token stop = {});

// The response itself when its status is 2xx, else a Status error with the
// first 200 characters of its body.
TusResult<http::Response> check(http::Response response);

// A decimal header value ("+" allowed, white space around it trimmed).
std::optional<std::uint64_t> header_u64(const http::Response& response, std::string_view name);

// "key base64(value),key base64(value)".
std::string encode_metadata(const std::vector<std::pair<std::string, std::string>>& pairs);

// `location` resolved against `creation_url`, serialized. Protocol error when
// either does not parse, or when the result leaves the creation address's
// origin (the token and the file go nowhere else).
TusResult<std::string> resolve_location(std::string_view creation_url, std::string_view location);

TusError net(const http::Error& error);

// Runs `step` until it succeeds, fails for good, or runs out of attempts;
// Network errors and the statuses 408, 429 and 500+ are retried after
// retry_base * 2^attempt (at most 30 s).
template <class T>
TusResult<T> with_retry(const Tuning& tuning, const std::function<TusResult<T>()>& step,
                        std::stop_token stop = {});

// The wait before attempt `attempt` + 1 (exposed for tests).
std::chrono::milliseconds backoff(const Tuning& tuning, std::uint32_t attempt);
bool retryable(const TusError& error);

}  // namespace tus

#include "runtime.h"

namespace tus {

template <class T>
TusResult<T> with_retry(const Tuning& tuning, const std::function<TusResult<T>()>& step,
                        std::stop_token stop) {
    for (std::uint32_t attempt = 0;; ++attempt) {
        auto result = step();
        if (result) return result;
        if (!retryable(result.error())) return result;
        if (attempt + 1 >= tuning.max_attempts) return result;
        if (!rt::sleep_for(stop, backoff(tuning, attempt))) return result;
    }
}

}  // namespace tus
