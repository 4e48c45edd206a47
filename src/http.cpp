#include "http.h"

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

namespace http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// RFC 9110 token characters (method and header names).
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (std::isalnum(c)) continue;
        if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
    }
    return true;
}

// A header value may hold any byte but the controls (tab excepted) and DEL;
// CR, LF or NUL in it would split or cut the header on the wire.
bool is_header_value(std::string_view s) {
    for (unsigned char c : s) {
        if ((c < 32 && c != '\t') || c == 127) return false;
    }
    return true;
}

struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const UrlHandle& u) {
    auto scheme = u.get(CURLUPART_SCHEME);
    auto host = u.get(CURLUPART_HOST);
    auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    for (auto& c : *host) c = char(std::tolower(static_cast<unsigned char>(c)));
    return Origin{*scheme, *host, *port};
}

constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

}  // namespace

std::string redact_url(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::string(url);
    auto auth_begin = sep + 3;
    auto auth_end = url.find_first_of("/?#\\", auth_begin);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    auto at = url.substr(auth_begin, auth_end - auth_begin).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, auth_begin));
    out += url.substr(auth_begin + at + 1);
    return out;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

// The parts shared by every copy of the client and every thread using it: a
// share handle for DNS answers and TLS sessions. Connections are not shared;
// each thread keeps its own easy handle and so its own connection cache.
struct Client::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::atomic<bool> alive{true};

    Shared() {
        share = curl_share_init();
        if (!share) return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Shared() {
        if (share) curl_share_cleanup(share);
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[std::size_t(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks[std::size_t(data) % CURL_LOCK_DATA_LAST].unlock();
    }
};

namespace {

// One easy handle per thread and client, reused so that a thread's requests
// to one host go over one kept-alive connection. An entry keeps its client's
// share alive, since the handle uses it until it is cleaned up.
struct CachedHandle {
    std::shared_ptr<Client::Shared> shared;
    CURL* easy = nullptr;
    CachedHandle(std::shared_ptr<Client::Shared> s, CURL* e) : shared(std::move(s)), easy(e) {}
    CachedHandle(CachedHandle&& o) noexcept : shared(std::move(o.shared)), easy(o.easy) {
        o.easy = nullptr;
    }
    CachedHandle& operator=(CachedHandle&& o) noexcept {
        if (this != &o) {
            if (easy) curl_easy_cleanup(easy);
            easy = o.easy;
            o.easy = nullptr;
            shared = std::move(o.shared);
        }
        return *this;
    }
    ~CachedHandle() {
        if (easy) curl_easy_cleanup(easy);
    }
};

std::vector<CachedHandle>& handle_cache() {
    thread_local std::vector<CachedHandle> cache;
    return cache;
}

CURL* easy_for(const std::shared_ptr<Client::Shared>& shared) {
    auto& cache = handle_cache();
    // Handles of clients that are gone are dropped here, on their own thread.
    std::erase_if(cache, [](const CachedHandle& h) { return !h.shared->alive.load(); });
    for (auto& h : cache) {
        if (h.shared == shared) return h.easy;
    }
    CURL* easy = curl_easy_init();
    if (!easy) return nullptr;
    cache.emplace_back(shared, easy);
    return easy;
}

enum class Stage { Sending, Body };

// libcurl's largest upload buffer.
constexpr std::uint64_t kLargeBody = 2 * 1024 * 1024;

// What one hop of a transfer collects.
struct Transfer {
    const Request* req = nullptr;
    int redirects_left = 0;
    // The current response, restarted at every status line (1xx included).
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool headers_done = false;
    bool skip_body = false;  // a redirect we follow: its body is dropped
    std::string body;
    std::FILE* file = nullptr;
    std::string body_error;  // why the body could not be taken
    std::uint64_t received = 0;
    bool aborted = false;
    bool truncated = false;     // the body was cut at max_body on request
    bool headers_only = false;  // ended at the headers on request (max_body 0)
    std::uint64_t sent_at = 0;  // where the next read of a streamed body starts
    std::string read_error;     // why a streamed body could not be read

    ~Transfer() {
        if (file) std::fclose(file);
    }
};

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string_view> find_header(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        t->status = 0;
        t->headers.clear();
        t->headers_done = false;
        t->skip_body = false;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            unsigned v = 0;
            for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                char c = line[i];
                if (c < '0' || c > '9') return 0;
                v = v * 10 + unsigned(c - '0');
            }
            t->status = std::uint16_t(v);
        }
        return line.size();
    }
    if (line == "\r\n" || line == "\n") {
        if (t->status >= 200) {
            t->headers_done = true;
            t->skip_body = t->redirects_left > 0 && is_redirect(t->status) &&
                           find_header(t->headers, "location").has_value();
            // No body wanted: a slow one is not waited for.
            if (!t->skip_body && t->req->truncate_body && t->req->max_body == 0 &&
                !t->req->download_to) {
                t->headers_only = true;
                return 0;
            }
        }
        return line.size();
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
        // An obsolete folded continuation: part of the previous value.
        auto& value = t->headers.back().second;
        value += ' ';
        value += trim_ows(line);
        return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    t->headers.emplace_back(std::string(line.substr(0, colon)),
                            std::string(trim_ows(line.substr(colon + 1))));
    return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (t->skip_body) return len;
    t->received += len;
    if (t->req->download_to) {
        if (!t->file) {
            t->file = std::fopen(t->req->download_to->c_str(), "wb");
            if (!t->file) {
                t->body_error = std::error_code(errno, std::generic_category()).message();
                return 0;
            }
        }
        if (std::fwrite(data, 1, len, t->file) != len) {
            t->body_error = std::error_code(errno, std::generic_category()).message();
            return 0;
        }
        return len;
    }
    std::size_t take = std::min<std::uint64_t>(len, t->req->max_body - t->body.size());
    if (t->req->body_room && t->body.size() + take > t->body.capacity()) {
        // Growing to exactly this, at least twice the old capacity, is what
        // the string would do by itself.
        std::size_t grown = std::max(t->body.size() + take, 2 * t->body.capacity());
        if (!t->req->body_room(grown)) {
            t->body_error = "no room for the body";
            return 0;
        }
        t->body.reserve(grown);
    }
    if (t->body.size() + len > t->req->max_body) {
        if (t->req->truncate_body) {
            t->body.append(data, t->req->max_body - t->body.size());
            t->truncated = true;
            return 0;
        }
        t->body_error = "body larger than " + std::to_string(t->req->max_body) + " bytes";
        return 0;
    }
    t->body.append(data, len);
    return len;
}

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::uint64_t left = t->req->body_size - t->sent_at;
    if (left == 0) return 0;
    const auto max = static_cast<std::size_t>(std::min<std::uint64_t>(size * n, left));
    auto got = t->req->read_body(t->sent_at, buffer, max);
    if (!got || *got == 0 || *got > max) {
        t->read_error = !got ? got.error() : "the body ended early";
        return CURL_READFUNC_ABORT;
    }
    t->sent_at += *got;
    return *got;
}

