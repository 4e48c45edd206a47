/*
 * Keeps the hub address and relay choice in a JSON file and the device token in a TokenStore, and
 * answers readers from copies in memory. AppCreds::load fills the settings from the file, while
 * the token arrives through take_start_read, possibly later and on another thread. save changes
 * store, file and memory in a fixed order; a store change that ends after its save has failed
 * comes back through late to settle_late. mu_ guards the copies and is not held during file writes
 * or store changes; where file_mu_ is needed too, it is taken first.
 */
#include "settings.h"

#include <cstdio>

#include "config.h"
#include "diag.h"
#include "jsonio.h"
#include "store.h"
#include "utf8.h"

namespace settings {

namespace {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string out;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // fread returns 0 at the end of the file and on an error alike, so without this check a
    // half-read file would pass as whole. It has to come before fclose, which ends the stream.
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return std::nullopt;
    return out;
}

// A control character would end up inside the Authorization header.
bool has_control_char(std::string_view s) {
    // Works on code points, not bytes: "À" is stored as C3 80, and a byte test for 80 to 9F would
    // refuse it.
    for (char32_t c : utf8::decode(s))
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    return false;
}

}  // namespace

Settings defaults() {
    return Settings{std::string(config::kDefaultHubUrl), RelayConfig{}};
}

Result<Settings> parse(std::string_view text) {
    auto doc = jsonio::parse(text, {.refuse_duplicate_keys = true});
    if (!doc) return fail(doc.error());
    auto hub_url = jsonio::get_string(*doc, "hub_url");
    if (!hub_url) return fail(hub_url.error());
    Settings s{std::move(*hub_url), RelayConfig{}};
    auto relay = doc->find("relay");
    // A missing relay is accepted and leaves it off with no chat; one that is present must be an
    // object with a readable enabled.
    if (relay != doc->end()) {
        if (!relay->is_object()) return fail("invalid type: `relay` is not a map");
        auto enabled = jsonio::get_bool(*relay, "enabled");
        if (!enabled) return fail(enabled.error());
        auto guid = jsonio::get_opt_string(*relay, "guid");
        if (!guid) return fail(guid.error());
        s.relay = RelayConfig{*enabled, std::move(*guid)};
    }
    return s;
}

std::string serialize(const Settings& s) {
    jsonio::ordered_json relay = jsonio::ordered_json::object();
    relay["enabled"] = s.relay.enabled;
    // Without a chosen chat the key is still written, with the value null.
    relay["guid"] = s.relay.guid ? jsonio::ordered_json(*s.relay.guid) : jsonio::ordered_json();
    jsonio::ordered_json j = jsonio::ordered_json::object();
    j["hub_url"] = s.hub_url;
    j["relay"] = std::move(relay);
    return jsonio::dump_pretty(j);
}

// ---------------------------------------------------------------------------

std::optional<std::string> MemoryStore::get() {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so failed reads count too.
    ++gets_;
    if (fail_get_) {
        diag::line("keychain read failed: " + *fail_get_);
        return std::nullopt;
    }
    return value_;
}

// The late callback is ignored: a failure here is final, leaves value_ as it was, and unsettled
// keeps the base class's false.
Result<> MemoryStore::set(const std::string& token, LateChange) {
    std::lock_guard lock(mu_);
    if (fail_set_) return fail(*fail_set_);
    value_ = token;
    return {};
}

Result<> MemoryStore::clear(LateChange) {
    std::lock_guard lock(mu_);
    if (fail_clear_) return fail(*fail_clear_);
    value_.reset();
    return {};
}

std::optional<std::string> MemoryStore::value() const {
    std::lock_guard lock(mu_);
    return value_;
}

void MemoryStore::fail_get(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    fail_get_ = std::move(error);
}

void MemoryStore::fail_set(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    fail_set_ = std::move(error);
}

void MemoryStore::fail_clear(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    fail_clear_ = std::move(error);
}

int MemoryStore::gets() const {
    std::lock_guard lock(mu_);
    return gets_;
}

// ---------------------------------------------------------------------------

AppCreds::AppCreds(std::filesystem::path path, std::shared_ptr<TokenStore> store, Settings s,
                   std::optional<std::string> token)
    : path_(std::move(path)),
      store_(std::move(store)),
      settings_(std::move(s)),
      token_(std::move(token)) {}

