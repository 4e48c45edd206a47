#include "bridge_http.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "bridge_admission.h"
#include "diag.h"
#include "jsonio.h"
#include "l10n.h"
#include "utf8.h"

namespace bridge {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Visible ASCII (32 to 126) and horizontal tabs only.
bool visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string_view> first_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

Reply err(unsigned status, std::string_view code, std::string_view message) {
    jsonio::json body = {
        {"error", {{"code", std::string(code)}, {"message", std::string(message)}}}};
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = jsonio::dump(body);
    return r;
}

Reply busy() {
    auto r = err(503, "busy", l10n::t("bridge.busy"));
    r.close = true;
    r.refusal = true;
    return r;
}

namespace {

std::mutex g_trim_m;
bool g_trimming = false, g_trim_again = false;

}  // namespace

void give_back_memory() {
    {
        std::lock_guard lock(g_trim_m);
        if (g_trimming) {
            g_trim_again = true;
            return;
        }
        g_trimming = true;
    }
    try {
        std::thread([] {
            for (;;) {
#ifdef __GLIBC__
                ::malloc_trim(0);
#endif
                std::lock_guard lock(g_trim_m);
                if (!g_trim_again) {
                    g_trimming = false;
                    return;
                }
                g_trim_again = false;
            }
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(g_trim_m);
        g_trimming = false;  // no thread for it now; a later call tries again
    }
}

std::chrono::milliseconds Call::left(std::chrono::milliseconds cap) const {
    auto now = std::chrono::steady_clock::now();
    if (deadline <= now) return std::chrono::milliseconds(0);
    if (deadline - now >= cap) return cap;
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

namespace {

// A host (with or without its port) that names the loopback host.
bool loopback_name(std::string_view h) {
    if (!visible_ascii(h)) return false;
    if (auto colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
    return h == "127.0.0.1" || h == "localhost";
}

}  // namespace

bool loopback_host(const Headers& headers) {
    auto host = first_header(headers, "host");
    return host && loopback_name(*host);
}

Target split_target(std::string_view target) {
    Target t;
    constexpr std::string_view scheme = "http://";
    if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
        target.remove_prefix(scheme.size());
        auto end = target.find_first_of("/?");
        t.authority = target.substr(0, end);
        target = end == std::string_view::npos ? std::string_view() : target.substr(end);
        // "http://host" and "http://host?q" ask for the root.
        if (target.empty() || target.front() == '?') {
            t.path = "/";
            if (!target.empty()) t.query = target.substr(1);
            return t;
        }
    } else if (!target.starts_with('/')) {
        return t;
    }
    auto q = target.find('?');
    t.path = target.substr(0, q);
    if (q != std::string_view::npos) t.query = target.substr(q + 1);
    return t;
}

std::optional<Reply> guard(std::string_view method, const Headers& headers,
                           std::string_view target) {
    if (method == "OPTIONS")
        return err(403, "preflight_rejected", l10n::t("bridge.preflight_rejected"));
    auto authority = split_target(target).authority;
    if (!loopback_host(headers) || (authority && !loopback_name(*authority)))
        return err(403, "bad_host", l10n::t("bridge.bad_host"));
    auto mark = first_header(headers, "x-orvane-bridge");
    if (!mark || !visible_ascii(*mark) || *mark != "1")
        return err(403, "missing_bridge_header", l10n::t("bridge.missing_header"));
    return std::nullopt;
}

RawHead scan_head(std::string_view block) {
    RawHead head;
    auto next_line = [&]() -> std::optional<std::string_view> {
        auto end = block.find("\r\n");
        if (end == std::string_view::npos || end == 0) return std::nullopt;
        auto line = block.substr(0, end);
        block.remove_prefix(end + 2);
        return line;
    };
    auto request_line = next_line();
    if (!request_line) return head;
    auto sp = request_line->find(' ');
    head.method = std::string(request_line->substr(0, sp));
    if (sp != std::string_view::npos) {
        auto rest = request_line->substr(sp + 1);
        head.target = std::string(rest.substr(0, rest.find(' ')));
    }
    while (auto line = next_line()) {
        if (line->front() == ' ' || line->front() == '\t') {
            // A folded continuation belongs to the field before it.
            if (!head.headers.empty()) {
                head.headers.back().second += "\r\n";
                head.headers.back().second += *line;
            }
            continue;
        }
        auto colon = line->find(':');
        if (colon == std::string_view::npos) {
            head.headers.emplace_back(std::string(*line), std::string("\r\n"));
            continue;
        }
        head.headers.emplace_back(std::string(line->substr(0, colon)),
                                  std::string(trim_ows(line->substr(colon + 1))));
    }
    return head;
}

std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = lower(c);
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

namespace {

using admission::Kind;
using admission::Route;
using admission::Stage;

constexpr std::string_view kHubPrefix = "/v1/hub/";

Route match(std::string_view path) {
    if (path == "/v1/status") return Route::Status;
    if (path == "/v1/plugins") return Route::Plugins;
    if (path == "/v1/send-version") return Route::SendVersion;
    if (path == "/v1/send-stills") return Route::SendStills;
    if (path.size() > kHubPrefix.size() && path.starts_with(kHubPrefix)) return Route::Proxy;
    return Route::None;
}

std::string_view reason(unsigned status) {
    auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    if (text == "<unknown-status>") return {};
    return {text.data(), text.size()};
}

Reply plain(unsigned status, std::string_view text) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::string(text);
    return r;
}

Reply header_too_large() {
    auto r = plain(431, "request header is too large");
    r.close = true;
    return r;
}

Reply empty(unsigned status) {
    Reply r;
    r.status = status;
    return r;
}

// Whether a reply's body is sent. HEAD replies keep their status and headers
// and drop the body; 204 and 304 never carry one, so the framing always holds.
bool carries_body(unsigned status) {
    return !(status == 204 || status == 304 || status < 200);
}

// The status line and header block of one reply; its body is sent as it is,
// not copied behind them.
std::string serialize_head(const Reply& reply, bool close) {
    unsigned status = reply.status;
    bool no_body = !carries_body(status);
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason(status);
    out += "\r\n";
    for (const auto& [n, v] : reply.headers) {
        out += n;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    if (!no_body) {
        out += "Content-Length: ";
        out += std::to_string(reply.body_size());
        out += "\r\n";
    }
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

// After a refusal: whether the request had no body, so the bytes after its
// header are the next request and the connection may stay open.
bool refused_reusable(std::string_view block) {
    bhttp::request_parser<bhttp::empty_body> p;
    p.header_limit(kHeaderLimit);
    p.eager(false);
    boost::system::error_code ec;
    auto used = p.put(net::buffer(block.data(), block.size()), ec);
    return !ec && used == block.size() && p.is_done() && p.keep_alive();
}

bool transient_accept_error(const boost::system::error_code& ec) {
    switch (ec.value()) {
        case ECONNABORTED:
        case EINTR:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EPROTO:
        case EPERM:
            return true;
        default:
            return false;
    }
}

std::size_t default_bound() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1024;
    return std::clamp<std::size_t>(lim.rlim_cur / 4, 16, 1024);
}

// Threads for the routes, started as work arrives (up to a bound) and ended
// after a while without any; a route waits on the hub for up to its timeout,
// so it must not hold an I/O thread. Jobs waiting or running are bounded in
// number, and a job not yet begun can be withdrawn (its peer left, or its
// time ran out). A job goes to the thread that became idle last, so after a
// burst the threads it started stay idle, end after 30 s (with the hub
// connections they kept alive) and give their memory back, even while a
// panel keeps asking once a second. The threads are detached and keep the
// pool alive themselves, so a pool dropped while a route runs is no fault.
class Workers : public std::enable_shared_from_this<Workers> {
  public:
    Workers(unsigned max, std::size_t bound)
        : max_(std::max(1u, max)), bound_(std::max<std::size_t>(1, bound)) {}

    // The job's ticket, or none when `bound` jobs are waiting or running.
    std::optional<std::uint64_t> post(std::function<void()> job) {
        std::unique_lock lock(m_);
        if (jobs_.size() + running_ >= bound_) return std::nullopt;
        auto id = ++last_id_;
        jobs_.push_back({id, std::move(job)});
        if (!idle_.empty()) {
            auto* w = idle_.back();
            idle_.pop_back();
            w->woken = true;
            w->cv.notify_one();
            return id;
        }
        // Every thread is busy: one of them takes it in turn.
        if (threads_ >= max_) return id;
        ++threads_;
        lock.unlock();
        try {
            std::thread([self = shared_from_this()] { self->loop(); }).detach();
        } catch (const std::system_error&) {
            lock.lock();
            --threads_;
            if (threads_ > 0) return id;  // a running thread takes it in turn
            // No thread at all: run it here rather than never.
            auto j = std::move(jobs_.back());
            jobs_.pop_back();
            ++running_;
            lock.unlock();
            run(j.job);
            lock.lock();
            --running_;
        }
        return id;
    }

    // Takes a job back before it begins; false when it has begun (or ended).
    bool withdraw(std::uint64_t id) {
        std::lock_guard lock(m_);
        auto it =
            std::find_if(jobs_.begin(), jobs_.end(), [id](const Job& j) { return j.id == id; });
        if (it == jobs_.end()) return false;
        jobs_.erase(it);
        return true;
    }

    // Lets idle threads end at once; jobs already posted still run.
    void stop() {
        std::lock_guard lock(m_);
        stopping_ = true;
        for (auto* w : idle_) {
            w->woken = true;
            w->cv.notify_one();
        }
        idle_.clear();
    }

    // Threads now, idle or running.
    unsigned threads() {
        std::lock_guard lock(m_);
        return threads_;
    }

  private:
    struct Job {
        std::uint64_t id;
        std::function<void()> job;
    };
    // A thread waiting for work.
    struct Idle {
        std::condition_variable cv;
        bool woken = false;
    };

    static void run(const std::function<void()>& job) {
        // A job answers its own failures; nothing may end the thread.
        try {
            job();
        } catch (...) {
        }
    }

    void loop() {
        Idle me;
        std::unique_lock lock(m_);
        for (;;) {
            if (!jobs_.empty()) {
                auto job = std::move(jobs_.front().job);
                jobs_.pop_front();
                ++running_;
                lock.unlock();
                run(job);
                job = nullptr;  // what it holds goes before the next job
                lock.lock();
                --running_;
                continue;
            }
            if (stopping_) break;
            me.woken = false;
            idle_.push_back(&me);
            if (!me.cv.wait_for(lock, kIdle, [&me] { return me.woken; })) {
                // Not woken in all that time: no longer needed.
                idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
                break;
            }
        }
        --threads_;
        bool idled_out = !stopping_;
        lock.unlock();
        // The memory its routes left free goes back with it.
        if (idled_out) give_back_memory();
    }

    static constexpr std::chrono::seconds kIdle{30};

    std::mutex m_;
    std::deque<Job> jobs_;
    std::vector<Idle*> idle_;  // the one idle last at the back
    unsigned max_;
    std::size_t bound_;
    std::uint64_t last_id_ = 0;
    std::size_t running_ = 0;
    unsigned threads_ = 0;
    bool stopping_ = false;
};

// What counts as a small holding: a panel's JSON body is a few KiB, and so
// are most hub replies.
constexpr std::size_t kSmallHolding = 64 * 1024;

// A request body as text, grown only as its bytes arrive (never reserved
// from the length a peer declares), in powers of two from 4 KiB: so the
// memory it will take for `n` bytes is known, and counted, before it grows.
struct HeldBody {
    using value_type = std::string;

    static std::size_t capacity_for(std::size_t n) {
        return n == 0 ? 0 : std::bit_ceil(std::max<std::size_t>(n, 4096));
    }
    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            std::size_t n = net::buffer_size(buffers);
            // libstdc++ grows to exactly a reserved power of two, being at
            // least twice the one before.
            if (body_.size() + n > body_.capacity()) body_.reserve(capacity_for(body_.size() + n));
            for (auto b : beast::buffers_range_ref(buffers))
                body_.append(static_cast<const char*>(b.data()), b.size());
            ec = {};
            return n;
        }
        void finish(beast::error_code& ec) { ec = {}; }

      private:
        value_type& body_;
    };
};

class Connection;

// Bytes held for peers, bounded in total and counted as they are really held
// (a request body as it arrives, a reply until its peer takes it), never as a
// peer announces them. Who may take room from whom is the ledger's rule;
// here those who gave theirs up are told.
class Room {
  public:
    // `bodies`: its holders are request bodies (else the proxy's replies).
    Room(admission::Ledger ledger, bool bodies) : ledger_(std::move(ledger)), bodies_(bodies) {}

    struct Slot {
        admission::Ledger::Id id = 0;  // under the room's lock
    };

    // Takes `c` in as the newest holder, holding nothing yet.
    void enter(const std::shared_ptr<Connection>& c, Slot& slot, Stage stage) {
        std::lock_guard lock(m_);
        if (slot.id && ledger_.holds(slot.id)) return;
        slot.id = ++last_id_;
        ledger_.enter(slot.id, stage, std::chrono::steady_clock::now());
        holders_[slot.id] = c;
    }

    // Sets what the holder holds to `bytes`, taking room from others as the
    // rule lets it; false (and nothing changed) when no room can be made, or
    // the holder's own room was taken for another. `shared` (not 0) names
    // bytes that other holders may refer to as well, counted once.
    bool hold(Slot& slot, std::size_t bytes, admission::Ledger::Key shared = 0,
              std::size_t shared_bytes = 0, bool take = true, std::uint64_t generation = 0,
              bool beyond = false);

    // What the writer of a shared body holds: `bytes` of its own and the
    // body's text, counted once; `beyond` as the ledger's.
    bool hold_text(Slot& slot, std::size_t bytes, const SharedBody& body, bool beyond) {
        auto key = reinterpret_cast<std::uintptr_t>(body.text.get());
        {
            std::lock_guard lock(m_);
            if (texts_.size() > 64)
                std::erase_if(texts_, [](const auto& t) { return t.second.first.expired(); });
            texts_[key] = {body.text, body.generation};
        }
        return hold(slot, bytes, key, body.text->size(), true, body.generation, beyond);
    }

    // The newest shared text held now and its generation, if any.
    std::optional<std::pair<std::shared_ptr<const std::string>, std::uint64_t>> newest_text() {
        std::lock_guard lock(m_);
        auto key = ledger_.newest_shared();
        if (!key) return std::nullopt;
        auto it = texts_.find(*key);
        if (it == texts_.end()) return std::nullopt;
        auto text = it->second.first.lock();
        if (!text) return std::nullopt;
        return std::pair{std::move(text), it->second.second};
    }

    void stage(Slot& slot, Stage stage) {
        std::lock_guard lock(m_);
        ledger_.stage(slot.id, stage, std::chrono::steady_clock::now());
    }
    void progress(Slot& slot) {
        std::lock_guard lock(m_);
        ledger_.progress(slot.id, std::chrono::steady_clock::now());
    }
    // Gives back what the holder holds.
    void leave(Slot& slot) {
        std::lock_guard lock(m_);
        ledger_.leave(slot.id);
        holders_.erase(slot.id);
    }
    std::size_t held() const {
        std::lock_guard lock(m_);
        return ledger_.held();
    }

  private:
    mutable std::mutex m_;
    admission::Ledger ledger_;
    std::unordered_map<admission::Ledger::Id, std::weak_ptr<Connection>> holders_;
    // The shared texts held, by their keys in the ledger.
    std::unordered_map<admission::Ledger::Key,
                       std::pair<std::weak_ptr<const std::string>, std::uint64_t>>
        texts_;
    admission::Ledger::Id last_id_ = 0;
    bool bodies_;
};

// Every socket from its accept to its close, in one of six lists: five of
// connections that hold a place (within the bound) and one of those leaving
// (taken for a newcomer or refused, still telling their peer so). The places:
// those answered for the last time (closing, while what their peer still
// sends is read and dropped), those that never finished a request, those
// writing a reply, those idle between requests, and those whose route is
// running; each in the order its wait on its peer began (when it opened,
// when its reply began). When the bound is reached a newcomer takes the place
// of a closing one first, since it has had its answer; then of the one
// waiting on its peer longest among those that never finished a request and
// those writing a reply (a panel sends its request at once and reads its
// reply in milliseconds, so that peer is the slowest), a reply under way cut
// at once; and only when there is none of the longest idle one. So a peer
// that holds connections open without finishing its requests, or reads its
// replies slowly, only ever loses its own oldest ones, and never costs a
// panel the connection it keeps between its requests, nor one it has just
// opened; nor do peers answered busy that keep their side open cost a panel
// whose body is still arriving its request. A connection taken counts until
// its socket is closed, and no socket is accepted while the bound and the
// leaving margin are open, so the bridge's descriptors never exceed them.
class Registry {
  public:
    explicit Registry(std::size_t bound)
        : bound_(std::max<std::size_t>(1, bound)),
          sockets_(bound_ + admission::leaving_margin(bound_)) {}

    // Counts `c`'s socket and gives it a place; false when every place runs
    // a route, so there is none to take: it is refused, and counts as
    // leaving until its socket is closed.
    bool admit(const std::shared_ptr<Connection>& c);
    void working(Connection* c);
    // A reply to `c` begins, and so does its wait for its next request.
    void answered(Connection* c);
    // Moves `c` to the writing list: its reply is more than its socket took
    // at once.
    void writing(Connection* c);
    // Moves `c` to the idle list, in the order its reply began: it was answered.
    void waiting(Connection* c);
    // Moves `c` to the end of the closing list: its last reply is out.
    void closing(Connection* c);
    // Its socket is closed: it no longer counts.
    void remove(Connection* c);
    // Takes the place of the connection that should make room; false when
    // there is none.
    bool evict_one();
    void close_all();
    // Whether another socket may be accepted now; when not, `resume` is
    // called once one closes.
    bool may_accept();
    void on_room(std::function<void()> resume) { resume_ = std::move(resume); }
    // Sockets open now.
    std::size_t size() const {
        std::lock_guard lock(m_);
        return open();
    }
    std::size_t bound() const { return bound_; }

    struct Entry {
        Connection* c;
        std::weak_ptr<Connection> w;
    };
    enum class Where { Closing, Fresh, Idle, Writing, Working, Leaving, Closed };
    struct Slot {
        std::list<Entry>::iterator it;
        Where where = Where::Closed;
        std::uint64_t since = 0;  // when it opened, or its last reply began
    };

  private:
    std::list<Entry>& list_of(Where w) {
        switch (w) {
            case Where::Closing:
                return closing_;
            case Where::Fresh:
                return fresh_;
            case Where::Idle:
                return idle_;
            case Where::Writing:
                return writing_;
            case Where::Working:
                return working_;
            default:
                return leaving_;
        }
    }
    // Connections holding a place.
    std::size_t held() const {
        return closing_.size() + fresh_.size() + idle_.size() + writing_.size() + working_.size();
    }
    std::size_t open() const { return held() + leaving_.size(); }
    // Under the lock: moves the connection to take a place from to the
    // leaving list; none when there is none to take, a null one when it was
    // ending already.
    std::optional<std::shared_ptr<Connection>> pick_victim();
    void move(Connection* c, Where to, std::list<Entry>::iterator before);
    // Moves `c` into `list` (idle or writing) in the order its wait began.
    void move_in_order(Connection* c, Where to);

    mutable std::mutex m_;
    std::list<Entry> closing_, fresh_, idle_, writing_, working_, leaving_;
    std::size_t bound_;
    std::size_t sockets_;      // open at most: the bound and the leaving margin
    std::uint64_t waits_ = 0;  // counts the waits begun: the order they began in
    bool paused_ = false;      // accepting waits for a socket to close
    std::function<void()> resume_;
    // The most held since memory was last given back: when a burst of peers
    // has left (a quarter of them or fewer remain), what they held goes back.
    std::size_t peak_ = 0;
    static constexpr std::size_t kBurst = 32;
};

}  // namespace

// The I/O threads each run a context of their own, so that no lock is shared
// between them; a connection stays on the context it was accepted onto.
struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
    explicit Impl(const Options& o)
        : options(o),
          iocs(make_contexts(o.io_threads)),
          acceptor(*iocs.front()),
          registry(o.max_connections ? o.max_connections : default_bound()),
          shares(admission::work_shares(o.max_hub_work, o.max_workers, registry.bound())),
          workers(std::make_shared<Workers>(shares.hub_threads, shares.hub_jobs)),
          poll_workers(std::make_shared<Workers>(shares.poll_threads, shares.poll_jobs)),
          bodies(
              admission::Ledger(admission::Ledger::Rule::Bodies, o.body_budget, 0, kSmallHolding),
              true),
          replies(
              admission::Ledger(admission::Ledger::Rule::Replies, o.reply_budget,
                                o.reply_budget / 8, kSmallHolding, o.reply_stall, o.stale_grace),
              false) {
        // Contexts without a connection yet must not run out of work.
        for (auto& ioc : iocs) keep_running.push_back(net::make_work_guard(*ioc));
        // Called as a socket closes, from a connection that keeps this alive.
        registry.on_room([this] {
            net::post(acceptor.get_executor(), [this] {
                if (!closed) accept();
            });
        });
    }

    static std::vector<std::unique_ptr<net::io_context>> make_contexts(unsigned n) {
        if (n == 0) n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
        std::vector<std::unique_ptr<net::io_context>> out;
        for (unsigned i = 0; i < std::max(1u, n); ++i)
            out.push_back(std::make_unique<net::io_context>(1));
        return out;
    }

    // Ends accepting and every connection; on the acceptor's context.
    void shut_down() {
        boost::system::error_code ec;
        acceptor.close(ec);
        if (retry) retry->cancel();
        registry.close_all();
        keep_running.clear();
    }
    void accept();
    void on_accept(const boost::system::error_code& ec, tcp::socket sock);

    Options options;
    std::vector<std::unique_ptr<net::io_context>> iocs;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
    std::size_t next_ioc = 0;  // on the acceptor's context
    tcp::acceptor acceptor;
    Registry registry;
    admission::WorkShares shares;
    std::shared_ptr<Workers> workers;       // the panels' routes
    std::shared_ptr<Workers> poll_workers;  // proxied long polls
    Room bodies;                            // request bodies over a connection's own allowance
    Room replies;                           // the proxy's replies until their peer has taken them
    std::shared_ptr<const Router> router;
    std::atomic<bool> closed{false};
    std::optional<std::string> failure;  // on the acceptor's strand
    std::optional<net::steady_timer> retry;
};

namespace {

// One connection, its handlers run one at a time on its own strand. Every
// wait on the peer has a deadline; the stream closes the socket when it
// passes, and the connection ends with its last handler. A request goes
// through its phases in turn, each below in its own part: its header, its
// body, its route (on a worker), its reply, and after a closing reply the
// close. While a route runs the connection goes on reading, so that a peer
// that leaves is seen at once: its route is withdrawn, or stopped with its
// hub call. What each request may take of the shared room (workers, body
// and reply bytes) is decided by the admission rules; here they are applied.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(std::shared_ptr<Listener::Impl> server, tcp::socket sock)
        : server_(std::move(server)), stream_(std::move(sock)), timer_(stream_.get_executor()) {}
    ~Connection() {
        // The socket closes before it stops counting, so that the next one
        // accepted never finds it still open.
        beast::error_code ec;
        stream_.socket().close(ec);
        server_->registry.remove(this);
        server_->bodies.leave(body_slot_);
        server_->replies.leave(reply_slot_);
    }