// A request sent again (a kept-alive connection found dead) starts over.
int on_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || std::uint64_t(offset) > t->req->body_size)
        return CURL_SEEKFUNC_CANTSEEK;
    t->sent_at = std::uint64_t(offset);
    return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->req->stop.stop_requested()) {
        t->aborted = true;
        return 1;
    }
    if (t->req->progress && !t->req->progress(std::uint64_t(ulnow), std::uint64_t(dlnow))) {
        t->aborted = true;
        return 1;
    }
    return 0;
}

Error make_error(Error::Kind kind, std::string_view url, std::string_view cause,
                 bool timed_out = false) {
    std::string text;
    switch (kind) {
        case Error::Kind::Send:
            text = "error sending request";
            break;
        case Error::Kind::Body:
            text = "request or response body error";
            break;
        case Error::Kind::Redirect:
            text = "error following redirect";
            break;
        case Error::Kind::Builder:
            text = "builder error";
            break;
        case Error::Kind::Aborted:
            text = "request aborted";
            break;
    }
    if (!url.empty()) text += " for url (" + redact_url(url) + ")";
    return Error{kind, timed_out, std::move(text), std::string(cause)};
}

struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        auto* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};

// One hop: sends `method` with `headers` and maybe a body to `url`.
tl::expected<void, Error> perform(CURL* easy, CURLSH* share, const Options& opts,
                                  const Request& req, std::chrono::milliseconds timeout,
                                  const std::string& method, const std::string& url,
                                  const std::vector<Header>& headers, bool with_body, Transfer& t) {
    // A reset keeps the handle's live connections and caches.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    char errbuf[CURL_ERROR_SIZE] = {0};
    SList list;
    bool has_content_type = false, has_accept = false;
    for (const auto& h : headers) {
        if (iequals(h.name, "content-type")) has_content_type = true;
        if (iequals(h.name, "accept")) has_accept = true;
        // "Name;" is curl's way of sending a header with an empty value.
        if (!list.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
            return tl::unexpected(make_error(Error::Kind::Builder, url, "out of memory"));
    }
    // No 100-continue round trip, and no form type or "Accept: */*" that the
    // caller never set: a request carries the caller's headers only.
    list.add("Expect:");
    if (!has_content_type) list.add("Content-Type:");
    if (!has_accept) list.add("Accept:");

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // HTTP/1.1 only: no header-compression table can ever hold the token.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (opts.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, opts.ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, opts.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     long(std::max<std::int64_t>(1, opts.connect_timeout.count())));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::max<std::int64_t>(1, timeout.count())));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    // libcurl retries only on a reused connection; a new one is never
    // retried. It stays in the cache for later requests.
    if (req.fresh_connection) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);

    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (with_body) {
        // POST mode carries the body for any method.
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        if (req.read_body) {
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_read);
            curl_easy_setopt(easy, CURLOPT_READDATA, &t);
            curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &on_seek);
            curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body_size));
            // The largest buffer libcurl takes: a few large reads and sends
            // per chunk instead of one per 64 KiB.
            if (req.body_size > kLargeBody)
                curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, long(kLargeBody));
        } else {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
        }
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    } else if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc = curl_easy_perform(easy);
    // The handle outlives this call: forget pointers into this frame.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    if (rc == CURLE_OK) return {};

    std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    Stage stage = t.headers_done ? Stage::Body : Stage::Sending;
    switch (rc) {
        case CURLE_ABORTED_BY_CALLBACK:
            if (!t.read_error.empty())
                return tl::unexpected(make_error(Error::Kind::Body, url, t.read_error));
            return tl::unexpected(make_error(Error::Kind::Aborted, url, "stopped by the caller"));
        case CURLE_OPERATION_TIMEDOUT:
            return tl::unexpected(
                make_error(stage == Stage::Body ? Error::Kind::Body : Error::Kind::Send, url,
                           "operation timed out", true));
        case CURLE_WRITE_ERROR:
            if (t.truncated || t.headers_only) return {};
            return tl::unexpected(
                make_error(Error::Kind::Body, url, t.body_error.empty() ? cause : t.body_error));
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_OUT_OF_MEMORY:
            return tl::unexpected(make_error(Error::Kind::Builder, url, cause));
        default:
            return tl::unexpected(make_error(
                stage == Stage::Body ? Error::Kind::Body : Error::Kind::Send, url, cause));
    }
}

}  // namespace

