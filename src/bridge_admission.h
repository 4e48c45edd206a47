// Who may take what of the bridge's shared room, apart from the socket code
// that applies it: which share of the route workers each kind of request
// takes, how much of a body a connection holds as its own, and whose held
// bytes may be taken back (the holder told busy) to make room for another.
// Nothing here touches a socket or a clock of its own, so each rule is tested
// as a table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bridge::admission {

enum class Route { None, Status, Plugins, Proxy, SendVersion, SendStills };

// What a request is, for the room it may take.
enum class Kind {
    // Answered on the I/O thread from memory: the plugin list.
    Local,
    // A worker's when one is free; else answered at once from what the
    // program knows without the hub, never refused.
    Status,
    // send-version, send-stills and proxied calls: the panels' share of the
    // workers; refused busy when it is full.
    Hub,
    // A proxied call that asks the hub to hold it (a "wait" parameter, the
    // hub's long poll): it waits its whole route time, so it has a smaller
    // share of its own and never takes the panels' one.
    LongPoll,
};
// The query is forwarded as it came, so it is judged as the hub will read
// it, whatever its spelling ("%77ait=25" is "wait=25" to the hub).
Kind kind_of(Route route, std::optional<std::string_view> query);

// Whether a query names the parameter `name` (lower case; with or without a
// value), its names read as a web server reads them: percent-decoded, "+"
// as a space, case folded, "name[]" as name, parted by "&" or ";".
bool has_parameter(std::string_view query, std::string_view name);

// The route workers, as two pools: jobs waiting or running at once, and
// threads to run them.
struct WorkShares {
    std::size_t hub_jobs = 0;
    unsigned hub_threads = 0;
    std::size_t poll_jobs = 0;
    unsigned poll_threads = 0;
};
// Together at most `max_hub_work` jobs and half the bound on connections
// (so room can always be made for a newcomer); long polls one eighth of it,
// each with a thread of its own, since queued behind one another they would
// only wait out their time.
WorkShares work_shares(std::size_t max_hub_work, unsigned max_workers,
                       std::size_t connection_bound);

// Sockets open beyond the bound on connections: those of connections that
// gave their place to a newcomer and are still closing (telling their peer
// busy), and of newcomers refused. Every socket counts from its accept to its
// close, and no more are accepted while the bound and this margin are open
// (newcomers wait in the kernel's backlog until one closes), so the bridge
// never holds more descriptors than that and the program's own files always
// find one.
inline constexpr std::size_t leaving_margin(std::size_t connection_bound) {
    return connection_bound / 4 > 4 ? connection_bound / 4 : 4;
}

// What a connection is doing when a newcomer takes its place.
enum class Doing {
    Closing,  // its last reply is out; what its peer still sends is dropped
    Waiting,  // nothing of a request has come (a new or kept-alive connection)
    Header,   // part of a request's header has come
    Body,     // a request's body is arriving
    Writing,  // its reply is being written
};
// How it leaves.
enum class Leave {
    Close,          // at once: it has had its answer, or its reply is under way
    Busy,           // told busy, then closed once what has come is dropped
    BusyLingering,  // told busy, and what its peer still sends is read and
                    // dropped for a moment before it closes, still counted
};
// A connection whose request may be on its way is told busy, so that its
// peer can tell "try again" from a crash. A peer sends a request's header in
// one piece, but a body may come in several: one closed while more of it
// comes resets the connection and loses the busy reply, so a body arriving
// is told busy and lingers. A reply under way is cut at once: its peer reads
// it slowest of all held.
Leave leave_for_newcomer(Doing doing);

// What a request whose share is full (or whose time ran out while it waited
// for a worker) is answered.
enum class WhenFull { Busy, LocalStatus };
WhenFull when_full(Kind kind);

// A body up to this many bytes (its held capacity) is its connection's own,
// as the same connection's header may hold as much: it never counts against
// the shared room, so whatever others hold, arriving or running, a panel's
// JSON body is read. Beyond it, the whole body counts.
inline constexpr std::size_t kBodyAllowance = 64 * 1024;
inline constexpr std::size_t shared_part(std::size_t body_capacity) {
    return body_capacity > kBodyAllowance ? body_capacity : 0;
}

// What a request's header costs once it is taken apart: its bytes, and for
// each field (each line, counted before anything is parsed) a node in the
// parser's list and an entry in the guard's, about this much together.
inline constexpr std::size_t kFieldCost = 160;
inline constexpr std::size_t header_cost(std::size_t bytes, std::size_t lines) {
    return bytes + lines * kFieldCost;
}
// A header costing up to this much is its connection's own, as its body of up
// to kBodyAllowance is; beyond it, the whole header counts. What a request
// holds against the shared room is the sum of both parts that count: one
// account for its header, its fields and its body.
inline constexpr std::size_t kHeaderAllowance = 64 * 1024;
inline constexpr std::size_t request_part(std::size_t header, std::size_t body_capacity) {
    return (header > kHeaderAllowance ? header : 0) + shared_part(body_capacity);
}

