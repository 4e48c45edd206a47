// The device token in the system keychain (the Secret Service on Linux),
// through QtKeychain, never with its plain-text fallback.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "settings.h"

namespace settings {

inline constexpr const char* kKeychainService = "io.orvane.desktop";
inline constexpr const char* kKeychainAccount = "device-token";

// Long enough for a person to answer the keychain's unlock prompt.
inline constexpr std::chrono::milliseconds kKeychainAnswerLimit = std::chrono::minutes(2);

// Holds no state; each call addresses the one item by service and account.
// Callable from any thread once a QCoreApplication exists: every keychain job
// runs on one private thread with its own event loop, one job at a time, and
// the caller waits for it, at most `limit` (queueing included): an unlock
// prompt that nobody answers would otherwise hold the caller for ever. A call
// that runs out of time gives its job up: one still queued never starts, so a
// token reported as not saved is never saved later; one already under way
// cannot be stopped, and when a save or removal of that kind ends, one
// "keychain: " line on standard error says what it did after all.
class KeyringStore : public TokenStore {
  public:
    explicit KeyringStore(std::chrono::milliseconds limit = kKeychainAnswerLimit) : limit_(limit) {}
    std::optional<std::string> get() override;
    Result<> set(const std::string& token) override;
    Result<> clear() override;

  private:
    std::chrono::milliseconds limit_;
};

}  // namespace settings
