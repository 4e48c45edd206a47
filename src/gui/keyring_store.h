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

// Long enough for a person to answer the keychain's unlock prompt (the read
// at start has no limit: nobody waits for it).
inline constexpr std::chrono::milliseconds kKeychainAnswerLimit = std::chrono::minutes(2);

// Holds no state; each call addresses the one item by service and account.
// Callable from any thread once a QCoreApplication exists: every keychain job
// runs on one private thread with its own event loop, one job at a time, and
// the caller waits for it, at most `limit` (queueing included): an unlock
// prompt that nobody answers would otherwise hold the caller for ever. A call
// that runs out of time gives its job up: one still queued never starts, so a
// token reported as not saved is never saved later; one already under way
// cannot be stopped.
//
// A save or removal that D-Bus gave up on (its own time-out, or no reply) may
// still be carried out once the keychain answers, so its outcome is unknown,
// not failed: the item is read back, again until the keychain answers, before
// any other job runs, and the change counts as done when the item holds what
// it was to hold. When its caller is still waiting that is the answer, and
// one "keychain: " line says the read-back decided it; when the caller gave
// up meanwhile, one "keychain: " line says what the change came to and its
// LateChange hears it.
class KeyringStore : public TokenStore {
  public:
    explicit KeyringStore(std::chrono::milliseconds limit = kKeychainAnswerLimit) : limit_(limit) {}
    std::optional<std::string> get() override;
    // Never waits, and has no limit: the token is told when the keychain
    // gives it, however late. A read that D-Bus gave up on is asked again
    // until the keychain answers; one that found the keychain locked, once
    // the item is unlocked (looked at every few seconds, without a prompt).
    // The first such failure writes one "keychain read failed: " line, and a
    // token read after it one "keychain: " line.
    void read_at_start(StartReadSink sink) override;
    Result<> set(const std::string& token, LateChange late = {}) override;
    Result<> clear(LateChange late = {}) override;
    // True from a change's giving up until its late outcome has been told.
    bool unsettled() const override;

    // How many read-backs have started in this process (for tests that wait
    // for a D-Bus time-out to have happened).
    static int read_backs();

  private:
    std::chrono::milliseconds limit_;
};

}  // namespace settings
