/*
 * Ties the relay's lifetime to the user's choice. start() builds one environment and a supervisor
 * thread; settings sent through the ConfigChannel reach supervise(), which destroys the current
 * service::Run before it builds the next. Runs write into the SharedStatus that line() and
 * status_json() read. chats() and selftest() open the database by themselves, so they work with no
 * run alive.
 */
#include "relay/ctl.h"

#include <optional>
#include <utility>

#include "l10n.h"
#include "runtime.h"

namespace relay::ctl {

using json = jsonio::json;

Ctl Ctl::start(hub::Hub hub, settings::RelayConfig config, const std::filesystem::path& home,
               const std::filesystem::path& data, Options opts) {
    Ctl c;
    c.db_path_ = home / "Library/Messages/chat.db";
    c.status_ = std::make_shared<SharedStatus>();
    c.osascript_ = std::make_shared<sender::RealOsascript>();

    auto env = std::make_shared<service::Env>(service::Env{
        .db_path = c.db_path_,
        .cursor_path = data / "relay-cursor.json",
        .sent_path = data / "relay-sent.json",
        .tuning = opts.tuning,
        .hub = std::move(hub),
        .sender =
            std::make_shared<sender::AppleScriptSender>(std::make_shared<sender::RealOsascript>()),
        .osascript = std::make_shared<sender::RealOsascript>(),
        .status = c.status_,
        .keep_awake = opts.keep_awake,
        .log = std::move(opts.log),
    });
    c.config_ = std::make_shared<ConfigChannel>(std::move(config));
    // The thread shares ownership of env and the channel and captures nothing of c, so moving the
    // returned Ctl leaves its data valid.
    c.supervisor_ = std::jthread(
        [env = std::shared_ptr<const service::Env>(env), ch = c.config_](std::stop_token st) {
            rt::keep_running("relay", st, [&](std::stop_token s) { supervise(s, env, ch); });
        });
    return c;
}

void supervise(std::stop_token st, std::shared_ptr<const service::Env> env,
               std::shared_ptr<ConfigChannel> config) {
    auto [choice, seen] = config->get();
    for (;;) {
        std::optional<std::pair<settings::RelayConfig, std::uint64_t>> next;
        if (choice.enabled && choice.guid) {
            // run lives exactly as long as the wait below. Its destructor joins its threads, so
            // two runs never write the cursor and sent-id files at once.
            service::Run run(env, *choice.guid);
            next = config->changed(st, seen);
            // The run is dropped here, before the new choice is looked at.
        } else {
            // Dropping a run leaves its errors and the running flag in the status, so they are
            // cleared here. A change straight from one chat to another skips this branch, and the
            // forwarded count carries on.
            env->status->with([](RelayStatus& s) { s.reset(); });
            next = config->changed(st, seen);
        }
        if (!next) return;
        choice = std::move(next->first);
        seen = next->second;
    }
}

std::string Ctl::line() const {
    return status_->line();
}

json Ctl::status_json(const settings::RelayConfig& config) const {
    std::string text = line();
    // The lambda returns a copy, so the JSON is built without the lock. line() has to be called
    // outside with(), because the mutex is not recursive.
    auto checks = status_->with([](RelayStatus& s) { return s.checks; });
    json out;
    out["enabled"] = config.enabled;
    out["guid"] = config.guid ? json(*config.guid) : json(nullptr);
    out["line"] = std::move(text);
    if (checks) {
        json list = json::array();
        for (const auto& c : *checks) list.push_back(c);
        out["selftest"] = json{{"checks", std::move(list)}};
    } else {
        out["selftest"] = nullptr;
    }
    out["supported"] = true;
    return out;
}

Result<std::vector<chatdb::Chat>> Ctl::chats() const {
    // A default stop_token can never be stopped, so the wait ends only with a result and r is
    // dereferenced without a check.
    auto r = service::blocking(
        std::stop_token{}, [db = db_path_]() -> Result<std::vector<chatdb::Chat>> {
            auto conn = chatdb::open(db);
            if (!conn)
                return fail(l10n::t(
                    "relay.error.read_database",
                    {{"error", conn.error()}, {"fix", l10n::t("relay.fix.full_disk_access")}}));
            return chatdb::list_chats(*conn);
        });
    return std::move(*r);
}

Result<selftest::SelfTest> Ctl::selftest() const {
    auto r = service::blocking(std::stop_token{},
                               [db = db_path_, osa = osascript_]() -> Result<selftest::SelfTest> {
                                   return selftest::run(db, *osa);
                               });
    // A stored result reaches the status line and the heartbeat too; an error leaves the former
    // checks in place.
    if (*r) status_->with([&](RelayStatus& s) { s.checks = (*r)->checks; });
    return std::move(*r);
}

}  // namespace relay::ctl
