// The upload worker: the one owner of the upload queue at run time and the
// one task that sends files, one at a time, in queue order. Every change of
// state (an enqueue, a new upload address, done, failed, retried) is written
// to the queue file at once; offsets the server accepted are written behind
// the transfer, at most about once per `offset_save_interval`, so no disk
// sync stands between one chunk and the next. A resume asks the server for
// its offset anyway, so an offset that lags in the file costs nothing.
//
// A write that fails leaves the file behind the queue: the reason is kept
// for the status and the menu to show, the write is tried again every
// `save_retry_wait` until one succeeds, and new uploads are refused meanwhile
// (an upload accepted but never written would vanish with a crash). After a
// refused upload, only a write at least as large as the refused one ends
// that: on a nearly full disk the queue alone may fit where one more record
// does not.
//
// The file is written on a thread of its own, and a caller waits for it at
// most `save_limit` (or its own deadline): a data folder on a mount that
// stopped answering holds that thread only, and every caller is answered.
// A write that adds uploads is one its caller answers for: once the caller
// has given up on it, it is called off before it replaces the file, so an
// upload refused is never in the file for a later start to send.
//
// Senders take turns (take_turn) in the order they come, from the check
// before the hub is asked to the write of their uploads: of sends arriving
// together while the file starts failing, only the first has a version made
// on the hub that its refused write leaves empty; the others are checked
// after it. A send still waiting for the hub after `hub_hold` lets the next
// one go ahead, so that a slow answer shuts no other send out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http.h"
#include "hub.h"
#include "result.h"
#include "runtime.h"
#include "tus.h"
#include "uploads.h"

namespace runner {

class Runner {
  public:
    Runner(std::filesystem::path queue_path, tus::Tuning tuning,
           std::shared_ptr<const hub::Credentials> credentials, http::ClientPtr client,
           uploads::Queue queue);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // The worker's task: takes the first queued upload and sends it, again
    // and again; with nothing to do (or no token) it waits for a wake-up, at
    // most `idle_wait`. Returns only when `stop` is requested; a transfer
    // cut short by the stop leaves its upload as it was (uploading), as a
    // quit would.
    void run(std::stop_token stop);

    using Deadline = std::chrono::steady_clock::time_point;

    // Appends new uploads with one write of the file, wakes the worker and
    // returns their ids in order. When that write fails, or has not ended
    // by `deadline` (at the latest `save_limit` from now), none of them is
    // added (the file could not keep them), and the error is the system's
    // text or kFolderStopped.
    Result<std::vector<std::string>> enqueue_all(std::vector<uploads::Upload> added,
                                                 Deadline deadline = Deadline::max());
    // The same for one upload.
    Result<std::string> enqueue(uploads::Upload upload, Deadline deadline = Deadline::max());

    // Whether new uploads can be taken now: while the file cannot be
    // written, one more attempt is made at once (as large as the last
    // refused one), and its error is the answer. A caller asks before it
    // does anything it cannot undo.
    Result<> ready_to_add(Deadline deadline = Deadline::max());

    class Turn;
    // Why a sender got no turn. `busy`: another sender still held it (asking
    // the hub) when `turn_by` came; otherwise `reason` says why new uploads
    // cannot be taken: the queue's file was still being written for another
    // change, or the answer of ready_to_add.
    struct NoTurn {
        bool busy = false;
        std::string reason;
    };
    // A sender's turn, once the senders that came before it have had theirs
    // (waited for until `turn_by`) and ready_to_add (given until `check_by`)
    // said yes. Held until the sender's uploads are enqueued or refused, or
    // passed on while it waits for the hub longer than `hub_hold`.
    tl::expected<Turn, NoTurn> take_turn(Deadline turn_by, Deadline check_by);

    // Why the queue file is behind the queue (the last write's error), or
    // none when it holds every change.
    std::optional<std::string> save_problem() const;

    // The file no longer holds the queue as it stands (set-up dropped rows
    // it could not read): the offset saver writes it soon.
    void file_is_behind();

    // Writes the file if it is behind, at once: for the end of the program.
    // The error is the write's.
    Result<> flush();

    // Queues a failed upload again: "no such upload", or the refusal's text.
    // Of records sharing the id, the first that can be retried is.
    Result<> retry(std::string_view upload_id);

    // One row per upload, in queue order.
    std::vector<uploads::UploadView> views() const;
    // Counts every change of the queue (rows and offsets), without waiting
    // for its lock: a reader that saw the same count saw the same rows.
    std::uint64_t changes() const { return changes_.load(); }

    // The same rows as one JSON array, the text the page lists every 2 s.
    // Each row's text is kept and rebuilt only after its record changed, so
    // with thousands of finished uploads a call costs one copy of the text.
    std::string views_json() const;

    // Ends the worker's current wait (or its next one): after the settings
    // were saved, a token may now be there.
    void wake() { wake_.notify(); }

    // How long an idle worker waits for a wake-up before it looks again.
    std::chrono::milliseconds idle_wait{std::chrono::seconds(30)};
    // The shortest time between two writes made only for moved offsets.
    std::chrono::milliseconds offset_save_interval{std::chrono::seconds(1)};
    // How long after a failed write the next attempt is made.
    std::chrono::milliseconds save_retry_wait{std::chrono::seconds(2)};
    // How long a caller waits for a write of the file before the data
    // folder counts as not answering.
    std::chrono::milliseconds save_limit{std::chrono::seconds(10)};
    // How long a sender keeps its turn while it waits for the hub: the hub
    // usually answers far sooner.
    std::chrono::milliseconds hub_hold{std::chrono::seconds(1)};