namespace {

// libcurl frees its upload buffer at the end of every transfer and allocates
// it again for the next, so each 8 MiB PATCH mapped, faulted in, cleared
// and unmapped a fresh 2 MiB where the allocator hands blocks that large
// out as mappings of their own. Its allocations go through these instead:
// one freed block of the upload buffer's size is kept per thread and given
// back for the next one, so the buffer of an upload stays the same memory
// from one PATCH to the next.
struct SpareBuffer {
    void* block = nullptr;
    ~SpareBuffer() { std::free(block); }
};
thread_local SpareBuffer t_spare;

// The large blocks libcurl holds now (its upload buffers), and the places
// in them that must never be freed: a read given up on may still write there.
struct Blocks {
    std::mutex m;
    std::vector<std::pair<const char*, std::size_t>> live;
    std::vector<const char*> kept;
};
Blocks& blocks() {
    // Never destroyed: libcurl may free blocks while the process exits.
    static Blocks* b = new Blocks;
    return *b;
}

bool upload_buffer_sized(std::size_t usable) {
    return usable >= kLargeBody && usable <= kLargeBody + 64 * 1024;
}

// Whether a kept place lies in `p`; blocks() locked.
bool holds_kept(const Blocks& b, const void* p) {
    if (b.kept.empty()) return false;
    const auto* start = static_cast<const char*>(p);
    const std::size_t size = ::malloc_usable_size(const_cast<void*>(p));
    return std::any_of(b.kept.begin(), b.kept.end(),
                       [&](const char* k) { return k >= start && k < start + size; });
}

// Forgets `p` as a live block; true when it must never be freed.
bool release(const void* p) {
    auto& b = blocks();
    std::lock_guard lock(b.m);
    std::erase_if(b.live, [&](const auto& block) { return block.first == p; });
    return holds_kept(b, p);
}

void* remember(void* p, std::size_t n) {
    if (p && n >= kLargeBody) {
        auto& b = blocks();
        std::lock_guard lock(b.m);
        b.live.emplace_back(static_cast<const char*>(p), ::malloc_usable_size(p));
    }
    return p;
}

void* hooked_malloc(std::size_t n) {
    if (t_spare.block && n >= kLargeBody && n <= ::malloc_usable_size(t_spare.block)) {
        void* p = t_spare.block;
        t_spare.block = nullptr;
        return remember(p, n);
    }
    return remember(std::malloc(n), n);
}

void hooked_free(void* p) {
    if (!p || release(p)) return;
    if (!t_spare.block && upload_buffer_sized(::malloc_usable_size(p))) {
        t_spare.block = p;
        return;
    }
    std::free(p);
}

void* hooked_realloc(void* p, std::size_t n) {
    if (!p) return hooked_malloc(n);
    if (release(p)) {
        // Moved out, and the old block left where it is.
        void* q = std::malloc(n);
        if (q) std::memcpy(q, p, std::min(n, ::malloc_usable_size(p)));
        return remember(q, n);
    }
    return remember(std::realloc(p, n), n);
}

char* hooked_strdup(const char* s) {
    return ::strdup(s);
}

void* hooked_calloc(std::size_t count, std::size_t size) {
    return remember(std::calloc(count, size), count * size);
}

}  // namespace