    // On the connection's strand.
    void start() {
        // A connection that sends nothing counts as a request whose header
        // never completes.
        stream_.expires_after(server_->options.header_timeout);
        started_ = true;
        read_head();
    }

    // No room for it: it is told so, not dropped without a word, and counts
    // until its socket is closed.
    void refuse() {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            self->leaving_ = true;
            self->finish(busy(), false, true);
        });
    }

    net::any_io_executor executor() { return stream_.get_executor(); }

    // Closes the connection from any thread.
    void shut() {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            self->timer_.cancel();
            self->stream_.close();
        });
    }

    // What the connection held was taken to make room for another; from any
    // thread. A request cut short is told busy before the connection closes.
    enum class Taken { Body, Reply, Place };
    void taken(Taken what, admission::Ledger::Id id = 0) {
        net::post(stream_.get_executor(),
                  [self = shared_from_this(), what, id] { self->on_taken(what, id); });
    }

    Registry::Slot slot;  // under the registry's lock
    // Under the rooms' locks: what the request's body and its reply hold.
    Room::Slot body_slot_, reply_slot_;

  private:
    // Reading a request's header, then its body, its route running on a
    // worker, its reply being written, the peer gone while its route ran,
    // or the connection closing after its last reply.
    enum class Phase { Reading, Body, Running, Writing, Gone, Closing };

    // ---- The header ----

    // After a reply: the next request, which may already be buffered.
    void next_request() {
        phase_ = Phase::Reading;
        started_ = false;
        head_ = false;
        stream_.expires_after(server_->options.idle_timeout);
        read_head();
    }

    void read_head() {
        for (;;) {
            // Empty lines before a request line are ignored.
            while (buf_.size() >= 2 && std::memcmp(buf_.data().data(), "\r\n", 2) == 0) {
                buf_.consume(2);
                searched_ = 0;
            }
            if (buf_.size() > 0 && !started_) {
                started_ = true;
                stream_.expires_after(server_->options.header_timeout);
            }
            std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
            auto from = searched_ >= 3 ? searched_ - 3 : 0;
            if (auto end = data.find("\r\n\r\n", from); end != std::string_view::npos) {
                searched_ = 0;
                return on_head(end + 4);
            }
            searched_ = data.size();
            if (data.size() > kHeaderLimit) return finish(header_too_large(), false, true);
            break;
        }
        // A read left running while a reply was written goes on from here.
        if (!reading_) read_some();
    }

    // One read at a time, whatever the phase; what it brings is kept in buf_.
    void read_some() {
        reading_ = true;
        stream_.async_read_some(buf_.prepare(16 * 1024),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->on_read(ec, n);
                                });
    }

    void on_read(beast::error_code ec, std::size_t n) {
        reading_ = false;
        if (!ec) buf_.commit(n);
        switch (phase_) {
            case Phase::Reading:
                if (ec) return;  // gone, timed out or closed
                return read_head();
            case Phase::Body:
                // A peer that ends its side before its body is whole sent a
                // cut request; anything else ends the connection.
                if (ec == net::error::eof)
                    return finish(plain(400, "the request body could not be read"), head_, true);
                if (ec) return;
                return take_body();
            case Phase::Running:
                // The reply came while this read was under way.
                if (ready_) {
                    auto [reply, close] = std::move(*ready_);
                    ready_.reset();
                    return finish(std::move(reply), head_, close);
                }
                // A peer that closes its side while its route waits stops the
                // route's wait on the hub; one that resets has left.
                if (ec == net::error::eof) {
                    closed_ = true;
                    stop_.request_stop();
                    return;
                }
                if (ec) return peer_left();
                return watch_peer();
            case Phase::Closing:
                return drain(ec);
            case Phase::Writing:  // the end of the write reads on
            case Phase::Gone:
                return;
        }
    }

    void on_head(std::size_t head_len) {
        std::string_view block(static_cast<const char*>(buf_.data().data()), head_len);
        // Bound in bytes (its last read may have brought it past the limit)
        // and in lines before anything of it is parsed: the request line,
        // each field line (a folded one too) and the blank line end in CRLF.
        std::size_t lines = 0;
        for (auto at = block.find("\r\n"); at != std::string_view::npos;
             at = block.find("\r\n", at + 2))
            ++lines;
        if (lines > kHeaderFieldLimit + 2 || head_len > kHeaderLimit)
            return finish(header_too_large(), block.starts_with("HEAD "), true);
        // What the header costs once taken apart is charged before it is;
        // a costly one takes only free room (a burst of them would each be
        // parsed before those they took from had let theirs go).
        header_cost_ = admission::header_cost(head_len, lines);
        if (auto part = admission::request_part(header_cost_, 0); part > 0) {
            server_->bodies.enter(shared_from_this(), body_slot_, Stage::Arriving);
            if (!server_->bodies.hold(body_slot_, part, 0, 0, false)) {
                server_->bodies.leave(body_slot_);
                return finish(busy(), block.starts_with("HEAD "), true);
            }
        }
        auto raw = scan_head(block);
        head_ = raw.method == "HEAD";
        if (auto refusal = guard(raw.method, raw.headers, raw.target)) {
            bool reuse = refused_reusable(block);
            buf_.consume(head_len);
            return finish(std::move(*refusal), head_, !reuse);
        }

        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(boost::none);
        beast::error_code ec;
        auto used = parser_->put(net::buffer(block.data(), block.size()), ec);
        if (ec || !parser_->is_header_done())
            return finish(plain(400, "malformed request"), head_, true);
        buf_.consume(used);

        auto target = split_target(raw.target);
        std::string_view path = target.path.value_or("");
        query_.reset();
        if (target.query) query_ = std::string(*target.query);
        has_body_ =
            parser_->chunked() || (parser_->content_length() && *parser_->content_length() > 0);
        keep_ = parser_->keep_alive();
        method_ = std::move(raw.method);

        route_ = match(path);
        kind_ = admission::kind_of(route_, query_);
        bool is_get = method_ == "GET" || head_;
        bool is_post = method_ == "POST";
        bool reads_body = false;
        std::optional<Reply> own;  // set when the HTTP layer answers by itself
        switch (route_) {
            case Route::None:
                own = empty(404);
                break;
            case Route::Status:
            case Route::Plugins:
                if (!is_get) {
                    own = empty(405);
                    own->headers.emplace_back("Allow", "GET,HEAD");
                }
                break;
            case Route::SendVersion:
            case Route::SendStills:
                if (!is_post) {
                    own = empty(405);
                    own->headers.emplace_back("Allow", "POST");
                } else {
                    reads_body = true;
                }
                break;
            case Route::Proxy:
                wildcard_ = percent_decode(path.substr(kHubPrefix.size()));
                if (!utf8::valid(wildcard_))
                    own = plain(400, "the path does not decode to UTF-8 text");
                else
                    reads_body = true;
                break;
        }
        if (own) return finish(std::move(*own), head_, has_body_ || !keep_);
        if (!reads_body) return run_route();

        if (parser_->content_length() && *parser_->content_length() > kBodyLimit)
            return finish(plain(413, "request body is larger than 2 MiB"), head_, true);
        has_body_ = false;  // read whole below: nothing of it is left on the wire
        if (parser_->is_done()) return run_route();
        // Its bytes are counted as they come, not as declared.
        server_->bodies.enter(shared_from_this(), body_slot_, Stage::Arriving);
        const auto& msg = parser_->get();
        auto expect = msg[bhttp::field::expect];
        if (msg.version() >= 11 &&
            iequals(trim_ows({expect.data(), expect.size()}), "100-continue")) {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(server_->options.write_timeout);
            return net::async_write(
                stream_, net::buffer(go_on.data(), go_on.size()),
                [self = shared_from_this()](beast::error_code wec, std::size_t) {
                    if (!wec) self->read_body();
                });
        }
        read_body();
    }

    // ---- The body ----

    void read_body() {
        phase_ = Phase::Body;
        parser_->body_limit(kBodyLimit);
        parser_->eager(true);
        stream_.expires_after(server_->options.body_timeout);
        take_body();
    }

    // Takes what has come of the body into it, once there is room for what
    // it will then hold (a body within its connection's own allowance needs
    // none); reads on until the body is whole. Room not to be had even by
    // taking slower peers' is answered busy.
    void take_body() {
        if (buf_.size() > 0) {
            auto& body = parser_->get().body();
            std::size_t will_hold = std::min(body.size() + buf_.size(), kBodyLimit);
            if (auto declared = parser_->content_length())
                will_hold = std::min<std::size_t>(will_hold, *declared);
            if (!server_->bodies.hold(
                    body_slot_,
                    admission::request_part(header_cost_, HeldBody::capacity_for(will_hold))))
                return refuse_body();
            beast::error_code ec;
            while (buf_.size() > 0 && !parser_->is_done()) {
                auto used = parser_->put(buf_.data(), ec);
                buf_.consume(used);
                if (ec == bhttp::error::need_more) ec = {};
                if (ec || used == 0) break;
            }
            if (ec == bhttp::error::body_limit)
                return finish(plain(413, "request body is larger than 2 MiB"), head_, true);
            if (ec) return finish(plain(400, "the request body could not be read"), head_, true);
        }
        if (!parser_->is_done()) return read_some();
        // Whole: held at what it takes, and no longer a slow peer's to lose
        // (unless its room was taken just before).
        auto held = admission::request_part(header_cost_,
                                            HeldBody::capacity_for(parser_->get().body().size()));
        if (!server_->bodies.hold(body_slot_, held)) return refuse_body();
        server_->bodies.stage(body_slot_, Stage::Running);
        run_route();
    }

    // The body's room is gone (or never was): what came of it goes at once,
    // and the peer is told busy.
    void refuse_body() {
        parser_.reset();
        server_->bodies.leave(body_slot_);
        finish(busy(), head_, true);
    }

    // ---- The route ----

    // A route that calls the hub waits on it for up to its time, so it runs
    // on a worker of its kind's share and its reply comes back to the
    // connection's strand. The plugin list is read from memory and the local
    // disk and is answered here at once.
    void run_route() {
        stream_.expires_never();  // the route waits on the hub, not on the peer
        // What the request holds can no longer be taken for another.
        if (body_slot_.id) server_->bodies.stage(body_slot_, Stage::Running);
        auto seq = ++request_;
        if (kind_ == Kind::Local) {
            auto [reply, failed] = guarded_call(Call{}, route_);
            return finish(std::move(reply), head_, failed || has_body_ || !keep_);
        }
        // A peer that sent its request and closed its side may still read
        // (a half-close), or may have gone (a flood): either way its route
        // runs stopped, answering only what needs no hub, and costs a worker
        // a moment.
        if (peer_closed()) closed_ = true;
        stop_ = std::stop_source();
        if (closed_) stop_.request_stop();
        Call call{std::chrono::steady_clock::now() + server_->options.route_timeout,
                  stop_.get_token()};
        // The proxy's hub reply holds its room from its first byte, not only
        // once it waits for its peer: how many are read at once is bounded
        // by the workers alone.
        no_room_ = false;
        if (route_ == Route::Proxy) {
            server_->replies.enter(shared_from_this(), reply_slot_, Stage::Running);
            call.reply_room = [self = weak_from_this()](std::size_t bytes) {
                auto c = self.lock();
                if (!c) return false;
                if (c->server_->replies.hold(c->reply_slot_, bytes)) return true;
                c->no_room_ = true;
                return false;
            };
        }
        pool_ = kind_ == Kind::LongPoll ? server_->poll_workers.get() : server_->workers.get();
        // The context keeps running until the reply is back (or the job is
        // withdrawn, which drops the guard with it).
        auto work = net::make_work_guard(stream_.get_executor());
        auto job = pool_->post([self = shared_from_this(), call, seq, route = route_,
                                work = std::move(work)]() mutable {
            auto [reply, failed] = self->guarded_call(call, route);
            // A hub reply may wait long for its peer; it holds no more than
            // its bytes (growing it while it was read may have left twice that).
            if (route == Route::Proxy &&
                reply.body.capacity() > reply.body.size() + reply.body.size() / 8)
                reply.body.shrink_to_fit();
            net::post(self->stream_.get_executor(),
                      [self, seq, failed = failed, reply = std::move(reply),
                       work = std::move(work)]() mutable {
                          self->on_reply(std::move(reply), failed, seq);
                      });
        });
        // Its share is full: answered without a worker.
        if (!job) {
            auto [reply, close] = unrun();
            return finish(std::move(reply), head_, close);
        }
        job_ = *job;
        phase_ = Phase::Running;
        server_->registry.working(this);
        timer_.expires_at(call.deadline);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->on_deadline();
        });
        watch_peer();
    }

    // The answer to a request no worker runs, and whether to close after
    // it: a status request is answered from what is known without the hub;
    // anything else is told busy, and the connection closes too, so a flood
    // of them holds nothing and leaves no idle connections for a panel's to
    // compete with.
    std::pair<Reply, bool> unrun() {
        server_->replies.leave(reply_slot_);
        if (admission::when_full(kind_) == admission::WhenFull::LocalStatus &&
            server_->router->status_local) {
            auto [reply, failed] = guarded([this] { return server_->router->status_local(); });
            return {std::move(reply), failed || has_body_ || !keep_};
        }
        return {busy(), true};
    }

    // While the route runs: reads on to see the peer leave, keeping what a
    // pipelining peer sends next up to the header limit.
    void watch_peer() {
        if (!reading_ && !closed_ && buf_.size() < kHeaderLimit) read_some();
    }

    void on_reply(Reply reply, bool failed, std::uint64_t seq) {
        // The peer left, or the late answer went (and another request may run).
        if (seq != request_ || phase_ != Phase::Running || !job_) return;
        if (reply.abandoned) return peer_left();
        deliver(std::move(reply), failed || has_body_ || !keep_, true);
    }

    // The route's reply goes out once the read watching the peer has ended,
    // so that no read is under way while the connection moves on.
    void deliver(Reply reply, bool close, bool from_route) {
        job_.reset();
        timer_.cancel();
        // The proxy's hub reply found no room while it was read.
        if (from_route && no_room_) {
            reply = busy();
            close = true;
        }
        no_room_ = false;
        if (!reading_) return finish(std::move(reply), head_, close);
        ready_.emplace(std::move(reply), close);
        beast::error_code ec;
        stream_.socket().cancel(ec);
    }

    // The route's time is up. One still waiting for a worker is withdrawn
    // and answered here as one its share had no room for. A route already
    // running gives its hub call only the time left, so it answers by itself;
    // but a status is answered now from what is known locally, whatever its
    // route still waits for (its late reply is dropped).
    void on_deadline() {
        if (phase_ != Phase::Running || !job_) return;
        if (!pool_->withdraw(*job_)) {
            if (kind_ != Kind::Status) return;
            stop_.request_stop();
        }
        auto [reply, close] = unrun();
        deliver(std::move(reply), close, false);
    }

    // Whether the peer has closed its side already (nothing more to read).
    bool peer_closed() {
        if (buf_.size() > 0) return false;
        char c;
        auto n = ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0;
    }

    void peer_left() {
        phase_ = Phase::Gone;
        stop_.request_stop();
        if (job_) pool_->withdraw(*job_);
        job_.reset();
        timer_.cancel();
        // Its route may run on a while: the socket stops counting now.
        stream_.close();
        server_->registry.remove(this);
    }

    // Every reply is held until its peer has taken it, within the bound on
    // such bytes: its head, its own body, and a shared body once for all the
    // replies that carry it; false when there is no room for it, even after
    // closing connections whose peers stopped taking theirs.
    bool hold_reply(Reply& reply, std::size_t head_bytes, bool with_body) {
        auto& room = server_->replies;
        room.enter(shared_from_this(), reply_slot_, Stage::Running);
        bool held =
            with_body && reply.shared_body
                ? hold_shared(*reply.shared_body, head_bytes)
                : room.hold(reply_slot_, admission::reply_part(
                                             head_bytes, with_body ? reply.body.capacity() : 0));
        if (held) {
            room.stage(reply_slot_, Stage::Sending);
            return true;
        }
        room.leave(reply_slot_);
        return false;
    }

    // A shared body (a status) is never refused for room. When there is none
    // for its text, even after stale readers gave theirs up, it carries the
    // newest text already held instead (the same status a few changes
    // older, costing nothing more than its own small part); when none is
    // held, its own text is held over the bound, the one text at a time
    // that may be (the one the program keeps ready anyway).
    bool hold_shared(SharedBody& body, std::size_t head_bytes) {
        auto& room = server_->replies;
        std::size_t own = head_bytes + (body.before ? body.before->size() : 0) +
                          (body.after ? body.after->size() : 0);
        if (room.hold_text(reply_slot_, own, body, false)) return true;
        // The newest text may go between the look and the hold: one more try.
        for (int i = 0; i < 2; ++i) {
            if (auto held = room.newest_text()) {
                body.text = std::move(held->first);
                body.generation = held->second;
            }
            if (room.hold_text(reply_slot_, own, body, true)) return true;
        }
        return false;
    }

    // The route's reply; a failure is answered 500, and as nothing of the
    // connection is trusted after it, the connection then closes.
    template <class F>
    static std::pair<Reply, bool> guarded(F&& route) {
        try {
            return {route(), false};
        } catch (const std::exception& e) {
            diag::line(std::string("bridge: request failed: ") + e.what());
        } catch (...) {
            diag::line("bridge: request failed");
        }
        return {plain(500, "the request could not be handled"), true};
    }
    // On a worker: reads only what the request left for its route, never
    // what the connection moves on to.
    std::pair<Reply, bool> guarded_call(const Call& call, Route route) {
        return guarded([&] { return call_route(call, route); });
    }

    Reply call_route(const Call& call, Route route) {
        const Router& router = *server_->router;
        switch (route) {
            case Route::Status:
                return router.status(call);
            case Route::Plugins:
                return router.plugins();
            case Route::SendVersion:
                return router.send_version(parser_->get().body(), call);
            case Route::SendStills:
                return router.send_stills(parser_->get().body(), call);
            case Route::Proxy: {
                ProxyRequest pr;
                pr.method = method_;
                pr.path = std::move(wildcard_);
                pr.query = std::move(query_);
                for (const auto& f : parser_->get())
                    pr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
                pr.body = std::move(parser_->get().body());
                return router.proxy(pr, call);
            }
            case Route::None:
                break;
        }
        return empty(404);
    }

    // ---- The reply ----

    // Writes `reply`, then reads the next request or closes. Unread body
    // bytes would otherwise be taken for the next request, so their presence
    // is a reason to close.
    void finish(Reply reply, bool head, bool close) {
        phase_ = Phase::Writing;
        close = close || reply.close;
        // The wait for the next request begins before the peer can see this
        // reply, so the order of waits is the order peers were answered in.
        server_->registry.answered(this);
        bool with_body = !head && carries_body(reply.status);
        out_ = serialize_head(reply, close);
        // Whatever made it, a reply takes room before its head is written.
        if (!reply.refusal) {
            const auto size = reply.body_size();
            if (!hold_reply(reply, out_.size(), with_body)) {
                reply = busy();
                close = true;
                with_body = !head;
                out_ = serialize_head(reply, close);
            } else if (reply.body_size() != size) {
                out_ = serialize_head(reply, close);  // it carries another text
            }
        }
        close_ = close;
        if (with_body && reply.shared_body)
            out_shared_ = std::move(reply.shared_body);
        else if (with_body)
            out_body_ = std::move(reply.body);
        sent_ = 0;
        write_more();
    }

    // The reply's bytes in order: its head, then its body.
    std::array<std::string_view, 4> pieces() const {
        auto view = [](const std::shared_ptr<const std::string>& s) {
            return s ? std::string_view(*s) : std::string_view();
        };
        if (out_shared_)
            return {out_, view(out_shared_->before), view(out_shared_->text),
                    view(out_shared_->after)};
        return {out_, out_body_, {}, {}};
    }
    std::size_t out_size() const {
        std::size_t n = 0;
        for (auto p : pieces()) n += p.size();
        return n;
    }

    // The reply goes out as the peer takes it; each step it takes tells the
    // reply room that this peer still reads, and gives it the whole write
    // deadline again: the deadline measures a stall, not the reply.
    void write_more() {
        // One leaving holds its descriptor beyond the bound: its busy reply
        // has only a moment.
        auto limit = server_->options.write_timeout;
        stream_.expires_after(leaving_ ? std::min<std::chrono::milliseconds>(limit, kLinger)
                                       : limit);
        // What the socket takes at once goes now, the connection counted as
        // idle before its peer can see any of it: a reply taken whole is
        // never counted as one being written (whose place a newcomer takes
        // before an idle one's), however late its handler runs.
        if (sent_ == 0) {
            server_->registry.waiting(this);
            if (send_now()) {
                if (close_) server_->registry.closing(this);
                return net::post(stream_.get_executor(),
                                 [self = shared_from_this()] { self->on_written({}, 0); });
            }
            server_->registry.writing(this);
        }
        stream_.async_write_some(unsent(),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                     self->on_written(ec, n);
                                 });
    }

    std::array<net::const_buffer, 4> unsent() const {
        std::array<net::const_buffer, 4> bytes;
        std::size_t skip = sent_, n = 0;
        for (auto p : pieces()) {
            if (skip >= p.size()) {
                skip -= p.size();
                continue;
            }
            bytes[n++] = net::buffer(p.data() + skip, p.size() - skip);
            skip = 0;
        }
        return bytes;
    }

    // Sends what the socket takes without waiting; true when that is all.
    bool send_now() {
        auto bytes = unsent();
        std::array<iovec, 4> iov{};
        for (std::size_t i = 0; i < bytes.size(); ++i)
            iov[i] = {const_cast<void*>(bytes[i].data()), bytes[i].size()};
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = iov.size();
        auto n = ::sendmsg(stream_.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return false;  // full, or failed: the asynchronous write finds out
        sent_ += static_cast<std::size_t>(n);
        return sent_ == out_size();
    }

    void on_written(beast::error_code ec, std::size_t n) {
        if (ec) return;  // gone, timed out or cut
        sent_ += n;
        if (sent_ < out_size()) {
            if (reply_slot_.id) server_->replies.progress(reply_slot_);
            return write_more();
        }
        written();
        if (close_) return close_after_reply();
        server_->registry.waiting(this);
        next_request();
    }

    // The reply is out: what the request and its reply held goes back, the
    // memory too (a cleared string would keep it for the connection's life).
    void written() {
        // The room first: shared bytes are counted for as long as they are
        // referred to.
        server_->replies.leave(reply_slot_);
        out_.clear();
        out_body_ = std::string();
        out_shared_.reset();
        parser_.reset();
        server_->bodies.leave(body_slot_);
    }

    // ---- The close ----

    // After a closing reply the sending side ends; what the peer still sends
    // (the rest of a refused body) is read and dropped for a moment, so that
    // its arrival on a closed socket does not reset the connection before the
    // peer has read the reply.
    void close_after_reply() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (!linger_) {
            // A read left from the route's run ends too, so the connection goes
            // now; what already reached the socket is dropped first, since
            // closing over unread bytes resets the connection, and a reset can
            // lose the reply before the peer reads it.
            discard_waiting();
            stream_.socket().cancel(ec);
            return;
        }
        phase_ = Phase::Closing;
        server_->registry.closing(this);
        buf_.consume(buf_.size());
        stream_.expires_after(kLinger);
        if (!reading_) read_some();
    }

    void drain(beast::error_code ec) {
        if (ec) return;  // the peer closed too, or the moment is over
        buf_.consume(buf_.size());
        read_some();
    }

    // Room this connection held was taken for another (or its place, when
    // the bound on connections is reached): a request under way is told busy.
    void on_taken(Taken what, admission::Ledger::Id id) {
        switch (what) {
            case Taken::Body:
                if (phase_ == Phase::Body && body_slot_.id == id) refuse_body();
                return;
            case Taken::Reply:
                // Its peer took nothing for a while: what is left is cut.
                if (phase_ == Phase::Writing && reply_slot_.id == id) break;
                return;
            case Taken::Place:
                // It counts until its socket is closed, in the leaving margin.
                leaving_ = true;
                // Its request came whole after it was taken: its route is
                // called off and it is told busy.
                if (phase_ == Phase::Running && job_) {
                    stop_.request_stop();
                    pool_->withdraw(*job_);
                    linger_ = false;
                    return deliver(busy(), true, false);
                }
                switch (admission::leave_for_newcomer(doing())) {
                    case admission::Leave::BusyLingering:
                        return refuse_body();
                    case admission::Leave::Busy:
                        linger_ = false;
                        return finish(busy(), false, true);
                    case admission::Leave::Close:
                        // What reached the socket goes first: closing over
                        // unread bytes resets the connection.
                        discard_waiting();
                        break;
                }
                break;
        }
        timer_.cancel();
        stream_.close();
        server_->registry.remove(this);
    }

    admission::Doing doing() {
        switch (phase_) {
            case Phase::Closing:
                return admission::Doing::Closing;
            case Phase::Body:
                return admission::Doing::Body;
            case Phase::Writing:
                return admission::Doing::Writing;
            case Phase::Reading:
                // Bytes of a request that reached the socket but not yet this
                // connection's buffer are a request under way too.
                if (buf_.size() > 0 || bytes_waiting()) return admission::Doing::Header;
                break;
            case Phase::Running:
            case Phase::Gone:
                break;
        }
        return admission::Doing::Waiting;
    }

    bool bytes_waiting() {
        beast::error_code ec;
        return stream_.socket().available(ec) > 0 && !ec;
    }

    // Reads and drops what the socket holds now, never waiting for more.
    void discard_waiting() {
        std::array<char, 16 * 1024> scratch;
        beast::error_code ec;
        for (int i = 0; i < 16 && bytes_waiting(); ++i) {
            stream_.socket().read_some(net::buffer(scratch), ec);
            if (ec) return;
        }
    }

    static constexpr std::chrono::seconds kLinger{2};

    std::shared_ptr<Listener::Impl> server_;  // first: outlives the stream
    beast::tcp_stream stream_;
    net::steady_timer timer_;  // the running route's deadline
    beast::flat_buffer buf_;
    std::size_t searched_ = 0;  // bytes of buf_ already searched for the header's end
    bool started_ = false;      // the current request's header deadline is set
    bool reading_ = false;      // a read of the socket is under way
    bool closed_ = false;       // the peer closed its side: nothing more comes
    Phase phase_ = Phase::Reading;
    std::optional<bhttp::request_parser<HeldBody>> parser_;
    std::string method_;
    bool head_ = false;
    bool keep_ = false;
    bool has_body_ = false;
    Route route_ = Route::None;
    Kind kind_ = Kind::Local;
    std::string wildcard_;
    std::optional<std::string> query_;
    std::size_t header_cost_ = 0;       // what the request's header costs taken apart
    std::uint64_t request_ = 0;         // counts the routes run, so a late reply is known
    Workers* pool_ = nullptr;           // the share the running route was posted to
    std::stop_source stop_;             // the running route's
    std::optional<std::uint64_t> job_;  // the running route's ticket, until it answers
    // Its reply and whether to close after it, held until the watching read ends.
    std::optional<std::pair<Reply, bool>> ready_;
    // The proxy's hub reply found no room while it was read (set on the
    // worker, read once the reply is posted back).
    bool no_room_ = false;
    std::string out_;                                // the head of the reply being written
    std::string out_body_;                           // and its body
    std::optional<SharedBody> out_shared_;           // or its body shared with other replies
    std::size_t sent_ = 0;                           // bytes of both taken by the socket
    bool close_ = false;                             // the connection closes after this reply
    bool linger_ = true;    // and reads what its peer still sends for a moment
    bool leaving_ = false;  // its place was taken, or it was refused one
};

