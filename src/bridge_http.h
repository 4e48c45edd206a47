// The bridge's HTTP layer: a loopback listener on Boost.Beast, and the guard
// that sees the method and the raw header bytes before anything else is
// parsed or read. Connections are read and written asynchronously on a small
// pool of I/O threads, every read and write under a deadline, so a peer that
// sends half a request or nothing at all costs a descriptor for a while and
// no thread; the routes, which wait on the hub, run on worker threads. The
// routes behind it live in bridge.h; this layer knows only their paths and
// methods.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace bridge {

inline constexpr std::uint16_t kPort = 47630;
inline constexpr std::string_view kAddress = "127.0.0.1";
// Request bodies are read whole into memory; nothing larger is accepted.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
// The whole header block of one request (request line and fields).
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
// Its field lines: each is kept parsed as a node of its own until the reply,
// so a header of many empty fields would cost far more than its bytes. A
// browser sends 10 to 30, a panel fewer.
inline constexpr std::size_t kHeaderFieldLimit = 100;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first occurrence of a header, name compared ASCII case-insensitively.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name);

// A body the same for many replies (a status between two changes of the
// queue), written from shared texts and never copied per reply: `text`,
// large, between `before` and `after`, small. Bodies that differ only around
// it (a status signed in or not) share `text`, which the reply room counts
// once however many replies carry it.
struct SharedBody {
    std::shared_ptr<const std::string> before, text, after;
    // Larger for a newer text (a status: the queue's count of changes as of
    // its rows): a reply still carrying an older one may give its room up
    // for a newer one.
    std::uint64_t generation = 0;

    std::size_t size() const {
        return (before ? before->size() : 0) + (text ? text->size() : 0) +
               (after ? after->size() : 0);
    }
};

struct Reply {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // A body the same for many peers, written from its shared texts instead
    // of `body`.
    std::optional<SharedBody> shared_body;
    // A wait on the hub was cut short by the route's stop, so nothing the
    // reply could say is true: the HTTP layer sends nothing and closes.
    bool abandoned = false;
    // The connection closes after it (with "Connection: close"), whatever
    // the request asked: a refusal holds nothing while its peer comes back.
    bool close = false;

    // The bridge's own busy reply: a refusal is never refused for room.
    bool refusal = false;

    std::size_t body_size() const { return shared_body ? shared_body->size() : body.size(); }
};

// A request that the guard let through, with its body read (when the route
// reads one).
struct Request {
    std::string method;  // as sent, case kept
    std::string target;  // as sent
    Headers headers;     // names and values as sent, in order
    std::string body;
};

// The proxy's view of a request: the wildcard part already percent-decoded.
struct ProxyRequest {
    std::string method;
    std::string path;
    std::optional<std::string> query;  // text after the first "?", as received
    Headers headers;
    std::string body;
};

// What a route that waits (on the hub or the disk) may spend: its request's
// whole life ends at `deadline`, time spent waiting for a worker included,
// and `stop` is requested when its peer closes its side. Such a peer may
// only have half-closed and still read, so a route answers what it knows
// without the hub, and stops waiting on the hub (its reply then abandoned).
struct Call {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::stop_token stop;
    // For a route whose hub reply waits for its peer (the proxy): asked
    // before that reply grows in memory while it is read; a refusal fails
    // the hub call, and the route is answered busy().
    std::function<bool(std::size_t)> reply_room;
    // The time left, at most `cap` and never negative.
    std::chrono::milliseconds left(std::chrono::milliseconds cap) const;
};

// The handlers behind the five routes; the HTTP layer matches paths and
// methods, answers HEAD through the GET handlers, and answers 404 and 405.
// Every route but the plugin list runs on a worker with its Call.
struct Router {
    std::function<Reply(const Call&)> status;
    // The status from what the program knows without the hub, answered at
    // once when no worker can take a status request in its time.
    std::function<Reply()> status_local;
    std::function<Reply()> plugins;
    std::function<Reply(const ProxyRequest&, const Call&)> proxy;
    std::function<Reply(std::string_view body, const Call&)> send_version;
    std::function<Reply(std::string_view body, const Call&)> send_stills;
};

// The JSON error reply every bridge failure uses: {"error":{"code","message"}}.
Reply err(unsigned status, std::string_view code, std::string_view message);

// 503 "busy": more is waiting than the bridge holds (routes waiting for the
// hub, request bodies); answered at once instead of waiting, and the
// connection closes after it, whoever answers it.
Reply busy();

// 431 with a plain-text reason, the HTTP layer's own failure: a request
// header over kHeaderLimit bytes or kHeaderFieldLimit field lines; the
// connection closes after it.
Reply header_too_large();

// Whether the first Host header names the loopback host (port ignored).
bool loopback_host(const Headers& headers);

// The guard: a refusal reply, or nothing when the request may go on. It
// looks only at the method, the request target and the header fields as
// they came. A target in absolute form ("http://host/path") must name the
// loopback host as well as the Host header: the one is what HTTP says counts,
// the other is what a browser's page cannot forge.
std::optional<Reply> guard(std::string_view method, const Headers& headers,
                           std::string_view target = "/");

// The raw request line's method and target, and the header fields of one
// header block (which ends with its blank line). A folded continuation line
// is kept glued to its field with its line break, so such a value never
// passes a visible-ASCII check.
struct RawHead {
    std::string method;
    std::string target;
    Headers headers;
};
RawHead scan_head(std::string_view block);

