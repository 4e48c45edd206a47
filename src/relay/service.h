// The relay's work while it is on and a chat is chosen: forward the chat's new
// messages to the hub, send the hub's outbox into the chat, and report health.
// One run is four threads sharing one stop token; dropping the run stops them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hub.h"
#include "relay/cursor.h"
#include "relay/relay.h"
#include "relay/sender.h"
#include "result.h"

namespace relay::service {

using Log = std::function<void(std::string_view line)>;

// Writes one diagnostic line to standard error in a single write.
void stderr_line(std::string_view line);

// The pauses and limits of one run. Tests shorten them.
struct Tuning {
    std::uint64_t outbox_wait = 25;                    // seconds the hub may hold an outbox poll
    std::chrono::milliseconds outbox_timeout{40'000};  // the wait plus 15 s
    std::chrono::milliseconds poll_interval{2'000};
    std::chrono::milliseconds heartbeat_interval{60'000};
    std::chrono::milliseconds outbox_spacing{1'000};
    std::chrono::milliseconds outbox_retry{5'000};
    std::chrono::milliseconds ack_backoff{1'000};
    // A send still running after this long shows as the outbox error until it ends.
    std::chrono::milliseconds send_overdue{sender::kSendLimit};
};

// Built once by the controller and shared by every run.
struct Env {
    std::filesystem::path db_path;
    std::filesystem::path cursor_path;
    std::filesystem::path sent_path;
    Tuning tuning;
    hub::Hub hub;
    std::shared_ptr<const sender::Sender> sender;
    std::shared_ptr<const sender::Osascript> osascript;
    StatusPtr status;
    bool keep_awake = true;
    Log log = stderr_line;

    // One change of the status record, under its lock.
    template <class F>
    void set(F&& change) const {
        status->with([&](RelayStatus& s) { std::forward<F>(change)(s); });
    }
};

// The outbox ids already sent into the chat, oldest first, at most 200 after
// any addition; persisted in relay-sent.json.
struct SentIds {
    static constexpr std::size_t kKeep = 200;

    std::filesystem::path path;
    std::vector<std::string> ids;

    // An unreadable or malformed file gives an empty list.
    static SentIds load(const std::filesystem::path& path);
    // The ids held in the file's text; none when it is malformed.
    static std::vector<std::string> parse(std::string_view text);
    // Appends, keeps the newest 200 and writes the file; a failed write is
    // reported through `log` and otherwise ignored.
    void add(const std::string& id, const Log& log = stderr_line);
    bool contains(std::string_view id) const;
};

// Keeps the machine from idle sleep while a run lives (the `caffeinate`
// program, found through PATH); dropping it ends the child.
class Awake {
  public:
    static std::optional<Awake> start(const Log& log = stderr_line);
    Awake(Awake&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    Awake& operator=(Awake&& o) noexcept {
        if (this != &o) {
            end();
            pid_ = std::exchange(o.pid_, -1);
        }
        return *this;
    }
    Awake(const Awake&) = delete;
    ~Awake() { end(); }

  private:
    explicit Awake(int pid) : pid_(pid) {}
    void end() noexcept;
    int pid_;
};

// Work handed to a thread of its own so that the waiting side can give up on
// a stop while the work runs to its end; its result is then dropped.
template <class T>
class Pending {
  public:
    // Runs `work` (returning Result<T>) on a new detached thread.
    template <class F>
    explicit Pending(F work) : state_(std::make_shared<State>()) {
        try {
            std::thread([s = state_, w = std::move(work)]() mutable {
                Result<T> r = fail("blocking task failed");
                try {
                    r = w();
                } catch (const std::exception& e) {
                    r = fail(std::string("blocking task failed: ") + e.what());
                } catch (...) {
                }
                {
                    std::lock_guard lock(s->m);
                    s->result = std::move(r);
                }
                s->cv.notify_all();
            }).detach();
        } catch (const std::exception& e) {
            state_->result = fail(std::string("cannot start blocking task: ") + e.what());
        }
    }

    // The result, or nothing when a stop came first.
    std::optional<Result<T>> wait(std::stop_token st) {
        std::unique_lock lock(state_->m);
        if (!state_->cv.wait(lock, st, [&] { return state_->result.has_value(); }))
            return std::nullopt;
        return std::move(state_->result);
    }
    // As wait, but also gives up after `d`; `timed_out` tells the two apart.
    std::optional<Result<T>> wait_for(std::stop_token st, std::chrono::milliseconds d,
                                      bool& timed_out) {
        std::unique_lock lock(state_->m);
        bool got = state_->cv.wait_for(lock, st, d, [&] { return state_->result.has_value(); });
        timed_out = !got && !st.stop_requested();
        if (!got) return std::nullopt;
        return std::move(state_->result);
    }

  private:
    struct State {
        std::mutex m;
        std::condition_variable_any cv;
        std::optional<Result<T>> result;
    };
    std::shared_ptr<State> state_;
};

// Runs blocking work off the calling thread and waits for it; nothing when a
// stop came first (the work still runs to its end).
template <class F>
auto blocking(std::stop_token st, F work) -> std::optional<decltype(work())> {
    using R = decltype(work());
    Pending<typename R::value_type> p(std::move(work));
    return p.wait(st);
}

// Whether a failed hub call is worth trying again later (otherwise the hub
// refused this one item for good).
bool retry_class(const hub::HubError& e);

// One run of the service for one chat. Constructing it starts the run;
// destroying it stops every loop at its current wait and waits for the
// threads, and no position file is written after that.
class Run {
  public:
    Run(std::shared_ptr<const Env> env, std::string guid);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    std::optional<Awake> awake_;
    std::vector<std::jthread> threads_;
};

}  // namespace relay::service
