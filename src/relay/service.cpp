#include "relay/service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "diag.h"
#include "jsonio.h"
#include "l10n.h"
#include "relay/chatdb.h"
#include "relay/selftest.h"
#include "runtime.h"
#include "store.h"
#include "utf8.h"

extern char** environ;

namespace relay::service {

using json = jsonio::json;

void stderr_line(std::string_view line) {
    diag::line(line);
}

// ---------------------------------------------------------------------------
// Delivered outbox ids

SentIds SentIds::load(const std::filesystem::path& path) {
    SentIds out{path, {}};
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    std::ostringstream ss;
    ss << in.rdbuf();
    out.ids = parse(ss.str());
    return out;
}

std::vector<std::string> SentIds::parse(std::string_view text) {
    auto parsed = jsonio::parse(text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> ids;
    ids.reserve(parsed->size());
    for (const auto& v : *parsed) {
        if (!v.is_string()) return {};
        ids.push_back(v.get<std::string>());
    }
    return ids;
}

void SentIds::add(const std::string& id, const Log& log) {
    ids.push_back(id);
    if (ids.size() > kKeep) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(kKeep));
    json arr = ids;
    if (auto ec = store::atomic_write(path, jsonio::dump(arr)))
        log("relay: cannot save sent ids: " + ec.message());
}

bool SentIds::contains(std::string_view id) const {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// ---------------------------------------------------------------------------
// Keeping the machine awake

std::optional<Awake> Awake::start(const Log& log) {
    std::string pid = std::to_string(::getpid());
    std::vector<std::string> args = {"caffeinate", "-i", "-w", pid};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t child = -1;
    int err = ::posix_spawnp(&child, "caffeinate", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) {
        log("relay: cannot keep the Mac awake: " + std::system_category().message(err));
        return std::nullopt;
    }
    return Awake(child);
}

void Awake::end() noexcept {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// ---------------------------------------------------------------------------
// Hub calls

bool retry_class(const hub::HubError& e) {
    if (e.kind != hub::HubError::Kind::Status) return true;
    const auto s = e.status;
    if (s < 400 || s > 499) return true;
    return s == 401 || s == 403 || s == 404 || s == 408 || s == 429;
}

namespace {

// POST of a compact JSON value with the client's 15 s timeout, abandoned at
// once on a stop.
hub::HubResult<> post(const hub::Hub& h, std::string_view path, const json& value,
                      std::stop_token st) {
    auto session = h.creds()->session();
    if (!session) return tl::unexpected(hub::HubError::not_signed_in());
    std::optional<hub::Body> body = hub::Body{jsonio::dump(value), "application/json"};
    auto raw =
        hub::request(*h.client(), *session, "POST", path, std::nullopt, body, hub::kTimeout, st);
    if (!raw) return tl::unexpected(raw.error());
    return hub::check(*raw);
}

std::string read_messages_error(const std::string& e) {
    return l10n::t("relay.error.read_messages", {{"error", e}});
}

std::string save_cursor_error(const std::error_code& ec) {
    return l10n::t("relay.error.save_cursor", {{"error", ec.message()}});
}

}  // namespace

// ---------------------------------------------------------------------------
// One run

struct Run::Shared {
    std::shared_ptr<const Env> env;
    std::string guid;
    std::stop_source stop;

    // Position files are written only while the gate is open; the stop closes
    // it first, so nothing is written once the run is being dropped.
    std::mutex gate;
    bool closed = false;

    // The first heartbeat waits for the run's self-test.
    std::mutex m;
    std::condition_variable_any cv;
    bool selftest_done = false;

    // Runs `write` unless the run is stopping; false when it did not run.
    template <class F>
    bool write(F&& write) {
        std::lock_guard lock(gate);
        if (closed) return false;
        std::forward<F>(write)();
        return true;
    }
};

namespace {

using Shared = Run::Shared;

void selftest_task(Shared& sh) {
    const Env& env = *sh.env;
    auto st = sh.stop.get_token();
    auto r = blocking(st, [db = env.db_path, osa = env.osascript]() -> Result<selftest::SelfTest> {
        return selftest::run(db, *osa);
    });
    if (!r || st.stop_requested()) return;
    if (*r) env.set([&](RelayStatus& s) { s.checks = (*r)->checks; });
    {
        std::lock_guard lock(sh.m);
        sh.selftest_done = true;
    }
    sh.cv.notify_all();
}

struct Cycle {
    std::uint64_t posted = 0;
    std::optional<std::string> error;
    bool no_token = false;  // the error is that there was no token to post with
};

// Reads the chat's next rows from `pos` and posts them; nothing when the run
// was stopped on the way.
std::optional<Cycle> poll_once(Shared& sh, chatdb::Cursor& pos, bool& unsaved) {
    const Env& env = *sh.env;
    auto st = sh.stop.get_token();
    auto rows = blocking(st,
                         [db = env.db_path, guid = sh.guid,
                          after = pos.rowid]() -> Result<std::vector<chatdb::Row>> {
                             auto conn = chatdb::open(db);
                             if (!conn) return fail(read_messages_error(conn.error()));
                             auto rows = chatdb::fetch_after(*conn, guid, after, 200);
                             if (!rows) return fail(read_messages_error(rows.error()));
                             return rows;
                         });
    if (!rows) return std::nullopt;
    if (!*rows) return Cycle{0, rows->error()};

    const std::int64_t start = pos.rowid;
    Cycle c;
    for (const auto& row : **rows) {
        const auto* m = row.message();
        if (!m) {
            pos.rowid = row.rowid();
            continue;
        }
        json body = {{"guid", sh.guid},
                     {"handle", m->handle},
                     {"rowid", m->rowid},
                     {"sent_at", m->sent_at},
                     {"text", m->text}};
        auto r = post(env.hub, "relay/inbound", body, st);
        if (st.stop_requested()) return std::nullopt;
        if (r) {
            ++c.posted;
            pos.rowid = m->rowid;
        } else if (retry_class(r.error())) {
            c.error = r.error().text();
            c.no_token = r.error().kind == hub::HubError::Kind::NotSignedIn;
            break;
        } else {
            env.log("relay: hub refused row " + std::to_string(m->rowid) + ": " + r.error().text());
            pos.rowid = m->rowid;
        }
    }
    if (pos.rowid != start || unsaved) {
        std::error_code ec;
        if (!sh.write([&] { ec = pos.save(env.cursor_path); })) return std::nullopt;
        unsaved = static_cast<bool>(ec);
        if (ec) {
            c.error = save_cursor_error(ec);
            c.no_token = false;
        }
    }
    return c;
}

std::optional<Cycle> poll_cycle(Shared& sh, std::optional<chatdb::Cursor>& pos, bool& unsaved) {
    const Env& env = *sh.env;
    auto st = sh.stop.get_token();
    if (!pos) {
        auto start = blocking(st, [db = env.db_path, guid = sh.guid]() -> Result<chatdb::Cursor> {
            auto conn = chatdb::open(db);
            if (!conn) return fail(read_messages_error(conn.error()));
            return chatdb::Cursor::start_now(*conn, guid);
        });
        if (!start) return std::nullopt;
        if (!*start) return Cycle{0, start->error()};
        // Kept even when it cannot be saved: looking for a new start later
        // would skip whatever arrives meanwhile. The save is tried again.
        pos = std::move(**start);
        std::error_code ec;
        if (!sh.write([&] { ec = pos->save(env.cursor_path); })) return std::nullopt;
        unsaved = static_cast<bool>(ec);
        if (ec) return Cycle{0, save_cursor_error(ec)};
    }
    return poll_once(sh, *pos, unsaved);
}

void poll_loop(Shared& sh) {
    const Env& env = *sh.env;
    const auto& creds = *env.hub.creds();
    auto st = sh.stop.get_token();
    std::optional<chatdb::Cursor> pos = chatdb::Cursor::load(env.cursor_path, sh.guid);
    bool unsaved = false;
    std::string last_printed;
    while (!st.stop_requested()) {
        const auto seen = creds.token_changes().count();
        auto c = poll_cycle(sh, pos, unsaved);
        if (!c || st.stop_requested()) return;
        // No token while the keychain has not given it yet, or one that
        // came during the cycle, is no failure: the messages wait for it.
        if (c->no_token && !creds.no_token_is_verdict(seen)) c->error.reset();
        if (c->error && *c->error != last_printed) env.log("relay: " + *c->error);
        // Messages posted before an error were delivered all the same.
        env.set([&](RelayStatus& s) {
            s.forwarded += c->posted;
            s.inbound_error = c->error;
        });
        if (c->error) last_printed = *c->error;
        if (!rt::sleep_or_change(st, env.tuning.poll_interval, creds.token_changes(), seen)) return;
    }
}

struct Outcome {
    bool ok = true;
    std::string error;
};

// Sends one text; while the send runs past its expected time the status
// shows it, so a hung Messages does not look like a healthy relay.
std::optional<Outcome> deliver(Shared& sh, const std::string& text) {
    const Env& env = *sh.env;
    auto st = sh.stop.get_token();
    Pending<void> send([snd = env.sender, guid = sh.guid, text]() -> Result<void> {
        return snd->send(guid, text);
    });
    bool timed_out = false;
    auto r = send.wait_for(st, env.tuning.send_overdue, timed_out);
    if (!r && timed_out) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(env.tuning.send_overdue);
        env.set([&](RelayStatus& s) {
            s.outbox_error =
                "sending to Messages is taking longer than " + std::to_string(secs.count()) + " s";
        });
        r = send.wait(st);
        if (r) env.set([](RelayStatus& s) { s.outbox_error.reset(); });
    }
    if (!r) return std::nullopt;
    if (!*r) return Outcome{false, r->error()};
    return Outcome{};
}

// Tells the hub how one outbox message went; true when the hub took it.
bool ack(Shared& sh, const std::string& id, const Outcome& outcome) {
    const Env& env = *sh.env;
    auto st = sh.stop.get_token();
    json body = {{"error", outcome.ok ? json(nullptr) : json(outcome.error)}, {"ok", outcome.ok}};
    const std::string path = "relay/outbox/" + id + "/ack";
    for (int attempt = 1; attempt <= 5; ++attempt) {
        auto r = post(env.hub, path, body, st);
        if (st.stop_requested()) return false;
        if (r) return true;
        if (!retry_class(r.error())) {
            env.log("relay: hub refused the ack for " + id + ": " + r.error().text());
            return false;
        }
        env.log("relay: ack for " + id + " failed (" + r.error().text() + "), attempt " +
                std::to_string(attempt));
        if (!rt::sleep_for(st, env.tuning.ack_backoff * (1 << std::min(attempt - 1, 4))))
            return false;
    }
    return false;
}

void outbox_loop(Shared& sh) {
    const Env& env = *sh.env;
    const auto& creds = *env.hub.creds();
    auto st = sh.stop.get_token();
    SentIds sent = SentIds::load(env.sent_path);
    const std::string query = "wait=" + std::to_string(env.tuning.outbox_wait);
    bool said_no_token = false;
    while (!st.stop_requested()) {
        const auto seen = creds.token_changes().count();
        // Once a token is there, "not signed in" no longer holds while the
        // long poll that uses it waits for its answer.
        if (said_no_token && creds.token()) {
            said_no_token = false;
            env.set([](RelayStatus& s) { s.outbox_error.reset(); });
        }
        const auto t0 = rt::Clock::now();
        auto reply = env.hub.get_json("relay/outbox", query, env.tuning.outbox_timeout, st);
        if (st.stop_requested()) return;
        if (!reply) {
            const bool no_token = reply.error().kind == hub::HubError::Kind::NotSignedIn;
            // No token while the keychain has not given it yet, or one that
            // came meanwhile, is no failure: the poll goes when it comes.
            if (!no_token || creds.no_token_is_verdict(seen)) {
                said_no_token = no_token;
                env.set([&](RelayStatus& s) { s.outbox_error = reply.error().text(); });
            }
            if (!rt::sleep_or_change(st, env.tuning.outbox_retry, creds.token_changes(), seen))
                return;
            continue;
        }
        env.set([](RelayStatus& s) { s.outbox_error.reset(); });

        json messages = json::array();
        if (reply->is_object()) {
            auto it = reply->find("messages");
            if (it != reply->end() && it->is_array()) messages = *it;
        }
        int acknowledged = 0;
        for (const auto& el : messages) {
            json raw_id = nullptr;
            if (el.is_object() && el.contains("id")) raw_id = el["id"];
            auto id = hub::id_string(raw_id);
            if (!id) {
                env.log("relay: outbox message without a usable id");
                continue;
            }
            std::string text;
            if (el.is_object() && el.contains("text") && el["text"].is_string())
                text = el["text"].get<std::string>();

            Outcome outcome;
            if (sent.contains(*id)) {
                // Sent before; only its acknowledgement was lost.
            } else if (utf8::trim(text).empty()) {
                outcome = Outcome{false, "empty message"};
            } else {
                auto d = deliver(sh, text);
                if (!d) return;  // stopped: neither stored nor acknowledged
                outcome = *d;
                if (outcome.ok && !sh.write([&] { sent.add(*id, env.log); })) return;
            }
            if (st.stop_requested()) return;
            if (ack(sh, *id, outcome)) ++acknowledged;
            if (st.stop_requested()) return;
        }
        // Without any acknowledged element the hub gets its pause, so a reply
        // that cannot be worked off is not polled again without rest.
        if (acknowledged == 0) {
            auto passed = rt::Clock::now() - t0;
            if (passed < env.tuning.outbox_spacing &&
                !rt::sleep_for(st, env.tuning.outbox_spacing - passed))
                return;
        }
    }
}

void heartbeat_loop(Shared& sh) {
    const Env& env = *sh.env;
    const auto& creds = *env.hub.creds();
    const auto& changes = creds.token_changes();
    auto st = sh.stop.get_token();
    {
        // The first beat reports checked health only.
        std::unique_lock lock(sh.m);
        if (!sh.cv.wait(lock, st, [&] { return sh.selftest_done; })) return;
    }
    const std::string no_token = hub::HubError::not_signed_in().text();
    while (!st.stop_requested()) {
        const auto seen = changes.count();
        // Nothing can be told without the token, and no health either way
        // while the keychain has not given it yet: the beat waits for it.
        if (creds.token_pending()) {
            if (!rt::sleep_or_change(st, env.tuning.heartbeat_interval, changes, seen)) return;
            continue;
        }
        RelayStatus copy = env.status->snapshot();
        // A beat that goes carries a token: a loop's "not signed in" is from
        // before it came, and that loop is going again with it now.
        const bool signed_in = creds.token().has_value();
        auto held = [&](const std::optional<std::string>& e) {
            return e && !(signed_in && *e == no_token);
        };
        json checks = copy.checks ? selftest::checks_json(*copy.checks) : json::array();
        bool ok = !held(copy.inbound_error) && !held(copy.outbox_error);
        if (copy.checks)
            for (const auto& c : *copy.checks) ok = ok && c.ok;
        json error = nullptr;
        if (held(copy.inbound_error))
            error = *copy.inbound_error;
        else if (held(copy.outbox_error))
            error = *copy.outbox_error;
        json body = {{"guid", sh.guid},
                     {"relay_health", {{"checks", checks}, {"error", error}, {"ok", ok}}}};
        auto r = post(env.hub, "relay/heartbeat", body, st);
        if (st.stop_requested()) return;
        if (!r) env.log("relay: heartbeat: " + r.error().text());
        // A beat that found no token goes again as soon as one comes.
        const bool wake = !r && r.error().kind == hub::HubError::Kind::NotSignedIn;
        if (wake ? !rt::sleep_or_change(st, env.tuning.heartbeat_interval, changes, seen)
                 : !rt::sleep_for(st, env.tuning.heartbeat_interval))
            return;
    }
}

}  // namespace

Run::Run(std::shared_ptr<const Env> env, std::string guid) : shared_(std::make_shared<Shared>()) {
    shared_->env = std::move(env);
    shared_->guid = std::move(guid);
    const Env& e = *shared_->env;
    if (e.keep_awake) awake_ = Awake::start(e.log);
    e.set([](RelayStatus& s) {
        s.running = true;
        s.inbound_error.reset();
        s.outbox_error.reset();
    });
    auto sh = shared_;
    auto task = [sh](const char* name, void (*body)(Shared&)) {
        return [sh, name, body] {
            rt::keep_running(name, sh->stop.get_token(), [&](std::stop_token) { body(*sh); });
        };
    };
    threads_.emplace_back(task("relay: self-test", selftest_task));
    threads_.emplace_back(task("relay: inbound", poll_loop));
    threads_.emplace_back(task("relay: outbox", outbox_loop));
    threads_.emplace_back(task("relay: heartbeat", heartbeat_loop));
}

Run::~Run() {
    {
        std::lock_guard lock(shared_->gate);
        shared_->closed = true;
    }
    shared_->stop.request_stop();
    threads_.clear();  // joins; every wait gives up at once on the stop
    awake_.reset();
}

}  // namespace relay::service