bool Room::hold(Slot& slot, std::size_t bytes, admission::Ledger::Key shared,
                std::size_t shared_bytes, bool take, std::uint64_t generation, bool beyond) {
    std::vector<std::pair<std::shared_ptr<Connection>, admission::Ledger::Id>> victims;
    {
        std::lock_guard lock(m_);
        auto verdict = ledger_.hold(slot.id, bytes, std::chrono::steady_clock::now(), shared,
                                    shared_bytes, take, generation, beyond);
        if (!verdict.ok) return false;
        for (auto id : verdict.taken) {
            auto it = holders_.find(id);
            if (it == holders_.end()) continue;
            if (auto v = it->second.lock()) victims.emplace_back(std::move(v), id);
            holders_.erase(it);
        }
    }
    for (auto& [v, id] : victims)
        v->taken(bodies_ ? Connection::Taken::Body : Connection::Taken::Reply, id);
    return true;
}

void Registry::move(Connection* c, Where to, std::list<Entry>::iterator before) {
    auto& into = list_of(to);
    into.splice(before, list_of(c->slot.where), c->slot.it);
    c->slot.where = to;
}

std::optional<std::shared_ptr<Connection>> Registry::pick_victim() {
    // Those that never finished a request and those writing a reply both
    // wait on their peer: the one waiting longest goes, so a connection just
    // opened is not closed before its request could arrive while slow
    // readers stay.
    std::list<Entry>* list = !closing_.empty() ? &closing_ : nullptr;
    if (!list && !fresh_.empty() && !writing_.empty())
        list = fresh_.front().c->slot.since < writing_.front().c->slot.since ? &fresh_ : &writing_;
    if (!list) list = !fresh_.empty() ? &fresh_ : !writing_.empty() ? &writing_ : &idle_;
    if (list->empty()) return std::nullopt;
    auto* c = list->front().c;
    auto w = list->front().w;
    // Its socket is still open: it counts until it is closed.
    move(c, Where::Leaving, leaving_.end());
    return w.lock();
}

