/*
 * Delivers a text to a Messages chat through osascript and sorts the failures by their error text.
 * AppleScriptSender::send() takes ids from candidate_guids(), builds the arguments with
 * send_args() and passes them to the runner. not_allowed() and chat_not_found() then decide
 * whether another id may be tried.
 */
#include "relay/sender.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "l10n.h"
#include "proc.h"
#include "utf8.h"

namespace relay::sender {

namespace {

std::string trimmed(const std::string& raw) {
    return std::string(utf8::trim(utf8::lossy(raw)));
}

std::string lower(std::string_view s) {
    std::string out;
    // The root locale keeps the result independent of the user's language; Turkish rules, for one,
    // would turn "I" into a dotless letter and break the phrase searches.
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace

Result<std::string> RealOsascript::run(const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit) const {
    proc::Command cmd;
    cmd.program = "osascript";
    cmd.args = args;
    cmd.timeout = limit;
    auto out = proc::run(cmd);
    if (!out) return fail(l10n::t("relay.error.run_osascript", {{"error", out.error()}}));
    if (out->timed_out) {
        // The cast drops fractions: a limit of 1500 ms is reported as 1 s.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return fail("osascript did not finish within " + std::to_string(secs) +
                    " s and was stopped");
    }
    if (out->exit_code == 0) return trimmed(out->out);
    return fail(trimmed(out->err));
}

std::vector<std::string> probe_args() {
    return {"-e", "tell application \"Messages\" to get id of every chat"};
}

std::vector<std::string> send_args(const std::string& text, const std::string& chat_id) {
    // The text and the id are run arguments, never part of the script source.
    return {"-e",
            "on run argv",
            "-e",
            "tell application \"Messages\" to send (item 1 of argv) to chat id (item 2 of argv)",
            "-e",
            "end run",
            "--",
            text,
            chat_id};
}

std::vector<std::string> candidate_guids(const std::string& guid) {
    // "SMS;+;chat12" has the tail "chat12" and gives "any;+;chat12", "iMessage;+;chat12" and then
    // itself. A guid equal to one of the first two is not added again, and one without a semicolon
    // is its own tail.
    const auto semi = guid.rfind(';');
    const std::string tail = semi == std::string::npos ? guid : guid.substr(semi + 1);
    std::vector<std::string> list{"any;+;" + tail, "iMessage;+;" + tail};
    if (guid != list[0] && guid != list[1]) list.push_back(guid);
    return list;
}

bool not_allowed(std::string_view error) {
    return error.find("-1743") != std::string_view::npos ||
           lower(error).find("not authorized") != std::string::npos;
}

bool chat_not_found(std::string_view error) {
    // errAENoSuchObject: the only object the send script names is the chat.
    if (error.find("-1728") != std::string_view::npos) return true;
    // The apostrophe may be straight or curly, so both spellings are searched.
    const std::string l = lower(error);
    return l.find("can't get chat") != std::string::npos ||
           l.find("can\u2019t get chat") != std::string::npos;
}

Result<void> AppleScriptSender::send(const std::string& guid, const std::string& text) const {
    std::string last = "no chat id to try";
    for (const auto& id : candidate_guids(guid)) {
        auto r = runner_->run(send_args(text, id), limit_);
        if (r) return {};
        // A refused permission would hit every id alike, so the loop ends here.
        if (not_allowed(r.error())) return fail(r.error());
        // Only a chat that was not found is worth another id: after any other
        // failure the text may already have gone out.
        if (!chat_not_found(r.error())) return fail(r.error());
        last = r.error();
    }
    return fail(last);
}

}  // namespace relay::sender
