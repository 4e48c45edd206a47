// The persisted settings (hub address and relay choice) and the device
// token, held in memory as the one credentials source of every hub call.
#pragma once

#include <filesystem>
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

// Where the device token is kept.
class TokenStore {
  public:
    virtual ~TokenStore() = default;
    // The stored token, or none; never fails (failures are logged).
    virtual std::optional<std::string> get() = 0;
    // Creates or replaces the stored token.
    virtual Result<> set(const std::string& token) = 0;
    // Removes it; nothing stored is success too.
    virtual Result<> clear() = 0;
};

// A token store in memory, with failures that tests can switch on.
class MemoryStore : public TokenStore {
  public:
    explicit MemoryStore(std::optional<std::string> initial = std::nullopt)
        : value_(std::move(initial)) {}
    std::optional<std::string> get() override;
    Result<> set(const std::string& token) override;
    Result<> clear() override;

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

class AppCreds : public hub::Credentials {
  public:
    // Never fails: a missing, unreadable or unusable file, or a stored
    // address the hub rules refuse, gives the defaults. Reads the token once.
    static std::shared_ptr<AppCreds> load(std::filesystem::path path,
                                          std::shared_ptr<TokenStore> store);

    // Saves the typed address (normalised) and the token: none keeps the
    // stored one, blank removes it, anything else is stored trimmed. An
    // address on another origin without a new token removes the stored
    // token, so it never goes to a hub it was not made for.
    Result<> save(std::string_view hub_url, std::optional<std::string_view> token);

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
    std::filesystem::path path_;
    std::shared_ptr<TokenStore> store_;
    // One lock for both, so a reader never pairs a new token with an old
    // address (or the reverse).
    mutable std::shared_mutex mu_;
    Settings settings_;
    std::optional<std::string> token_;
};

}  // namespace settings