bool in_upload_buffer(const void* p, std::size_t n) {
    const auto* start = static_cast<const char*>(p);
    auto& b = blocks();
    std::lock_guard lock(b.m);
    return std::any_of(b.live.begin(), b.live.end(), [&](const auto& block) {
        return start >= block.first && start + n <= block.first + block.second;
    });
}

void never_free(const void* p) {
    auto& b = blocks();
    std::lock_guard lock(b.m);
    b.kept.push_back(static_cast<const char*>(p));
}

Client::Client(Options opts) : opts_(std::move(opts)), shared_(std::make_shared<Shared>()) {}

Client::~Client() {
    shared_->alive.store(false);
}

Result<std::shared_ptr<Client>> Client::create(Options opts) {
    static std::once_flag once;
    static CURLcode init = CURLE_OK;
    std::call_once(once, [] {
        init = curl_global_init_mem(CURL_GLOBAL_DEFAULT, &hooked_malloc, &hooked_free,
                                    &hooked_realloc, &hooked_strdup, &hooked_calloc);
    });
    if (init != CURLE_OK) return fail(std::string("HTTP client: ") + curl_easy_strerror(init));
    auto* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !(info->features & CURL_VERSION_SSL))
        return fail("HTTP client: libcurl has no TLS support");
    std::shared_ptr<Client> c(new Client(std::move(opts)));
    if (!c->shared_->share) return fail("HTTP client: cannot create the shared cache");
    return c;
}

