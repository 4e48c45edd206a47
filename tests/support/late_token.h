// A token store whose read at start ends only when the test says so, as a
// keychain that is locked or slow to answer does, and the credentials of a
// program started over it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "settings.h"

namespace testsupport {

class LateStore final : public settings::MemoryStore {
  public:
    void read_at_start(settings::StartReadSink sink) override {
        std::lock_guard lock(mu_);
        sink_ = std::move(sink);
    }
    // Ends the read at start with `token` as what the keychain holds.
    void answer(std::optional<std::string> token) {
        if (token)
            (void)set(*token);
        else
            (void)clear();
        settings::StartReadSink sink;
        {
            std::lock_guard lock(mu_);
            sink = sink_;
        }
        if (!sink) throw std::logic_error("no read at start to answer");
        sink({true, value(), {}, false});
    }

  private:
    std::mutex mu_;
    settings::StartReadSink sink_;
};

// Credentials loaded from a settings file naming `hub_url`, their token's
// read at start left to `store`.
inline std::shared_ptr<settings::AppCreds> late_creds(const std::filesystem::path& dir,
                                                      const std::string& hub_url,
                                                      std::shared_ptr<LateStore> store) {
    std::filesystem::create_directories(dir);
    auto path = dir / "settings.json";
    if (!settings::AppCreds::write(path, settings::Settings{hub_url, {}}))
        throw std::runtime_error("cannot write " + path.string());
    return settings::AppCreds::load(path, std::move(store));
}

// Credentials that stand for others and note each thread that looked for
// the token, so a test knows every loop has had its pass.
class WatchedCreds final : public hub::Credentials {
  public:
    explicit WatchedCreds(std::shared_ptr<const hub::Credentials> inner)
        : inner_(std::move(inner)) {}
    std::string hub_url() const override { return inner_->hub_url(); }
    std::optional<std::string> token() const override {
        note();
        return inner_->token();
    }
    std::optional<hub::Session> session() const override {
        note();
        return inner_->session();
    }
    bool token_pending() const override {
        note();
        return inner_->token_pending();
    }
    const rt::Changes& token_changes() const override { return inner_->token_changes(); }
    std::size_t lookers() const {
        std::lock_guard lock(mu_);
        return lookers_.size();
    }

  private:
    void note() const {
        std::lock_guard lock(mu_);
        lookers_.insert(std::this_thread::get_id());
    }
    std::shared_ptr<const hub::Credentials> inner_;
    mutable std::mutex mu_;
    mutable std::set<std::thread::id> lookers_;
};

}  // namespace testsupport
