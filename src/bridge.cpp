#include "bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diag.h"
#include "jsonio.h"
#include "l10n.h"
#include "plugins/plugins.h"
#include "runner.h"
#include "uploads.h"
#include "utf8.h"

namespace bridge {

using json = jsonio::json;

namespace {

constexpr std::size_t kMaxStills = 200;

Reply ok(const json& value) {
    Reply r;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = jsonio::dump(value);
    return r;
}

// A hub status that can stand in a reply: 1xx would break the framing.
unsigned pass_status(unsigned status) {
    return (status >= 200 && status <= 999) ? status : 502;
}

Reply bad_request(std::string_view fields) {
    return err(422, "bad_request",
               l10n::t("bridge.bad_request", {{"fields", std::string(fields)}}));
}

Reply bad_path(const std::string& path) {
    return err(422, "bad_path", l10n::t("bridge.bad_path", {{"path", path}}));
}

Reply bad_hub_response() {
    return err(502, "bad_hub_response", l10n::t("bridge.bad_hub_response"));
}

// The upload queue's file cannot be written: an upload taken now would be
// lost with the next crash, so none is, and the panel can say why.
Reply queue_unsaved(const std::string& reason) {
    return err(507, "queue_unsaved", l10n::t("bridge.queue_unsaved", {{"reason", reason}}));
}

// How long the queue's write may take past the route's time, when the hub
// took all of it: a write on a healthy disk takes far less, and one on a
// data folder that stopped answering is given up on then.
constexpr std::chrono::milliseconds kQueueWriteGrace{std::chrono::seconds(2)};

runner::Runner::Deadline write_deadline(const Call& call) {
    return std::max(call.deadline, std::chrono::steady_clock::now() + kQueueWriteGrace);
}

// The body as one JSON value, refusing a record key given twice at the top
// level (other repeated keys are ignored, as unknown keys are).
std::optional<json> read_record(std::string_view body,
                                const std::array<std::string_view, 3>& keys) {
    jsonio::ParseOptions opts;
    opts.refuse_repeated = [&keys](const jsonio::KeyPath& where, std::string_view key) {
        return std::find(keys.begin(), keys.end(), key) != keys.end() && where.is("");
    };
    auto parsed = jsonio::parse(body, opts);
    if (!parsed) return std::nullopt;
    json& value = *parsed;
    if (value.is_object()) {
        for (auto k : keys)
            if (!value.contains(std::string(k))) return std::nullopt;
        return json::array({value[std::string(keys[0])], value[std::string(keys[1])],
                            value[std::string(keys[2])]});
    }
    // An array of exactly the record's three values, in field order.
    if (value.is_array() && value.size() == 3) return value;
    return std::nullopt;
}

struct FileFacts {
    std::string path;  // exactly as sent
    std::string name;  // final component (stills)
    std::uint64_t size = 0;
};

// A regular file (symbolic links followed) that can be opened for reading,
// with its size; none otherwise.
std::optional<std::uint64_t> readable_file(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    return static_cast<std::uint64_t>(st.st_size);
}

// A file look-up may hang for as long as its mount does (a network share
// that stopped answering), and nothing interrupts it. Each look-up gets a
// thread of its own, from a pool that grows as look-ups arrive, so one that
// hangs costs its thread and not the service: look-ups on healthy disks go
// on while dozens hang. One not done within this time (and never past the
// route's time) counts as failed, and its thread is left to it.
constexpr std::chrono::milliseconds kLookupLimit{std::chrono::seconds(5)};
// Threads at once, hung ones included; beyond, look-ups wait for one.
constexpr unsigned kMaxLookupThreads = 128;
// An idle thread ends after this long.
constexpr std::chrono::seconds kLookupIdle{30};
constexpr std::size_t kMaxWaiting = 256;

// A look-up's outcome: the file's size, or none; `unrun` when it was never
// made because every look-up thread was taken, which says nothing of the file.
struct Looked {
    std::optional<std::uint64_t> size;
    bool unrun = false;
};

class Lookups {
  public:
    static Lookups& instance() {
        // Never destroyed: a look-up thread may still hang when the program ends.
        static auto* pool = new Lookups;
        return *pool;
    }