tl::expected<Response, Error> Client::send(const Request& req) const {
    // Check everything that would make a malformed request before any byte
    // leaves: the method, the URL's scheme, every header.
    if (!is_token(req.method))
        return tl::unexpected(make_error(Error::Kind::Builder, req.url, "invalid HTTP method"));
    {
        UrlHandle u;
        // The library reads the URL as a C string: a NUL would cut it short.
        if (req.url.find('\0') != std::string::npos ||
            curl_url_set(u.h, CURLUPART_URL, req.url.c_str(), kUrlFlags) != CURLUE_OK)
            return tl::unexpected(make_error(Error::Kind::Builder, req.url, "invalid URL"));
        auto scheme = u.get(CURLUPART_SCHEME);
        if (!scheme || (*scheme != "http" && *scheme != "https"))
            return tl::unexpected(
                make_error(Error::Kind::Builder, req.url, "URL scheme is not allowed"));
    }
    for (const auto& h : req.headers) {
        if (!is_token(h.name))
            return tl::unexpected(make_error(Error::Kind::Builder, req.url, "invalid header name"));
        if (!is_header_value(h.value))
            return tl::unexpected(
                make_error(Error::Kind::Builder, req.url, "invalid header value"));
    }
    if (req.stop.stop_requested())
        return tl::unexpected(make_error(Error::Kind::Aborted, req.url, "stopped by the caller"));

    CURL* easy = easy_for(shared_);
    if (!easy) return tl::unexpected(make_error(Error::Kind::Builder, req.url, "out of memory"));

    std::string method = req.method;
    std::string url = req.url;
    std::vector<Header> headers = req.headers;
    bool with_body = req.has_body;
    int redirects_left = std::max(0, req.max_redirects);
    // The timeout bounds the whole exchange, redirects included.
    auto deadline = std::chrono::steady_clock::now() + req.timeout;

    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return tl::unexpected(make_error(Error::Kind::Send, url, "operation timed out", true));
        Transfer t;
        t.req = &req;
        t.redirects_left = redirects_left;
        if (auto r =
                perform(easy, shared_->share, opts_, req, left, method, url, headers, with_body, t);
            !r) {
            return tl::unexpected(r.error());
        }
        if (req.max_redirects > 0 && redirects_left == 0 && is_redirect(t.status) &&
            find_header(t.headers, "location"))
            return tl::unexpected(make_error(Error::Kind::Redirect, url, "too many redirects"));

        if (!t.skip_body) {
            if (req.download_to && !t.file) {
                // An empty body still makes an (empty) file.
                t.file = std::fopen(req.download_to->c_str(), "wb");
                if (!t.file) {
                    return tl::unexpected(
                        make_error(Error::Kind::Body, url,
                                   std::error_code(errno, std::generic_category()).message()));
                }
            }
            if (t.file) {
                bool ok = std::fflush(t.file) == 0;
                ok = std::fclose(t.file) == 0 && ok;
                t.file = nullptr;
                if (!ok) {
                    return tl::unexpected(
                        make_error(Error::Kind::Body, url,
                                   std::error_code(errno, std::generic_category()).message()));
                }
            }
            Response resp;
            resp.status = t.status;
            resp.headers = std::move(t.headers);
            resp.body = std::move(t.body);
            resp.truncated = t.truncated;
            resp.url = std::move(url);
            return resp;
        }

        // Follow the redirect: resolve Location against the current URL.
        std::string location(*find_header(t.headers, "location"));
        UrlHandle cur, next;
        curl_url_set(cur.h, CURLUPART_URL, url.c_str(), kUrlFlags);
        curl_url_set(next.h, CURLUPART_URL, url.c_str(), kUrlFlags);
        if (curl_url_set(next.h, CURLUPART_URL, location.c_str(), kUrlFlags) != CURLUE_OK)
            return tl::unexpected(make_error(Error::Kind::Redirect, url, "invalid Location"));
        auto from = origin_of(cur);
        auto to = origin_of(next);
        auto next_url = next.get(CURLUPART_URL);
        if (!from || !to || !next_url || (to->scheme != "http" && to->scheme != "https"))
            return tl::unexpected(
                make_error(Error::Kind::Redirect, url, "redirect to an unsupported URL"));
        if (from->scheme == "https" && to->scheme == "http")
            return tl::unexpected(
                make_error(Error::Kind::Redirect, url, "redirect from https to http refused"));
        if (!(*from == *to)) {
            // Credentials stay with the origin they were meant for.
            std::erase_if(headers, [](const Header& h) {
                return h.sensitive || iequals(h.name, "authorization") ||
                       iequals(h.name, "cookie") || iequals(h.name, "proxy-authorization");
            });
        }
        if (t.status == 301 || t.status == 302 || t.status == 303) {
            if (method != "HEAD") method = "GET";
            with_body = false;
            std::erase_if(headers, [](const Header& h) {
                return iequals(h.name, "content-type") || iequals(h.name, "content-length") ||
                       iequals(h.name, "transfer-encoding");
            });
        }
        url = *next_url;
        --redirects_left;
    }
}

}  // namespace http