std::shared_ptr<AppCreds> AppCreds::load(std::filesystem::path path,
                                         std::shared_ptr<TokenStore> store, StartReadSink heard) {
    Settings s = defaults();
    if (auto text = read_whole(path)) {
        if (auto parsed = parse(*text)) {
            // Kept as written (the normalised form is only the check), but
            // trimmed, so every later parse sees what the check accepted.
            parsed->hub_url = std::string(utf8::trim(parsed->hub_url));
            // A refused address drops the whole file, so the relay choice falls back to its
            // default as well.
            if (hub::normalize_hub_url(parsed->hub_url)) s = std::move(*parsed);
        }
    }
    // The object must exist before the read starts, because a store may call the sink before
    // read_at_start returns, as the default one does. The store is copied, not moved, since the
    // next statement still uses it.
    auto creds = std::make_shared<AppCreds>(std::move(path), store, std::move(s), std::nullopt);
    store->read_at_start(
        [weak = std::weak_ptr<AppCreds>(creds), heard = std::move(heard)](const StartRead& read) {
            // The weak pointer lets a slow read outlive the object without keeping it alive; once
            // it is gone, heard is not told either.
            auto self = weak.lock();
            if (!self) return;
            // Memory takes the read first and releases mu_ on return, so heard can already call
            // the getters and finds the new state.
            self->take_start_read(read);
            if (heard) heard(read);
        });
    return creds;
}

void AppCreds::take_start_read(const StartRead& read) {
    std::unique_lock lock(mu_);
    if (!read.done) {
        // Remembered so that the final read replaces or removes the waiting notice; a read that
        // ends at once leaves notice_ alone.
        start_read_waited_ = true;
        notice_ = read.locked ? "The system keychain is locked: Sabrook signs in with the "
                                "device token once it is unlocked."
                              : "The system keychain has not answered yet: Sabrook signs in "
                                "with the device token once it answers.";
        return;
    }
    // The store runs its jobs one at a time, so what it read is what every
    // change made before it left there, and no later change has reached
    // memory yet.
    token_read_ = true;
    token_ = read.token;
    // Under the lock, so no reader sees the read ended before the change.
    token_changed();
    if (start_read_waited_) {
        if (read.token)
            notice_ =
                "The system keychain answered late: Sabrook read the device token and uses it now.";
        else
            notice_.reset();
    }
}

bool AppCreds::token_read() const {
    std::shared_lock lock(mu_);
    return token_read_;
}

bool AppCreds::token_pending() const {
    std::shared_lock lock(mu_);
    // A token that a save put in memory while the read was still waiting ends the pending state
    // early.
    return !token_read_ && !token_;
}

// An error does not prove that the old file is still in place: atomic_write also reports a failed
// sync of the folder after the rename.
Result<> AppCreds::write(const std::filesystem::path& path, const Settings& s) {
    if (auto ec = store::atomic_write(path, serialize(s))) return fail(ec.message());
    return {};
}

Result<> AppCreds::save(std::string_view typed_url, std::optional<std::string_view> typed_token) {
    // Both inputs are checked before anything is changed, so a refused address or token leaves
    // store, file and memory untouched.
    auto normalized = hub::normalize_hub_url(typed_url);
    if (!normalized) return fail(normalized.error().text());

    std::optional<std::string> new_token;
    // No typed token leaves new_token unset, while a blank one becomes an empty string; the
    // branches after the file write depend on that difference.
    if (typed_token) {
        new_token = std::string(utf8::trim(*typed_token));
        if (has_control_char(*new_token))
            return fail("The device token must not contain control characters.");
    }

    // A keychain change still under way could land after this save and undo
    // it.
    if (store_->unsettled())
        return fail(
            "the system keychain has not answered an earlier change of the token yet; "
            "try again once it has");

    Settings next;
    std::string old_url;
    {
        std::shared_lock lock(mu_);
        next = Settings{*normalized, settings_.relay};
        old_url = settings_.hub_url;
    }
    // The old address may be held as the file had it, so it is normalised before comparing. If
    // that fails, it counts as moved and the token is removed.
    auto old_origin = hub::normalize_hub_url(old_url);
    const bool origin_moved = !old_origin || *old_origin != *normalized;

    // A token belongs to its hub: on a move to another origin it goes before
    // the new address is written, so no failure or restart can pair it with
    // the new hub. The store is cleared even when nothing is cached: a read
    // that failed at start leaves a stored token unseen until the next start.
    bool cleared = false;
    if (origin_moved) {
        // The intent names no address because the file still has the old one: if this removal
        // fails but lands later, only the token goes. A failure here ends the save with address
        // and file unchanged.
        if (auto r = store_->clear(late({std::nullopt, std::nullopt, false})); !r) return r;
        cleared = true;
        std::unique_lock lock(mu_);
        token_.reset();
        token_changed();
    }

    // If this fails after a move, memory keeps the old address without a token, which matches the
    // store just cleared.
    if (auto w = write(path_, next); !w) return w;

    // What the cached token becomes; unset means unchanged.
    std::optional<std::optional<std::string>> token_after;
    if (new_token && !new_token->empty()) {
        // By now the file holds the new address, so the intent carries it: should the token be
        // stored late, memory must take both together.
        if (auto r = store_->set(*new_token, late({next.hub_url, *new_token, true})); !r) return r;
        token_after = std::optional<std::string>(*new_token);
    } else if (new_token && !cleared) {
        if (auto r = store_->clear(late({next.hub_url, std::nullopt, false})); !r) return r;
        // The outer optional is set and holds none, meaning removed. Assigning std::nullopt would
        // reset the outer one and read as unchanged.
        token_after = std::optional<std::string>();
    }

    // Reached only once file and store have both accepted the change; address and token then
    // change under one lock, so session cannot see half of it.
    std::unique_lock lock(mu_);
    settings_ = std::move(next);
    if (token_after) {
        token_ = std::move(*token_after);
        token_changed();
    }
    notice_.reset();
    return {};
}