    // readable_file(path), or why there is none. A look-up is local, so it
    // is answered to a peer that has half-closed too: the route's stop does
    // not cut it short.
    Looked look_up(const std::string& path, const Call& call) {
        auto limit = call.left(kLookupLimit);
        auto job = std::make_shared<Job>();
        job->path = path;
        bool spawn = false;
        {
            std::lock_guard lock(m_);
            // Look-ups given up on while every thread hangs are dropped, and
            // past a bound a new one fails at once.
            if (jobs_.size() >= kMaxWaiting)
                std::erase_if(jobs_, [](const auto& j) { return j->abandoned; });
            if (jobs_.size() >= kMaxWaiting) return {std::nullopt, true};
            jobs_.push_back(job);
            if (jobs_.size() > idle_ && threads_ < kMaxLookupThreads) {
                ++threads_;
                spawn = true;
            }
        }
        if (spawn) {
            try {
                std::thread([this] { loop(); }).detach();
            } catch (const std::system_error&) {
                // The threads there are take it in turn.
                std::lock_guard lock(m_);
                --threads_;
            }
        }
        cv_.notify_one();
        std::unique_lock lock(m_);
        done_.wait_for(lock, limit, [&] { return job->done; });
        job->abandoned = true;  // a thread that has not begun it skips it
        if (job->done) return {job->size, false};
        // Never begun, it says nothing of the file: every thread was taken.
        return {std::nullopt, !job->begun};
    }

  private:
    struct Job {
        std::string path;
        bool begun = false;
        bool done = false;
        bool abandoned = false;
        std::optional<std::uint64_t> size;
    };

    void loop() {
        std::unique_lock lock(m_);
        for (;;) {
            ++idle_;
            bool woke = cv_.wait_for(lock, kLookupIdle, [this] { return !jobs_.empty(); });
            --idle_;
            if (!woke) {
                --threads_;
                return;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            if (job->abandoned) continue;
            job->begun = true;
            lock.unlock();
            auto size = readable_file(job->path);
            lock.lock();
            job->size = size;
            job->done = true;
            done_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Job>> jobs_;
    unsigned threads_ = 0;
    unsigned idle_ = 0;
};

Looked look_up(const std::string& path, const Call& call) {
    return Lookups::instance().look_up(path, call);
}

// What a hub call of a route may spend: the route's time left, at most the
// hub client's own timeout.
hub::Limits limits_of(const Call& call) {
    return {call.left(hub::kTimeout), call.stop, call.reply_room};
}

// A hub call that the route's stop cut short (its peer closed its side)
// says nothing about the hub: no reply is made of it.
bool cut_short(const hub::HubError& e, const Call& call) {
    return e.kind == hub::HubError::Kind::Network && call.stop.stop_requested();
}

Reply abandoned() {
    Reply r;
    r.abandoned = true;
    return r;
}

// How long a route that needs the token waits for the keychain's read at
// start: it usually answers within a second of the program's start, and a
// locked keychain may not answer for hours.
constexpr std::chrono::milliseconds kTokenReadWait{std::chrono::seconds(5)};

// Waits, within the route's time and at most kTokenReadWait, while there is
// no token only because the keychain has not yet answered the read at start.
// True when it still has not: the route is then busy, not "not signed in",
// since the token may well be in the keychain.
bool token_still_read(const BridgeState& state, const Call& call) {
    const auto& creds = *state.hub.creds();
    // The count moves before the read stops pending, so a short step keeps
    // a wait from outlasting the read's end.
    constexpr std::chrono::milliseconds kStep{100};
    auto until = std::chrono::steady_clock::now() + call.left(kTokenReadWait);
    while (creds.token_pending()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until || call.stop.stop_requested()) return creds.token_pending();
        auto seen = creds.token_changes().count();
        creds.token_changes().wait_for(call.stop, std::min<rt::Clock::duration>(until - now, kStep),
                                       seen);
    }
    return false;
}

// The reply for a failed hub call of a route.
Reply hub_failure(const hub::HubError& e, const Call& call, const BridgeState& state) {
    if (cut_short(e, call)) return abandoned();
    if (e.kind == hub::HubError::Kind::NotSignedIn && state.hub.creds()->token_pending())
        return busy();
    return hub_err(e);
}

// The final file-name component: trailing slashes and "." components do
// not count; a path that is empty, a root, or ends in ".." has none.
std::optional<std::string> file_name(std::string_view path) {
    for (;;) {
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        if (path.size() >= 2 && path.ends_with("/.")) {
            path.remove_suffix(1);
            continue;
        }
        break;
    }
    if (path.empty() || path == "/" || path == ".") return std::nullopt;
    auto slash = path.rfind('/');
    auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == ".." || last == ".") return std::nullopt;
    return std::string(last);
}

// Common to both senders: the project id and the title.
std::optional<Reply> check_project_and_title(const json& project, const json& title,
                                             std::string& project_id) {
    auto id = hub::id_string(project);
    if (!id) return err(422, "bad_project_id", l10n::t("bridge.bad_project_id"));
    project_id = *id;
    if (utf8::trim(title.get_ref<const std::string&>()).empty())
        return err(422, "bad_title", l10n::t("bridge.bad_title"));
    return std::nullopt;
}

}  // namespace

Reply hub_err(const hub::HubError& e) {
    using K = hub::HubError::Kind;
    switch (e.kind) {
        case K::NotSignedIn:
            return err(401, "not_signed_in", l10n::t("bridge.not_signed_in"));
        case K::Status:
            return err(pass_status(e.status), "hub_error", e.message);
        case K::BadUrl:
        case K::Network:
        case K::Decode:
            break;
    }
    return err(502, "hub_unreachable", e.text());
}

namespace {

// The status body is the sign-in's small texts around one text of the
// queue's rows, shared by every status reply until the queue changes: with
// thousands of uploads the rows are megabytes, and they are neither copied
// per peer nor per sign-in (bodies signed in or not share them). The rows
// are written on a thread of their own, one build at a time, never on an
// I/O thread (its cost grows with the queue) and never on every worker in
// turn (each thread's heap would keep its largest); the thread ends after
// 30 s without work and gives its memory back. The latest rows stay ready
// for replies that cannot wait.
class StatusBoard : public std::enable_shared_from_this<StatusBoard> {
  public:
    using Clock = std::chrono::steady_clock;
    using Body = SharedBody;
    // The sign-in's part of a status body: the texts before and after the rows.
    using Who = std::pair<std::string, std::string>;