// Percent-decodes `s`; invalid escapes stay as they are.
std::string percent_decode(std::string_view s);

// The path and query of a request target: origin form ("/v1/status?x")
// as it is, absolute form ("http://127.0.0.1:47630/v1/status?x") without its
// scheme and authority. Any other form has no path.
struct Target {
    std::optional<std::string_view> authority;  // absolute form only
    std::optional<std::string_view> path;
    std::optional<std::string_view> query;  // text after the first "?"
};
Target split_target(std::string_view target);

// How long the bridge waits on a peer, and how much it holds at once.
struct Options {
    // A request's header must arrive whole within this time of its first
    // byte (of the connection's opening, for its first request).
    std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
    // A request body must arrive whole within this time of its header.
    std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
    // A reply's peer must take some of it within this time of the last bytes
    // it took (of the reply's start, for the first): a stall is cut, a
    // reply read however slowly is not.
    std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
    // A kept-alive connection is closed when no next request begins within
    // this time of the last reply.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
    // Connections held at once; 0: a quarter of the descriptor limit, at
    // least 16 and at most 1024. A connection counts from its accept until
    // its socket is closed. When the bound is reached, a newcomer takes the
    // place of one answered for the last time, else of the one waiting
    // longest among those that never finished a request, else of the one
    // writing its reply longest (cut at once), else of the longest idle one
    // between requests; one whose request is under way is told busy() first.
    // Those leaving, and newcomers refused, have a margin beyond the bound
    // (admission::leaving_margin); while the bound and the margin are open
    // no socket is accepted, so the bridge never holds more descriptors.
    std::size_t max_connections = 0;
    // Threads reading and writing connections; 0: half the processors, two
    // to four.
    unsigned io_threads = 0;
    // Threads running the panels' routes (which may wait on the hub), started
    // as needed; long polls run on threads of their own, one each.
    unsigned max_workers = 32;
    // A route that waits on the hub is answered within this time of its
    // request, time waiting for a worker included: the hub client's own
    // timeout. One still waiting for a worker then gets its late answer
    // (the status from what is known without the hub, else busy()).
    std::chrono::milliseconds route_timeout{std::chrono::seconds(15)};
    // Such routes waiting or running at once, from every connection (each
    // connection has at most one), and at most half the bound on
    // connections, so room can always be made for a newcomer. Proxied calls
    // that ask the hub to hold them (a "wait" parameter: its long poll) have
    // one eighth of it to themselves and never take the rest; a request
    // whose share is full is answered busy() at once, except a status
    // request, which is answered from what is known without the hub.
    std::size_t max_hub_work = 128;
    // Bytes of request bodies held at once, counted as they arrive (what a
    // peer declares costs nothing until it is sent). A body of up to 64 KiB
    // is its connection's own and never counts, so a panel's JSON is read
    // whatever others hold; a larger body counts whole. One that needs room
    // when there is none takes it from the bodies still arriving that began
    // before it, oldest first, whose peers are told busy(); one that finds
    // none is answered busy(). A header that costs more than its
    // connection's own 64 KiB once taken apart (its fields counted before
    // they are parsed) counts here too, as part of its request.
    std::size_t body_budget = 4 * kBodyLimit;
    // Bytes of replies held at once, whatever made them (a route, the status
    // from what is known locally, the HTTP layer): a proxied one from its
    // first byte read from the hub, every one until its peer has taken it; a
    // body the same for every peer counts once. One that needs
    // room when there is none takes it from replies whose peers have taken
    // nothing for `reply_stall`, by closing those connections; one that finds
    // none is answered busy() before anything of it is written. A reply whose
    // peer keeps reading is never cut, unless it carries a shared text that a
    // newer one has replaced (a status of a queue changed since) and has been
    // written for `stale_grace`: then it gives way to the newer text. A
    // shared body is never refused: with no room for its text it carries the
    // newest one held, or, when none is, its own over the bound (one text
    // at a time). Replies over 64 KiB together hold at most 7/8 of it, so
    // small ones always fit.
    std::size_t reply_budget = 32 * 1024 * 1024;
    std::chrono::milliseconds reply_stall{std::chrono::seconds(5)};
    std::chrono::milliseconds stale_grace{std::chrono::seconds(2)};
};

// Gives the heap's free memory back to the system, on a thread of its own
// (with a large heap it takes a while); calls while one runs share the next.
// glibc otherwise keeps what a burst of peers left free in its arenas.
void give_back_memory();

// Raises the soft limit on open descriptors to the hard one, so the bound on
// connections (and everything else the program opens) has room.
void raise_descriptor_limit();

class Listener {
  public:
    // Binds `address`:`port` (port 0: a free one) with SO_REUSEADDR, so a
    // restart can bind at once while a second program still cannot.
    static Result<std::unique_ptr<Listener>> bind(std::string_view address, std::uint16_t port,
                                                  Options options = {});
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const;
    // Serves connections until close() or a failure (the error's text) and
    // returns once every connection has ended.
    Result<void> serve(std::shared_ptr<const Router> router);
    // Stops accepting and closes every connection; a route already running
    // finishes and its reply is dropped.
    void close();
    // Sockets open now: connections held, and those leaving or refused.
    std::size_t connections() const;
    // Bytes held now for requests (bodies and headers beyond a connection's
    // own), and for replies not yet taken.
    std::size_t body_bytes() const;
    std::size_t reply_bytes() const;
    // Threads running routes now, idle or busy.
    unsigned route_threads() const;

    struct Impl;

  private:
    explicit Listener(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace bridge
