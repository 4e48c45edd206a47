// The device token in the system keychain (the Secret Service on Linux),
// through QtKeychain, never with its plain-text fallback.
#pragma once

#include <optional>
#include <string>

#include "settings.h"

namespace settings {

inline constexpr const char* kKeychainService = "io.orvane.desktop";
inline constexpr const char* kKeychainAccount = "device-token";

// Holds no state; each call addresses the one item by service and account.
// Callable from any thread once a QCoreApplication exists: every keychain job
// runs on one private thread with its own event loop, and the caller waits.
class KeyringStore : public TokenStore {
  public:
    std::optional<std::string> get() override;
    Result<> set(const std::string& token) override;
    Result<> clear() override;
};

}  // namespace settings