// What a reply holds until its peer has taken it: its head and its own body;
// a body the same for every peer (a status) is held once, however many
// replies carry it, and counted once, while any of them is being written.
inline constexpr std::size_t reply_part(std::size_t head, std::size_t own_body) {
    return head + own_body;
}

// Where a holder of shared room stands.
enum class Stage {
    Arriving,  // a body still coming from its peer
    Running,   // its route runs (a whole body, a hub reply being read)
    Sending,   // a reply being written to its peer
};

// Bytes held by many holders within one bound. Holders of more than `small`
// bytes together hold at most bound - floor, so small ones always fit. One
// that needs more room than is left takes it from others, by rule:
// - Bodies: from bodies still arriving that began before it, oldest first (a
//   panel sends its body in milliseconds, so the one arriving longest is the
//   slowest); never from a body whose route runs.
// - Replies: from replies whose peer has taken nothing for `stall`, the one
//   stalled longest first; never from one that is still being read from the
//   hub. A reply whose peer keeps reading is not cut for another (the
//   newcomer is refused instead), except one carrying shared bytes that a
//   newer generation of them has replaced (a status of a queue that has
//   changed since): that text is stale, and a reply being written longer
//   than `grace` gives way to a newer one's room, its oldest generation
//   first and all of its readers together (only then are its bytes free).
//   A panel takes a status in milliseconds; only readers that keep old
//   texts for seconds lose theirs.
// Not locked: its owner locks.
class Ledger {
  public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;
    enum class Rule { Bodies, Replies };
    Ledger(Rule rule, std::size_t bound, std::size_t floor, std::size_t small,
           std::chrono::milliseconds stall = std::chrono::seconds(5),
           std::chrono::milliseconds grace = std::chrono::seconds(2));

    // Takes `id` in as the newest holder, holding nothing yet.
    void enter(Id id, Stage stage, Clock::time_point now);
    struct Verdict {
        bool ok = false;
        std::vector<Id> taken;  // holders that gave their room up (they are gone)
    };
    // Bytes that many holders may share (one reply body written to many
    // peers): counted once, while at least one holder refers to them.
    using Key = std::uint64_t;
    // Sets what `id` holds to `bytes` of its own and, when `shared` is not 0,
    // a reference to the shared bytes `shared` (of `shared_bytes`, counted
    // only when no other holder refers to them yet; `generation` larger for
    // newer ones), taking room from others by the rule (unless `take` is
    // false: what is held elsewhere goes only once its holder has been told,
    // so a burst of newcomers that each took room would hold far more than
    // the bound meanwhile); refused (nothing changed) when no room can be
    // made or `id` is not held.
    // `beyond`: when no room can be made it is held over the bound all the
    // same, provided its shared bytes are already held by others (it adds its
    // own part only) or no shared bytes are held by others at all; so at most
    // one shared text at a time is ever held beyond the bound.
    Verdict hold(Id id, std::size_t bytes, Clock::time_point now, Key shared = 0,
                 std::size_t shared_bytes = 0, bool take = true, std::uint64_t generation = 0,
                 bool beyond = false);
    // The newest shared bytes held now (largest generation), if any.
    std::optional<Key> newest_shared() const;
    void stage(Id id, Stage stage, Clock::time_point now);
    // Its peer took bytes of its reply.
    void progress(Id id, Clock::time_point now);
    void leave(Id id);
    bool holds(Id id) const { return index_.count(id) != 0; }
    std::size_t held() const { return held_; }

  private:
    struct Entry {
        Id id;
        std::size_t bytes = 0;
        Stage stage;
        Clock::time_point since;  // entered, or last took bytes
        Key shared = 0;           // the shared bytes it refers to, if any
        Clock::time_point began;  // its stage began
    };
    struct Shared {
        std::size_t bytes = 0;
        std::size_t refs = 0;
        std::uint64_t generation = 0;
    };
    std::size_t large_part(std::size_t bytes) const { return bytes > small_ ? bytes : 0; }
    bool fits(std::size_t total, std::size_t large) const {
        return total <= bound_ && large <= large_bound_;
    }
    // Holders that may give room to `asker`, in the order they give it.
    std::vector<std::list<Entry>::iterator> takeable(std::list<Entry>::iterator asker,
                                                     Clock::time_point now, Key shared,
                                                     std::uint64_t generation);
    void drop(std::list<Entry>::iterator it);
    void refer(Key key, std::size_t bytes, std::uint64_t generation);
    void unrefer(Key key);

    Rule rule_;
    std::size_t bound_, large_bound_, small_;
    std::chrono::milliseconds stall_, grace_;
    std::list<Entry> entries_;  // in the order they entered
    std::unordered_map<Id, std::list<Entry>::iterator> index_;
    std::unordered_map<Key, Shared> shared_;
    std::size_t held_ = 0, large_ = 0;
};

}  // namespace bridge::admission
