#include "app/commands.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "jsonio.h"
#include "l10n.h"
#include "url.h"
#include "utf8.h"

namespace app {

namespace {

using jsonio::json;
using jsonio::ordered_json;

std::mutex hooks_mutex;
CommandHooks hooks;

// A value as an error names it, cut short: a page can send a text of any length.
std::string shown(const json& value) {
    auto text = jsonio::type_text(value);
    constexpr std::size_t kMax = 80;
    if (utf8::decode(text).size() <= kMax) return text;
    return std::string(utf8::prefix_chars(text, kMax)) + "…";
}

// The page's arguments of one call, read strictly: JSON types as sent, no
// key twice. Each reader names the key and the command in its error.
class Args {
  public:
    static Result<Args> parse(std::string_view command, std::string_view text) {
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
            return Args(command, json::object());
        auto doc = jsonio::parse(text, {.refuse_duplicate_keys = true});
        if (!doc)
            return fail("invalid arguments for command " + std::string(command) + ": " +
                        doc.error());
        if (!doc->is_object())
            return fail("invalid arguments for command " + std::string(command) +
                        ": invalid type: " + shown(*doc) + ", expected a map");
        return Args(command, std::move(*doc));
    }

    Result<std::string> text(std::string_view key) const {
        auto it = doc_.find(key);
        if (it == doc_.end()) return fail(missing(key));
        if (!it->is_string()) return fail(mismatch(key, *it, "a string"));
        return it->get<std::string>();
    }

    // Null and a missing key both mean absent.
    Result<std::optional<std::string>> optional_text(std::string_view key) const {
        auto it = doc_.find(key);
        if (it == doc_.end() || it->is_null()) return std::optional<std::string>();
        if (!it->is_string()) return fail(mismatch(key, *it, "a string"));
        return std::optional<std::string>(it->get<std::string>());
    }

    Result<bool> flag(std::string_view key) const {
        auto it = doc_.find(key);
        if (it == doc_.end()) return fail(missing(key));
        if (!it->is_boolean()) return fail(mismatch(key, *it, "a boolean"));
        return it->get<bool>();
    }

  private:
    Args(std::string_view command, json doc) : command_(command), doc_(std::move(doc)) {}

    std::string missing(std::string_view key) const {
        return "invalid arguments for command " + command_ + ": missing required key `" +
               std::string(key) + "`";
    }
    std::string mismatch(std::string_view key, const json& value, std::string_view want) const {
        return "invalid arguments for command " + command_ + ": key `" + std::string(key) +
               "`: invalid type: " + shown(value) + ", expected " + std::string(want);
    }