    explicit StatusBoard(BridgeState state) : state_(std::move(state)) {}

    // Writes the first rows on the caller's thread (at start).
    void prime() {
        std::lock_guard lock(m_);
        build_locked();
    }

    // The body for `who`, over the rows as of the queue's latest change at
    // the call, once written; past `until`, over the latest rows written.
    // Either way the sign-in is `who`'s: a status whose hub call answered
    // says so, whatever the rows' build is late by.
    Body body(const Who& who, Clock::time_point until) {
        std::unique_lock lock(m_);
        const auto since = state_.runner->changes();
        while (rows_changes_ < since && Clock::now() < until) {
            want();
            if (until == Clock::time_point::max())
                done_.wait(lock);
            else
                done_.wait_until(lock, until);
        }
        return compose_locked(who);
    }

    // The body from what is known locally, over the latest rows, at once
    // (its sign-in texts as of the last build: the queue's lock may be held
    // for a while, and this runs on an I/O thread); fresh rows are asked for
    // when the queue changed since.
    Body local() {
        std::lock_guard lock(m_);
        if (rows_changes_ != state_.runner->changes()) want();
        return compose_locked(local_who_);
    }

    // The sign-in's part of a status body: the text before the uploads and
    // the text after them, keys in ascending order as in every reply.
    Who who(const hub::Me* me) const {
        json user = nullptr;
        if (me) user = json{{"display_name", me->user.display_name}};
        json unsaved = nullptr;
        if (auto problem = state_.runner->save_problem())
            unsaved = l10n::t("bridge.queue_unsaved", {{"reason", *problem}});
        return {R"({"hub_url":)" + jsonio::dump(json(state_.hub.creds()->hub_url())) +
                    R"(,"signed_in":)" + (me ? "true" : "false") + R"(,"uploads":)",
                R"(,"uploads_unsaved":)" + jsonio::dump(unsaved) + R"(,"user":)" +
                    jsonio::dump(user) + "}"};
    }