// weak_from_this needs an object owned by a shared_ptr, as load makes it; otherwise lock gives
// null and the late result is dropped.
LateChange AppCreds::late(Intent intent) {
    return [weak = weak_from_this(), intent = std::move(intent)](std::optional<bool> done) {
        if (auto self = weak.lock()) self->settle_late(intent, done);
    };
}

void AppCreds::settle_late(const Intent& intent, std::optional<bool> done) {
    // For the settings page, which said the save failed.
    const std::string change = intent.saves ? "saved" : "removed";
    std::string notice = "The system keychain answered late: ";
    if (!done)
        notice += "whether the token was " + change + " is unknown.";
    else if (!*done)
        notice += "the token was not " + change + ".";
    else
        notice += "the token was " + change + " after all" +
                  (intent.saves ? ", and Sabrook uses it now." : ".");
    // Held until the rewrite is done, so set_relay cannot write between the copy taken here and
    // the file. mu_ is released earlier, so readers do not wait for the disk.
    std::lock_guard file_lock(file_mu_);
    std::optional<Settings> rewrite;
    {
        std::unique_lock lock(mu_);
        notice_ = notice;
        // An unknown or failed change only updates the notice; token and address stay as they are.
        if (!done || !*done) return;
        token_ = intent.token;
        token_changed();
        // The save wrote its address before the keychain change; a relay
        // choice saved since then wrote the old one back.
        if (intent.hub_url) {
            // Say a save to B wrote the file but its token change failed, so memory stayed at A,
            // and set_relay then wrote A again. Now memory takes B, and the file gets B with the
            // current relay choice.
            settings_.hub_url = *intent.hub_url;
            rewrite = settings_;
        }
    }
    if (rewrite) {
        // The save has already returned, so a failed write can only be logged; memory keeps the
        // new address.
        if (auto w = write(path_, *rewrite); !w)
            diag::line("settings: cannot write " + path_.string() + ": " + w.error());
    }
}

std::optional<std::string> AppCreds::keychain_notice() const {
    std::shared_lock lock(mu_);
    return notice_;
}

RelayConfig AppCreds::relay() const {
    std::shared_lock lock(mu_);
    return settings_.relay;
}

Result<> AppCreds::set_relay(const RelayConfig& relay) {
    std::lock_guard file_lock(file_mu_);
    Settings next;
    {
        std::shared_lock lock(mu_);
        next = Settings{settings_.hub_url, relay};
    }
    // The file goes first: if the write fails, memory keeps the old choice and the caller gets the
    // error.
    if (auto w = write(path_, next); !w) return w;
    std::unique_lock lock(mu_);
    settings_.relay = relay;
    return {};
}

std::string AppCreds::hub_url() const {
    std::shared_lock lock(mu_);
    return settings_.hub_url;
}

std::optional<std::string> AppCreds::token() const {
    std::shared_lock lock(mu_);
    return token_;
}

// Copies address and token under one lock; calling hub_url and then token could straddle a save
// and pair values from before and after it. Without a token there is no session.
std::optional<hub::Session> AppCreds::session() const {
    std::shared_lock lock(mu_);
    if (!token_) return std::nullopt;
    return hub::Session{settings_.hub_url, *token_};
}

}  // namespace settings
