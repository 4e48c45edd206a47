// Sending into a Messages chat by running `osascript`. The message text and
// chat id reach the script only as run arguments, never as script source, so
// no text can change what the script does.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace relay::sender {

// A send that takes longer than this is taken as hung: killed and reported.
inline constexpr std::chrono::milliseconds kSendLimit{std::chrono::seconds(60)};
// The probe may wait while macOS asks the user for permission.
inline constexpr std::chrono::milliseconds kProbeLimit{std::chrono::seconds(180)};

// Runs `osascript` with arguments: its trimmed standard output on exit status
// 0, else its trimmed standard error (possibly empty) as the error text.
class Osascript {
  public:
    virtual ~Osascript() = default;
    virtual Result<std::string> run(const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) const = 0;
};

// The real program, found through PATH. A run past `limit` is killed and
// reported as an error.
class RealOsascript final : public Osascript {
  public:
    Result<std::string> run(const std::vector<std::string>& args,
                            std::chrono::milliseconds limit) const override;
};

// Sends a text to a chat.
class Sender {
  public:
    virtual ~Sender() = default;
    virtual Result<void> send(const std::string& guid, const std::string& text) const = 0;
};

// Tries the candidate chat ids in order; moves on only when Messages did not
// find the chat, so one text is never sent twice.
class AppleScriptSender final : public Sender {
  public:
    explicit AppleScriptSender(std::shared_ptr<const Osascript> runner,
                               std::chrono::milliseconds limit = kSendLimit)
        : runner_(std::move(runner)), limit_(limit) {}
    Result<void> send(const std::string& guid, const std::string& text) const override;

  private:
    std::shared_ptr<const Osascript> runner_;
    std::chrono::milliseconds limit_;
};

// Asks Messages for the ids of all its chats; only success matters.
std::vector<std::string> probe_args();
// Sends `text` to the chat `chat_id` (both as run arguments, after "--").
std::vector<std::string> send_args(const std::string& text, const std::string& chat_id);
// The chat ids to try for a stored guid, in order.
std::vector<std::string> candidate_guids(const std::string& guid);
// macOS refused the Automation permission (-1743, or "not authorized").
bool not_allowed(std::string_view error);
// Messages has no chat under the id tried (-1728, "Can't get chat").
bool chat_not_found(std::string_view error);

}  // namespace relay::sender