  private:
    // Under m_: `who`'s texts around the latest rows, made once per sign-in
    // and rows, and shared by every reply that carries them.
    Body compose_locked(const Who& who) {
        auto it = bodies_.find(who);
        if (it != bodies_.end() && it->second.text == rows_) return it->second;
        if (it == bodies_.end()) {
            // A few sign-ins at most; more are a peer playing with the hub's
            // replies, and only the latest are kept.
            if (bodies_.size() >= kKept) bodies_.erase(bodies_.begin());
            it = bodies_.emplace(who, Body{}).first;
            it->second.before = std::make_shared<const std::string>(who.first);
            it->second.after = std::make_shared<const std::string>(who.second);
        }
        it->second.text = rows_;
        it->second.generation = rows_changes_;
        return it->second;
    }

    // Under m_: asks the thread for fresh rows, starting it if need be.
    void want() {
        refresh_ = true;
        work_.notify_one();
        if (running_) return;
        try {
            std::thread([self = shared_from_this()] { self->loop(); }).detach();
            running_ = true;
        } catch (const std::system_error&) {
            // No thread now: callers get the latest rows, and ask again.
        }
    }

    void loop() {
        std::unique_lock lock(m_);
        for (;;) {
            if (!work_.wait_for(lock, kIdle, [this] { return refresh_; })) break;
            refresh_ = false;
            build_locked();
            done_.notify_all();
        }
        running_ = false;
        // What the builds left free in this thread's heap goes back; the
        // latest rows stay ready.
        bodies_.clear();
        row_views_ = {};
        row_starts_ = {};
        lock.unlock();
        give_back_memory();
    }

    // Writes the rows of the queue as it stands; m_ is held only to publish
    // them. Only rows that changed since the last build are written anew;
    // the others are copied from the last text, each row a slice of it.
    void build_locked() {
        auto changes = state_.runner->changes();
        if (rows_ && rows_changes_ == changes) {
            m_.unlock();
            auto local = who(nullptr);
            m_.lock();
            local_who_ = std::move(local);
            return;
        }
        std::shared_ptr<const std::string> old = rows_;
        // Unlocked while the queue is copied and written out.
        m_.unlock();
        auto views = state_.runner->views();
        // Pass one: the texts of the rows that changed, and the size of all.
        std::vector<std::string> fresh(views.size());
        std::size_t size = 2;
        for (std::size_t i = 0; i < views.size(); ++i) {
            if (old && i < row_views_.size() && row_views_[i] == views[i])
                size += row_starts_[i + 1] - row_starts_[i];
            else
                size += (fresh[i] = jsonio::dump(views[i].to_json())).size() + 1;
        }
        // Pass two: the array, each row followed by its comma (the last by
        // the closing bracket), so a row's slice is its text and one byte.
        std::string text;
        text.reserve(size);
        std::vector<std::size_t> starts(views.size() + 1);
        text += '[';
        for (std::size_t i = 0; i < views.size(); ++i) {
            starts[i] = text.size();
            if (fresh[i].empty() && old) {
                text.append(*old, row_starts_[i], row_starts_[i + 1] - row_starts_[i] - 1);
            } else {
                text += fresh[i];
                fresh[i] = std::string();
            }
            text += ',';
        }
        starts[views.size()] = text.size();
        if (views.empty())
            text += ']';
        else
            text.back() = ']';
        fresh = {};
        row_views_ = std::move(views);
        row_starts_ = std::move(starts);
        auto rows = std::make_shared<const std::string>(std::move(text));
        old.reset();
        auto local = who(nullptr);
        m_.lock();
        rows_ = std::move(rows);
        rows_changes_ = changes;
        local_who_ = std::move(local);
    }

    static constexpr std::chrono::seconds kIdle{30};
    static constexpr std::size_t kKept = 4;

