// Credentials the test can change between calls.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "hub.h"

namespace testsupport {

class FakeCreds final : public hub::Credentials {
  public:
    FakeCreds(std::string url, std::optional<std::string> token)
        : url_(std::move(url)), token_(std::move(token)) {}
    std::string hub_url() const override {
        std::lock_guard l(m_);
        return url_;
    }
    std::optional<std::string> token() const override {
        std::lock_guard l(m_);
        ++token_reads_;
        return token_;
    }
    void set(std::string url, std::optional<std::string> token) {
        std::lock_guard l(m_);
        url_ = std::move(url);
        token_ = std::move(token);
    }
    int token_reads() const {
        std::lock_guard l(m_);
        return token_reads_;
    }

  private:
    mutable std::mutex m_;
    std::string url_;
    std::optional<std::string> token_;
    mutable int token_reads_ = 0;
};

}  // namespace testsupport