    // The error of a write that did not end in time; while it has not ended,
    // every later write fails at once with it.
    static constexpr std::string_view kFolderStopped = "the data folder stopped answering";
    // The error of a caller whose time ran out while the file was still being
    // written for another change: the folder answers, only later than it
    // could wait. In the active locale.
    static std::string queue_busy();

  private:
    // Records are never removed, so a record's place in the queue names it
    // for good; its id may not (a hand-edited file can repeat one).
    using Place = std::size_t;

    void process(Place place, const uploads::Upload& upload, const std::string& token,
                 std::stop_token stop);
    // Runs `change` on the queue and writes the file before returning.
    void commit(const std::function<void()>& change);
    // Moves the record's offset in memory; the offset saver writes it.
    void progress(Place place, std::uint64_t offset);
    // Marks the record at `place` as changed; mutex_ held.
    void touch_locked(Place place);
    // Rebuilds the texts of the records that changed; mutex_ held.
    void refresh_texts_locked();
    // The file's text as the queue stands; mutex_ held.
    std::string text_locked();
    // Writes the queue unless the file already holds every change; the
    // error is the write's.
    Result<> save_if_changed(Deadline deadline = Deadline::max());
    // Writes `text`, the queue as of change `version`, and keeps the outcome
    // (saved_, save_error_); save_mutex_ held. While a refused upload's
    // write stands unmatched, the text is first written padded to that size
    // (white space after the JSON, which a reader skips): only its success
    // ends the failure. The error is that of the write that reached the
    // file, or of the last attempt.
    Result<> write_locked(const std::string& text, std::uint64_t version, Deadline deadline);
    struct Written {
        Result<> result;
        bool replaced = false;  // the file took the text, whatever the result
    };
    // One write of the file on the writer's thread, waited for until
    // `deadline` at the latest. A `withdrawable` write (one that adds
    // uploads) not ended by then is called off before it replaces the file;
    // one already replacing it is waited for to its end.
    Written write_file(std::string text, Deadline deadline, bool withdrawable = false);
    // The earlier of `deadline` and `save_limit` from now.
    Deadline bounded(Deadline deadline) const;
    // The offset saver's task, for as long as the worker runs; on its way out
    // it writes the latest offsets.
    void save_offsets(std::stop_token stop);

    const std::filesystem::path queue_path_;
    const tus::Tuning tuning_;
    const std::shared_ptr<const hub::Credentials> credentials_;
    const http::ClientPtr client_;

    mutable std::mutex mutex_;
    uploads::Queue queue_;
    // Changed under mutex_; read without it by changes().
    std::atomic<std::uint64_t> changes_{0};
    // Under mutex_: the last write's error while the file is behind, or
    // while a refused upload's write stands unmatched.
    std::optional<std::string> save_error_;
    // Under mutex_: the size of the largest write refused for new uploads
    // since a write that large last succeeded; 0 when none stands.
    std::size_t refused_size_ = 0;
    // Under mutex_: each record's text in the file, and the places of those
    // that changed since, so a write rebuilds one record, not ten thousand.
    std::vector<std::string> texts_;
    std::vector<Place> stale_;
    // Under mutex_: each row's text for views_json, and whether its record
    // changed since (1) or not (0); built on first use.
    mutable std::vector<std::string> view_texts_;
    mutable std::vector<char> view_stale_;
    rt::Wake wake_;

    // Orders the writes of the file, so that a later copy of the queue is
    // never overwritten by an earlier one. Held across a write (and so at
    // most a caller's wait for it); the queue's mutex is held only while the
    // copy is serialized, so the transfer's progress never waits for the disk.
    class SaveLock {
      public:
        void lock();
        void unlock();
        // False when it is still held at `deadline`.
        bool try_lock_until(Deadline deadline);

      private:
        // A plain mutex and a flag: std::timed_mutex's timed wait is one the
        // thread sanitizer does not see.
        std::mutex m_;
        std::condition_variable cv_;
        bool held_ = false;
    };
    SaveLock save_mutex_;
    // The senders' turns (take_turn), under turn_m_: tickets waiting in the
    // order they came, the one holding the turn (0: none), and since when
    // that one waits for the hub.
    void end_turn(std::uint64_t ticket);
    void asking_hub(std::uint64_t ticket, bool asking);
    std::mutex turn_m_;
    std::condition_variable turn_cv_;
    std::deque<std::uint64_t> turn_line_;
    std::uint64_t turn_tickets_ = 0;
    std::uint64_t turn_holder_ = 0;
    std::optional<Deadline> asking_since_;
    // The thread that writes the file, shared with it: a write that hangs
    // keeps it past the worker's end.
    struct Writer;
    std::shared_ptr<Writer> writer_;
    std::uint64_t saved_ = 0;  // under save_mutex_: changes_ as of the last good write
    // Wakes the offset saver: offsets moved, or a write failed.
    rt::Wake offsets_moved_;
};

class Runner::Turn {
  public:
    Turn(Turn&& other) noexcept
        : runner_(std::exchange(other.runner_, nullptr)), ticket_(other.ticket_) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
        if (runner_) runner_->end_turn(ticket_);
    }
    // Around the sender's call to the hub: past `hub_hold` in it, the next
    // sender may go ahead.
    void asking_hub() { runner_->asking_hub(ticket_, true); }
    void hub_answered() { runner_->asking_hub(ticket_, false); }

  private:
    friend class Runner;
    Turn(Runner* runner, std::uint64_t ticket) : runner_(runner), ticket_(ticket) {}
    Runner* runner_;
    std::uint64_t ticket_;
};

}  // namespace runner