    const BridgeState state_;
    std::mutex m_;
    std::condition_variable work_, done_;
    bool refresh_ = false;  // a build is asked for
    bool running_ = false;
    // The latest rows written, as of the queue's count of changes.
    std::shared_ptr<const std::string> rows_;
    std::uint64_t rows_changes_ = 0;
    // Each row as of the last build, and where its text begins in it (one
    // more: the end): touched by one build at a time only.
    std::vector<uploads::UploadView> row_views_;
    std::vector<std::size_t> row_starts_;
    std::map<Who, Body> bodies_;
    Who local_who_;  // the sign-in texts from what is known locally
};

Reply shared_reply(StatusBoard::Body body) {
    Reply r;
    r.headers.emplace_back("Content-Type", "application/json");
    r.shared_body = std::move(body);
    return r;
}

// The boards of the routers made: status() and status_local() called
// without a router (tests of the routes alone) share one per state's runner.
std::shared_ptr<StatusBoard> board_for(const BridgeState& state) {
    static std::mutex m;
    static std::map<const runner::Runner*, std::weak_ptr<StatusBoard>> boards;
    std::lock_guard lock(m);
    std::erase_if(boards, [](const auto& b) { return b.second.expired(); });
    auto& slot = boards[state.runner.get()];
    auto board = slot.lock();
    if (!board) {
        board = std::make_shared<StatusBoard>(state);
        board->prime();
        slot = board;
    }
    return board;
}

// The margin a status keeps at the end of its time for its reply to go out.
constexpr std::chrono::milliseconds kStatusMargin{250};

Reply status_with(StatusBoard& board, const BridgeState& state, const Call& call) {
    // Any failure of the user call only means "not signed in" here, but
    // one stopped on its way says nothing either way.
    Call hub_call = call;
    if (call.deadline != Call{}.deadline) hub_call.deadline = call.deadline - kStatusMargin;
    auto me = state.hub.me(limits_of(hub_call));
    if (!me && cut_short(me.error(), call)) return abandoned();
    return shared_reply(board.body(board.who(me ? &*me : nullptr), hub_call.deadline));
}

}  // namespace

Reply status(const BridgeState& state, const Call& call) {
    return status_with(*board_for(state), state, call);
}

Reply status_local(const BridgeState& state) {
    return shared_reply(board_for(state)->local());
}

Reply plugins(const BridgeState& state) {
    return ok(state.plugins->bridge_json());
}

Reply proxy(const BridgeState& state, const ProxyRequest& request, const Call& call) {
    auto tail = hub::proxy_tail(request.method, request.path);
    if (!tail) return err(404, "not_proxied", l10n::t("bridge.not_proxied"));

    std::optional<hub::Body> body;
    if (!request.body.empty()) {
        hub::Body b;
        b.bytes = request.body;
        if (auto ct = first_header(request.headers, "content-type")) {
            bool visible = true;
            for (unsigned char c : *ct)
                if (c != '\t' && (c < 32 || c > 126)) visible = false;
            if (visible) b.content_type = std::string(*ct);
        }
        body = std::move(b);
    }
    std::optional<std::string_view> query;
    if (request.query) query = *request.query;
    if (token_still_read(state, call)) return busy();
    auto raw = state.hub.raw(request.method, *tail, query, body, limits_of(call));
    if (!raw) return hub_failure(raw.error(), call, state);

    Reply r;
    r.status = pass_status(raw->status);
    r.headers.emplace_back("Content-Type", raw->content_type.value_or("application/json"));
    r.body = std::move(raw->body);
    return r;
}

Reply send_version(const BridgeState& state, std::string_view body, const Call& call) {
    auto record = read_record(body, {"project_id", "title", "path"});
    if (!record || !(*record)[1].is_string() || !(*record)[2].is_string())
        return bad_request("{project_id, title, path}");
    const json& rec = *record;
    std::string project_id;
    if (auto refusal = check_project_and_title(rec[0], rec[1], project_id)) return *refusal;
    const auto& title = rec[1].get_ref<const std::string&>();
    const auto& path = rec[2].get_ref<const std::string&>();

    auto looked = look_up(path, call);
    if (looked.unrun) return busy();
    if (!looked.size) return bad_path(path);
    auto size = looked.size;
    if (token_still_read(state, call)) return busy();
    // Refused before the hub makes a version that no upload would fill.
    if (auto ready = state.runner->ready_to_add(call.deadline); !ready)
        return queue_unsaved(ready.error());

    auto created = state.hub.create_version(project_id, title, limits_of(call));
    if (!created) return hub_failure(created.error(), call, state);
    if (created->upload.max_bytes && *size > *created->upload.max_bytes)
        return err(413, "too_large", l10n::t("bridge.too_large"));

    auto version_id = hub::id_string(created->version.id);
    auto creation_url = hub::resolve_hub_url(state.hub.creds()->hub_url(), created->upload.url);
    if (!version_id || !creation_url) return bad_hub_response();

    auto upload =
        uploads::Upload::create(project_id, title, path, *size, *version_id, *creation_url);
    auto id = state.runner->enqueue(std::move(upload), write_deadline(call));
    if (!id) return queue_unsaved(id.error());
    return ok(json{{"upload_id", std::move(*id)}});
}

Reply send_stills(const BridgeState& state, std::string_view body, const Call& call) {
    auto record = read_record(body, {"project_id", "title", "paths"});
    bool shape = record && (*record)[1].is_string() && (*record)[2].is_array();
    if (shape)
        for (const auto& p : (*record)[2])
            if (!p.is_string()) shape = false;
    if (!shape) return bad_request("{project_id, title, paths}");
    const json& rec = *record;
    std::string project_id;
    if (auto refusal = check_project_and_title(rec[0], rec[1], project_id)) return *refusal;
    const auto& title = rec[1].get_ref<const std::string&>();
    const json& paths = rec[2];

    if (paths.empty() || paths.size() > kMaxStills)
        return err(422, "bad_request",
                   l10n::t("bridge.bad_paths", {{"max", std::to_string(kMaxStills)}}));

    std::vector<FileFacts> files;
    files.reserve(paths.size());
    for (const auto& p : paths) {
        const auto& path = p.get_ref<const std::string&>();
        auto name = file_name(path);
        auto looked = name ? look_up(path, call) : Looked{};
        if (looked.unrun) return busy();
        auto size = looked.size;
        if (!size) return bad_path(path);
        files.push_back({path, *name, *size});
    }

    if (token_still_read(state, call)) return busy();
    if (auto ready = state.runner->ready_to_add(call.deadline); !ready)
        return queue_unsaved(ready.error());

    std::vector<std::string> names;
    names.reserve(files.size());
    for (const auto& f : files) names.push_back(f.name);
    auto created = state.hub.create_stills_version(project_id, title, names, limits_of(call));
    if (!created) return hub_failure(created.error(), call, state);
    if (auto limit = created->upload.max_bytes)
        for (const auto& f : files)
            if (f.size > *limit) return err(413, "too_large", l10n::t("bridge.too_large"));

    std::vector<std::string> still_ids;
    for (const auto& s : created->version.stills) {
        auto id = hub::id_string(s.id);
        if (!id) return bad_hub_response();
        still_ids.push_back(*id);
    }
    auto version_id = hub::id_string(created->version.id);
    auto creation_url = hub::resolve_hub_url(state.hub.creds()->hub_url(), created->upload.url);
    if (still_ids.size() != files.size() || !version_id || !creation_url) return bad_hub_response();

    // Every file is queued with one write of the queue file, or none is
    // when that write fails (the version then stays on the hub, as after
    // the refusals above).
    std::vector<uploads::Upload> added;
    added.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto upload = uploads::Upload::create(project_id, title, files[i].path, files[i].size,
                                              *version_id, *creation_url);
        upload.still_id = still_ids[i];
        added.push_back(std::move(upload));
    }
    auto ids = state.runner->enqueue_all(std::move(added), write_deadline(call));
    if (!ids) return queue_unsaved(ids.error());
    return ok(json{{"upload_ids", std::move(*ids)}, {"version_id", *version_id}});
}

std::shared_ptr<const Router> router(BridgeState state) {
    auto r = std::make_shared<Router>();
    auto board = board_for(state);
    r->status = [state, board](const Call& call) { return status_with(*board, state, call); };
    r->status_local = [board] { return shared_reply(board->local()); };
    r->plugins = [state] { return bridge::plugins(state); };
    r->proxy = [state](const ProxyRequest& req, const Call& call) {
        return bridge::proxy(state, req, call);
    };
    r->send_version = [state](std::string_view body, const Call& call) {
        return bridge::send_version(state, body, call);
    };
    r->send_stills = [state](std::string_view body, const Call& call) {
        return bridge::send_stills(state, body, call);
    };
    return r;
}

void serve(BridgeState state, std::uint16_t port) {
    // The task's thread must not end the program, whatever goes wrong here.
    try {
        raise_descriptor_limit();
        std::string address = std::string(kAddress) + ":" + std::to_string(port);
        auto listener = Listener::bind(kAddress, port);
        if (!listener) {
            diag::line("bridge: cannot bind " + address + ": " + listener.error());
            return;
        }
        auto served = (*listener)->serve(router(std::move(state)));
        if (!served) diag::line("bridge stopped: " + served.error());
    } catch (const std::exception& e) {
        diag::line(std::string("bridge stopped: ") + e.what());
    }
}

}  // namespace bridge