    std::string command_;
    json doc_;
};

// Unwraps a decoded argument or returns its error from the body.
#define TRY_ARG(var, expr)                            \
    auto var##_read = (expr);                         \
    if (!var##_read) return fail(var##_read.error()); \
    auto var = std::move(*var##_read)

const std::string kNull = "null";

// ---------------------------------------------------------------------------
// Commands that answer at once, on the caller's thread.

Result<std::string> get_catalog() {
    const auto& catalog = l10n::active();
    json messages = json::object();
    for (const auto& [key, text] : catalog.messages) messages[key] = text;
    return jsonio::dump(json{{"locale", catalog.code()}, {"messages", std::move(messages)}});
}

Result<std::string> get_settings(AppState& state, const Args&) {
    // The token itself never goes to the page.
    json result{{"has_token", state.creds->token().has_value()},
                {"hub_url", state.creds->hub_url()}};
    // Only when there is something to say: what a keychain change that was
    // reported as failed came to later.
    if (auto notice = state.creds->keychain_notice()) result["keychain_notice"] = *notice;
    // No token yet because the keychain has not given the one read at
    // start: whether one is saved is not known.
    if (state.creds->token_pending()) result["token_pending"] = true;
    return jsonio::dump(result);
}

Result<std::string> save_settings(AppState& state, const Args& args) {
    TRY_ARG(hub_url, args.text("hubUrl"));
    TRY_ARG(token, args.optional_text("token"));
    if (auto saved = state.creds->save(hub_url, token); !saved) return fail(saved.error());
    // A token saved just now may let a waiting upload go at once.
    state.runner->wake();
    std::function<void()> saved_hook;
    {
        std::lock_guard lock(hooks_mutex);
        saved_hook = hooks.settings_saved;
    }
    if (saved_hook) saved_hook();
    return kNull;
}

Result<std::string> list_uploads(AppState& state, const Args&) {
    return state.runner->views_json();
}

Result<std::string> retry_upload(AppState& state, const Args& args) {
    TRY_ARG(id, args.text("id"));
    if (auto r = state.runner->retry(id); !r) return fail(r.error());
    return kNull;
}

Result<std::string> relay_status(AppState& state, const Args&) {
    return jsonio::dump(state.ctl.status_json(state.creds->relay()));
}

Result<std::string> relay_save(AppState& state, const Args& args) {
    TRY_ARG(enabled, args.flag("enabled"));
    TRY_ARG(guid, args.optional_text("guid"));
    // Stored trimmed: blanks copied along with a chat id would name no chat.
    std::optional<std::string> chat;
    if (guid) {
        auto trimmed = utf8::trim(*guid);
        if (!trimmed.empty()) chat = std::string(trimmed);
    }
    if (enabled && !chat) return fail(l10n::t("error.relay_pick_chat"));
    settings::RelayConfig choice{enabled, std::move(chat)};
    if (auto r = state.creds->set_relay(choice); !r) return fail(r.error());
    state.ctl.config().send(std::move(choice));
    return kNull;
}

Result<std::string> plugins_auto(AppState& state, const Args& args) {
    TRY_ARG(enabled, args.flag("enabled"));
    if (auto r = state.plugins->set_auto_update(enabled); !r) return fail(r.error());
    return kNull;
}

// ---------------------------------------------------------------------------
// Commands that run on a thread of their own.

Result<std::string> test_connection(AppState& state, const Args& args) {
    TRY_ARG(typed_url, args.text("hubUrl"));
    TRY_ARG(typed_token, args.optional_text("token"));
    auto hub_url = hub::normalize_hub_url(typed_url);
    if (!hub_url) return fail(hub_url.error().text());

    std::string token;
    const bool typed = typed_token && !utf8::trim(*typed_token).empty();
    if (!typed && url::same_origin(*hub_url, state.creds->hub_url())) {
        // The keychain may not have given the token read at start yet: that
        // is no missing token. Waited for as long as a hub call may take.
        const auto& changes = state.creds->token_changes();
        const auto until = std::chrono::steady_clock::now() + hub::kTimeout;
        for (;;) {
            const auto seen = changes.count();
            if (!state.creds->token_pending()) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) return fail(l10n::t("settings.token_reading"));
            changes.wait_for({}, until - now, seen);
        }
    }
    if (typed) {
        token = std::string(utf8::trim(*typed_token));
    } else if (auto saved = state.creds->session();
               saved && url::same_origin(*hub_url, saved->hub_url)) {
        // The stored token was made for the saved hub: a test of any other
        // address would hand it to a server it does not belong to.
        token = std::string(utf8::trim(saved->token));
    }
    if (token.empty()) return fail(l10n::t("error.no_token"));

    auto raw = hub::raw_request(*state.client, hub::Session{*hub_url, token}, "GET", "me");
    if (!raw) return fail(raw.error().text());
    auto me = hub::decode<hub::Me>(*raw);
    if (!me) return fail(me.error().text());
    return hub::write(*me);
}

Result<std::string> relay_chats(AppState& state, const Args&) {
    auto chats = state.ctl.chats();
    if (!chats) return fail(chats.error());
    return jsonio::dump(json(*chats));
}

Result<std::string> relay_selftest(AppState& state, const Args&) {
    auto report = state.ctl.selftest();
    if (!report) return fail(report.error());
    return jsonio::dump(json(*report));
}

Result<std::string> plugins_status(AppState& state, const Args&) {
    // The saved address, not the one in the page's field.
    auto fetched = state.plugins->refresh(*state.client, state.creds->hub_url());
    json items = json::array();
    for (const auto& view : state.plugins->views()) items.push_back(plugins::to_json(view));
    return jsonio::dump(json{{"auto_update", state.plugins->state().auto_update},
                             {"error", fetched ? json() : json(fetched.error())},
                             {"items", std::move(items)}});
}

Result<std::string> plugin_install(AppState& state, const Args& args) {
    TRY_ARG(host, args.text("host"));
    auto done = state.plugins->install(*state.client, state.creds->hub_url(), host);
    if (!done) return fail(done.error());
    auto sentence =
        l10n::t("plugins.done.installed", {{"host", done->host_name}, {"version", done->version}});
    if (done->debug_mode) sentence += " " + l10n::t("plugins.done.debug_mode");
    return jsonio::dump(json(sentence));
}

Result<std::string> plugin_remove(AppState& state, const Args& args) {
    TRY_ARG(host, args.text("host"));
    auto host_name = state.plugins->remove(host);
    if (!host_name) return fail(host_name.error());
    return jsonio::dump(json(l10n::t("plugins.done.removed", {{"host", *host_name}})));
}

#undef TRY_ARG

// ---------------------------------------------------------------------------
// Dispatch

using Body = Result<std::string> (*)(AppState&, const Args&);

// Where a command's body runs.
enum class Runs {
    AtOnce,  // on the caller's thread, before handle_command returns
    Task,    // on a thread of its own
    InTurn,  // on the settings writer, after every such call before it
};

struct Command {
    std::string_view name;
    Body body;  // null for get_catalog, the one command without the state
    Runs runs;
};

constexpr std::array<Command, 14> kCommands = {{
    {"get_catalog", nullptr, Runs::AtOnce},
    {"get_settings", get_settings, Runs::AtOnce},
    {"save_settings", save_settings, Runs::InTurn},
    {"test_connection", test_connection, Runs::Task},
    {"list_uploads", list_uploads, Runs::AtOnce},
    {"retry_upload", retry_upload, Runs::AtOnce},
    {"relay_status", relay_status, Runs::AtOnce},
    {"relay_save", relay_save, Runs::InTurn},
    {"relay_chats", relay_chats, Runs::Task},
    {"relay_selftest", relay_selftest, Runs::Task},
    {"plugins_auto", plugins_auto, Runs::AtOnce},
    {"plugins_status", plugins_status, Runs::Task},
    {"plugin_install", plugin_install, Runs::Task},
    {"plugin_remove", plugin_remove, Runs::Task},
}};

// The two commands that write settings.json (and the keychain) run here, one
// at a time in the order they came: each writes the whole file from what it
// last read, so two at once could undo each other. A save may wait minutes
// on the keychain's unlock prompt; the caller's thread (the one that runs
// the windows) never waits with it.
class SettingsWriter {
  public:
    static SettingsWriter& instance() {
        // Never destroyed: its thread may still wait for work at exit.
        static auto* writer = new SettingsWriter;
        return *writer;
    }

    // False when its thread cannot be started; the job then never runs.
    bool post(std::function<void()> job) {
        std::lock_guard lock(m_);
        if (!started_) {
            try {
                std::thread([this] { serve(); }).detach();
            } catch (const std::system_error&) {
                return false;
            }
            started_ = true;
        }
        jobs_.push_back(std::move(job));
        cv_.notify_one();
        return true;
    }

  private:
    [[noreturn]] void serve() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool started_ = false;
};

const Command* find(std::string_view name) {
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

// Looks the state up, reads the arguments, runs the body; nothing thrown
// gets past here.
Result<std::string> run(const Command& command, const std::shared_ptr<AppState>& state,
                        std::string_view args_json) {
    const std::string name(command.name);
    try {
        if (!command.body) return get_catalog();
        if (!state)
            return fail("command " + name +
                        " cannot run yet: the application state (argument `state`) is not set up");
        auto args = Args::parse(name, args_json);
        if (!args) return fail(args.error());
        return command.body(*state, *args);
    } catch (const std::exception& e) {
        return fail("command " + name + " ended abnormally: " + e.what());
    } catch (...) {
        return fail("command " + name + " ended abnormally");
    }
}

// Hands the one answer over; a throwing callback is the caller's fault and
// must not make the command answer twice.
void deliver(const std::function<void(Result<std::string>)>& answer, Result<std::string> result) {
    if (!answer) return;
    try {
        answer(std::move(result));
    } catch (...) {
    }
}

}  // namespace

void set_command_hooks(CommandHooks next) {
    std::lock_guard lock(hooks_mutex);
    hooks = std::move(next);
}

bool is_command(std::string_view name) {
    return find(name) != nullptr;
}

bool handle_command(const std::shared_ptr<AppState>& state, CommandCall call) {
    const Command* command = find(call.name);
    if (!command) return false;

    if (command->runs == Runs::AtOnce) {
        deliver(call.answer, run(*command, state, call.args_json));
        return true;
    }
    // The call moves into the thread only once the thread exists, so a
    // failed start can still answer it here.
    auto shared_call = std::make_shared<CommandCall>(std::move(call));
    auto job = [command, state, shared_call] {
        deliver(shared_call->answer, run(*command, state, shared_call->args_json));
    };
    const std::string cannot_start = "command " + std::string(command->name) + " could not start";
    if (command->runs == Runs::InTurn) {
        if (!SettingsWriter::instance().post(std::move(job)))
            deliver(shared_call->answer, fail(cannot_start));
        return true;
    }
    try {
        std::thread(std::move(job)).detach();
    } catch (const std::system_error& e) {
        deliver(shared_call->answer, fail(cannot_start + ": " + e.what()));
    }
    return true;
}

}  // namespace app