bool Registry::admit(const std::shared_ptr<Connection>& c) {
    std::vector<std::shared_ptr<Connection>> victims;
    bool room;
    {
        std::lock_guard lock(m_);
        // One that was ending already made room as well.
        while (held() >= bound_) {
            auto v = pick_victim();
            if (!v) break;
            if (*v) victims.push_back(std::move(*v));
        }
        room = held() < bound_;
        auto& into = room ? fresh_ : leaving_;
        c->slot.it = into.insert(into.end(), Entry{c.get(), c});
        c->slot.where = room ? Where::Fresh : Where::Leaving;
        c->slot.since = ++waits_;
        peak_ = std::max(peak_, open());
    }
    for (auto& v : victims) v->taken(Connection::Taken::Place);
    return room;
}

void Registry::working(Connection* c) {
    std::lock_guard lock(m_);
    if (c->slot.where >= Where::Working) return;
    move(c, Where::Working, working_.end());
}

void Registry::answered(Connection* c) {
    std::lock_guard lock(m_);
    if (c->slot.where < Where::Leaving) c->slot.since = ++waits_;
}

void Registry::move_in_order(Connection* c, Where to) {
    if (c->slot.where >= Where::Leaving) return;
    // In the order the replies began, not the order they were taken.
    auto& list = list_of(to);
    auto at = list.end();
    while (at != list.begin() && std::prev(at)->c != c &&
           std::prev(at)->c->slot.since > c->slot.since)
        --at;
    move(c, to, at);
}

