// The persisted settings (hub address and relay choice) and the device
// token, held in memory as the one credentials source of every hub call.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "hub.h"
#include "result.h"

namespace settings {

struct RelayConfig {
    bool enabled = false;
    std::optional<std::string> guid;  // the chosen group chat
    bool operator==(const RelayConfig&) const = default;
};

struct Settings {
    std::string hub_url;
    RelayConfig relay;
    bool operator==(const Settings&) const = default;
};

// The built-in defaults: the default hub address, relay off with no chat.
Settings defaults();

// Reads settings.json text by the loose reading rules; the error is only
// for tests (callers fall back to the defaults silently).
Result<Settings> parse(std::string_view text);
// settings.json's text: two-space indent, no final newline.
std::string serialize(const Settings& s);

// What a change of the stored token came to after its caller had been
// answered that it was not made (the store stopped waiting for it): true
// when it was made after all, false when not, none when that cannot be told.
using LateChange = std::function<void(std::optional<bool> done)>;

// Where the read of the stored token at start has got to. Not done: the
// store could not read it yet (`why`: the keychain is locked, or did not
// answer) and reads it again once the keychain unlocks or answers.
struct StartRead {
    bool done = true;
    std::optional<std::string> token;  // once done: what the store holds
    std::string why;
    bool locked = false;  // not done because the keychain is locked
};
using StartReadSink = std::function<void(const StartRead&)>;

// Where the device token is kept.
class TokenStore {
  public:
    virtual ~TokenStore() = default;
    // The stored token, or none; never fails (failures are logged).
    virtual std::optional<std::string> get() = 0;
    // Creates or replaces the stored token. `late` is called once, from any
    // thread, if the change can still end after this call failed.
    virtual Result<> set(const std::string& token, LateChange late = {}) = 0;
    // Removes it; nothing stored is success too. `late` as for set.
    virtual Result<> clear(LateChange late = {}) = 0;
    // Whether a change that failed that way has not ended yet: another
    // change now would race it.
    virtual bool unsettled() const { return false; }
    // The read at start, which must not hold its caller: `sink` hears, from
    // any thread, each time the read cannot be done yet, then once what it
    // read. The store reads at once unless it overrides this.
    virtual void read_at_start(StartReadSink sink) { sink({true, get(), {}, false}); }
};

// A token store in memory, with failures that tests can switch on.
class MemoryStore : public TokenStore {
  public:
    explicit MemoryStore(std::optional<std::string> initial = std::nullopt)
        : value_(std::move(initial)) {}
    std::optional<std::string> get() override;
    Result<> set(const std::string& token, LateChange late = {}) override;
    Result<> clear(LateChange late = {}) override;

    std::optional<std::string> value() const;
    // A failed read gives none and logs the line the keychain's would.
    void fail_get(std::optional<std::string> error);
    void fail_set(std::optional<std::string> error);
    void fail_clear(std::optional<std::string> error);
    int gets() const;

  private:
    mutable std::mutex mu_;
    std::optional<std::string> value_;
    std::optional<std::string> fail_get_, fail_set_, fail_clear_;
    int gets_ = 0;
};

class AppCreds : public hub::Credentials, public std::enable_shared_from_this<AppCreds> {
  public:
    // Never fails: a missing, unreadable or unusable file, or a stored
    // address the hub rules refuse, gives the defaults. Starts the store's
    // read of the token (TokenStore::read_at_start) and returns without
    // waiting for a store that does not answer at once: until the read is
    // done there is no token, and a read the keychain holds up is taken
    // into memory when it ends. `heard`, when given, is told each step of
    // that read once memory has taken it.
    static std::shared_ptr<AppCreds> load(std::filesystem::path path,
                                          std::shared_ptr<TokenStore> store,
                                          StartReadSink heard = {});
    // Whether the read at start has ended with what the store holds.
    bool token_read() const;
    // No token yet, and the read at start has not ended.
    bool token_pending() const override;

    // Saves the typed address (normalised) and the token: none keeps the
    // stored one, blank removes it, anything else is stored trimmed. An
    // address on another origin without a new token removes the stored
    // token, so it never goes to a hub it was not made for.
    //
    // A keychain change that failed because the keychain stopped answering
    // may still be made later (TokenStore::set). Until it has ended, saves
    // are refused; when it was made after all, memory takes the change as
    // the save would have (the address that went with it included, written
    // to the file again), and keychain_notice says what happened.
    Result<> save(std::string_view hub_url, std::optional<std::string_view> token);

    // What the last keychain change that ended after its save had failed
    // came to, for the settings page; none once a later save succeeded.
    std::optional<std::string> keychain_notice() const;

    RelayConfig relay() const;
    // Stores the choice as given; checking it is the caller's job.
    Result<> set_relay(const RelayConfig& relay);

    // Writes settings.json; the error is the system's description.
    static Result<> write(const std::filesystem::path& path, const Settings& s);

    std::string hub_url() const override;
    std::optional<std::string> token() const override;
    std::optional<hub::Session> session() const override;

    AppCreds(std::filesystem::path path, std::shared_ptr<TokenStore> store, Settings s,
             std::optional<std::string> token);

  private:
    // What a late keychain change does to memory when it was made: the
    // address to take (none: keep) and the token to hold (none: no token).
    struct Intent {
        std::optional<std::string> hub_url;
        std::optional<std::string> token;
        bool saves;  // a token save, not a removal
    };
    LateChange late(Intent intent);
    void settle_late(const Intent& intent, std::optional<bool> done);
    void take_start_read(const StartRead& read);

    std::filesystem::path path_;
    std::shared_ptr<TokenStore> store_;
    // Held by every write of the file but save's own (saves come one at a
    // time, never beside a late change): a late change and set_relay each
    // write what memory holds, and one must not undo the other.
    std::mutex file_mu_;
    // One lock for both, so a reader never pairs a new token with an old
    // address (or the reverse).
    mutable std::shared_mutex mu_;
    Settings settings_;
    std::optional<std::string> token_;
    std::optional<std::string> notice_;
    bool token_read_ = false;
    bool start_read_waited_ = false;
};

}  // namespace settings