void Registry::writing(Connection* c) {
    std::lock_guard lock(m_);
    move_in_order(c, Where::Writing);
}

void Registry::waiting(Connection* c) {
    std::lock_guard lock(m_);
    move_in_order(c, Where::Idle);
}

void Registry::closing(Connection* c) {
    std::lock_guard lock(m_);
    if (c->slot.where >= Where::Leaving) return;
    move(c, Where::Closing, closing_.end());
}

void Registry::remove(Connection* c) {
    std::function<void()> resume;
    bool trim = false;
    {
        std::lock_guard lock(m_);
        if (c->slot.where == Where::Closed) return;
        list_of(c->slot.where).erase(c->slot.it);
        c->slot.where = Where::Closed;
        if (paused_ && open() < sockets_) {
            paused_ = false;
            resume = resume_;
        }
        if (peak_ >= kBurst && open() <= peak_ / 4) {
            peak_ = open();
            trim = true;
        }
    }
    if (resume) resume();
    if (trim) give_back_memory();
}

bool Registry::may_accept() {
    std::lock_guard lock(m_);
    if (open() < sockets_) return true;
    paused_ = true;
    return false;
}

bool Registry::evict_one() {
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard lock(m_);
        while (auto v = pick_victim()) {
            victim = std::move(*v);
            if (victim) break;
        }
    }
    if (victim) victim->taken(Connection::Taken::Place);
    return victim != nullptr;
}

void Registry::close_all() {
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(m_);
        for (auto* list : {&closing_, &fresh_, &idle_, &writing_, &working_, &leaving_})
            for (auto& e : *list)
                if (auto v = e.w.lock()) all.push_back(std::move(v));
    }
    for (auto& c : all) c->shut();
}

// Runs the context until it runs out of work. A handler that throws ends
// only its own connection (whose last reference it held); the thread goes on.
void run_io(net::io_context& ioc) {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            diag::line(std::string("bridge: connection failed: ") + e.what());
        } catch (...) {
            diag::line("bridge: connection failed");
        }
    }
}

}  // namespace

void Listener::Impl::accept() {
    // The bound and the leaving margin are open: newcomers wait in the
    // kernel's backlog until a socket closes.
    if (!registry.may_accept()) return;
    next_ioc = (next_ioc + 1) % iocs.size();
    // Each connection lives on a strand of its own context, and begins there.
    acceptor.async_accept(net::make_strand(*iocs[next_ioc]),
                          [this](const boost::system::error_code& ec, tcp::socket sock) {
                              on_accept(ec, std::move(sock));
                          });
}

void Listener::Impl::on_accept(const boost::system::error_code& ec, tcp::socket sock) {
    if (closed) return;
    if (ec) {
        if (!transient_accept_error(ec)) {
            failure = ec.message();
            shut_down();
            return;
        }
        // Out of descriptors: the longest waiting connection makes room.
        if (ec.value() == EMFILE || ec.value() == ENFILE) registry.evict_one();
        retry.emplace(acceptor.get_executor(), std::chrono::milliseconds(50));
        retry->async_wait([this](const boost::system::error_code& wec) {
            if (!wec && !closed) accept();
        });
        return;
    }
    try {
        boost::system::error_code oec;
        sock.set_option(tcp::no_delay(true), oec);
        // Programs started later (installers, scripts) must not inherit it.
        ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
        auto c = std::make_shared<Connection>(shared_from_this(), std::move(sock));
        if (registry.admit(c))
            net::post(c->executor(), [c] { c->start(); });
        else
            c->refuse();
    } catch (const std::exception&) {
        // No memory for this one: it is dropped, the next may fare better.
    }
    accept();
}

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::bind(std::string_view address, std::uint16_t port,
                                                 Options options) {
    auto impl = std::make_shared<Impl>(options);
    boost::system::error_code ec;
    auto addr = net::ip::make_address(std::string(address), ec);
    if (ec) return fail("could not resolve to any address");
    tcp::endpoint ep(addr, port);
    auto& acc = impl->acceptor;
    if (acc.open(ep.protocol(), ec); ec) return fail(ec.message());
    // Never SO_REUSEPORT: a second program must not share the port.
    if (acc.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec.message());
    // Programs started later (installers, scripts) must not inherit the port.
    ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
    if (acc.bind(ep, ec); ec) return fail(ec.message());
    if (acc.listen(net::socket_base::max_listen_connections, ec); ec) return fail(ec.message());
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

std::uint16_t Listener::port() const {
    boost::system::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

Result<void> Listener::serve(std::shared_ptr<const Router> router) {
    auto& impl = *impl_;
    impl.router = std::move(router);
    net::post(impl.acceptor.get_executor(), [&impl] {
        if (!impl.closed) impl.accept();
    });
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl.iocs.size(); ++i) {
        try {
            threads.emplace_back([&impl, i] { run_io(*impl.iocs[i]); });
        } catch (const std::system_error&) {
            // Fewer threads serve as well, only slower; no connection has been
            // accepted yet, so the contexts without one can simply go.
            while (impl.iocs.size() > i) {
                impl.keep_running.pop_back();
                impl.iocs.pop_back();
            }
            break;
        }
    }
    run_io(*impl.iocs.front());
    for (auto& t : threads) t.join();
    impl.workers->stop();
    impl.poll_workers->stop();
    if (impl.failure) return fail(*impl.failure);
    return {};
}

void Listener::close() {
    impl_->closed = true;
    net::post(impl_->acceptor.get_executor(), [impl = impl_] { impl->shut_down(); });
}

std::size_t Listener::connections() const {
    return impl_->registry.size();
}

std::size_t Listener::body_bytes() const {
    return impl_->bodies.held();
}

std::size_t Listener::reply_bytes() const {
    return impl_->replies.held();
}

unsigned Listener::route_threads() const {
    return impl_->workers->threads() + impl_->poll_workers->threads();
}

void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return;
#ifdef OPEN_MAX
    // Where the hard limit is unlimited, the kernel still caps the soft one.
    if (lim.rlim_cur < OPEN_MAX) {
        want.rlim_cur = OPEN_MAX;
        ::setrlimit(RLIMIT_NOFILE, &want);
    }
#endif
}

}  // namespace bridge
