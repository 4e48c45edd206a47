#include "runner.h"

#include <algorithm>
#include <thread>

#include "diag.h"
#include "jsonio.h"
#include "l10n.h"

namespace runner {

// One write of the file at a time, on a thread of its own: a write hanging
// in a mount that stopped answering holds that thread, never its callers.
struct Runner::Writer {
    std::mutex m;
    std::condition_variable cv;
    std::filesystem::path path;
    std::optional<std::string> job;
    bool busy = false;  // a write was handed over and has not ended
    bool quit = false;
    std::uint64_t posted = 0;
    std::uint64_t finished = 0;
    // Of the write under way: whether it may be called off, whether its
    // caller has (it then never replaces the file), and whether it is past
    // that point (renaming, or done).
    bool withdrawable = false;
    bool called_off = false;
    bool committed = false;
    Result<> result;
    bool replaced = false;

    static void loop(const std::shared_ptr<Writer>& w) {
        std::unique_lock lock(w->m);
        for (;;) {
            w->cv.wait(lock, [&] { return w->quit || w->job; });
            if (!w->job) return;
            std::string text = std::move(*w->job);
            w->job.reset();
            std::function<bool()> may_replace;
            if (w->withdrawable) {
                // Decided under the lock the caller gives up under: either
                // the caller hears of the rename, or the rename is not made.
                may_replace = [&w] {
                    std::lock_guard l(w->m);
                    w->committed = !w->called_off;
                    return w->committed;
                };
            }
            lock.unlock();
            bool replaced = false;
            auto written = uploads::Queue::write(w->path, text, may_replace, replaced);
            lock.lock();
            w->result = std::move(written);
            w->replaced = replaced;
            ++w->finished;
            w->busy = false;
            w->cv.notify_all();
        }
    }
};

Runner::Runner(std::filesystem::path queue_path, tus::Tuning tuning,
               std::shared_ptr<const hub::Credentials> credentials, http::ClientPtr client,
               uploads::Queue queue)
    : queue_path_(std::move(queue_path)),
      tuning_(tuning),
      credentials_(std::move(credentials)),
      client_(std::move(client)),
      queue_(std::move(queue)),
      writer_(std::make_shared<Writer>()) {
    for (Place p = 0; p < queue_.uploads.size(); ++p) stale_.push_back(p);
    // A file kept as it is at load is never written: said from the start,
    // not only once an upload is refused.
    save_error_ = uploads::Queue::kept_as_is(queue_path_);
    writer_->path = queue_path_;
    std::thread([w = writer_] { Writer::loop(w); }).detach();
}

Runner::~Runner() {
    {
        std::lock_guard lock(writer_->m);
        writer_->quit = true;
    }
    writer_->cv.notify_all();
}

void Runner::SaveLock::lock() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !held_; });
    held_ = true;
}

bool Runner::SaveLock::try_lock_until(Deadline deadline) {
    std::unique_lock lock(m_);
    if (!cv_.wait_until(lock, deadline, [&] { return !held_; })) return false;
    held_ = true;
    return true;
}

void Runner::SaveLock::unlock() {
    {
        std::lock_guard lock(m_);
        held_ = false;
    }
    cv_.notify_one();
}

Runner::Deadline Runner::bounded(Deadline deadline) const {
    return std::min(deadline, std::chrono::steady_clock::now() + save_limit);
}

std::string Runner::queue_busy() {
    return l10n::t("error.queue_busy");
}

Runner::Written Runner::write_file(std::string text, Deadline deadline, bool withdrawable) {
    auto& w = *writer_;
    std::unique_lock lock(w.m);
    // The last write was given up on and still has not ended.
    if (w.busy) return {fail(std::string(kFolderStopped))};
    w.job = std::move(text);
    w.busy = true;
    w.withdrawable = withdrawable;
    w.called_off = false;
    w.committed = false;
    const auto ticket = ++w.posted;
    w.cv.notify_all();
    auto ended = [&] { return w.finished >= ticket; };
    if (!w.cv.wait_until(lock, deadline, ended)) {
        if (!withdrawable) return {fail(std::string(kFolderStopped))};
        if (!w.committed) {
            // Its records are refused: the write must never land with them.
            w.called_off = true;
            return {fail(std::string(kFolderStopped))};
        }
        // The rename is under way or made: its caller hears how it ended,
        // whatever the time, so that what it answers is what the file holds.
        w.cv.wait(lock, ended);
    }
    return {w.result, w.replaced};
}

Result<> Runner::write_locked(const std::string& text, std::uint64_t version, Deadline deadline) {
    std::size_t room;
    {
        std::lock_guard lock(mutex_);
        room = refused_size_;
    }
    // `roomy`: a write as large as the refused one succeeded. `written`: the
    // file holds the queue as of `version`.
    Result<> roomy;
    Result<> written;
    if (text.size() < room) {
        std::string padded = text;
        padded.append(room - text.size(), ' ');
        roomy = write_file(std::move(padded), deadline).result;
        if (roomy || version == saved_) {
            written = {};
        } else if (roomy.error() == kFolderStopped) {
            written = roomy;
        } else {
            // The queue alone may still fit: changes to uploads already
            // queued are kept when they can be.
            written = write_file(text, deadline).result;
        }
    } else {
        written = write_file(text, deadline).result;
        roomy = written;
    }
    bool newly_failing = false;
    {
        std::lock_guard lock(mutex_);
        if (roomy) {
            save_error_.reset();
            refused_size_ = 0;
        } else {
            newly_failing = !save_error_;
            save_error_ = roomy.error();
        }
    }
    if (written) saved_ = version;
    // Said once per spell of failures, not at every attempt; the offset
    // saver, woken once, tries again every save_retry_wait.
    if (newly_failing) {
        diag::line("queue save failed: " + roomy.error());
        offsets_moved_.notify();
    }
    return written;
}

void Runner::touch_locked(Place place) {
    stale_.push_back(place);
    if (place < view_stale_.size()) view_stale_[place] = 1;
    ++changes_;
}

void Runner::refresh_texts_locked() {
    texts_.resize(queue_.uploads.size());
    for (Place p : stale_) texts_.at(p) = uploads::Queue::serialize_record(queue_.uploads.at(p));
    stale_.clear();
}

std::string Runner::text_locked() {
    refresh_texts_locked();
    return uploads::Queue::assemble(texts_);
}

void Runner::commit(const std::function<void()>& change) {
    // Waits for no more than the writes before it, each bounded.
    std::lock_guard order(save_mutex_);
    const auto deadline = bounded(Deadline::max());
    std::string text;
    std::uint64_t version;
    {
        std::lock_guard lock(mutex_);
        change();
        version = ++changes_;
        text = text_locked();
    }
    // A failure keeps the change in memory and the file behind; the offset
    // saver writes it once it can.
    (void)write_locked(text, version, deadline);
}

Result<> Runner::save_if_changed(Deadline deadline) {
    deadline = bounded(deadline);
    std::unique_lock order(save_mutex_, std::defer_lock);
    if (!order.try_lock_until(deadline)) return fail(queue_busy());
    std::string text;
    std::uint64_t version;
    {
        std::lock_guard lock(mutex_);
        // A failing file is written again even with nothing new, so that
        // its recovery is seen.
        if (changes_ == saved_ && !save_error_) return {};
        version = changes_;
        text = text_locked();
    }
    return write_locked(text, version, deadline);
}

void Runner::progress(Place place, std::uint64_t offset) {
    {
        std::lock_guard lock(mutex_);
        (void)queue_.uploads.at(place).apply(uploads::Event::progress(offset));
        touch_locked(place);
    }
    offsets_moved_.notify();
}

void Runner::save_offsets(std::stop_token stop) {
    auto last = rt::Clock::now() - offset_save_interval;
    while (!stop.stop_requested()) {
        bool failing;
        {
            std::lock_guard lock(mutex_);
            failing = save_error_.has_value();
        }
        // While the file cannot be written, it is tried again and again.
        const bool moved = offsets_moved_.wait_for(
            stop, failing ? rt::Clock::duration(save_retry_wait) : std::chrono::hours(1));
        if (stop.stop_requested()) break;
        if (!moved && !failing) continue;
        // Offsets that move within one interval share one write.
        rt::sleep_for(stop, last + offset_save_interval - rt::Clock::now());
        (void)save_if_changed();
        last = rt::Clock::now();
    }
    (void)save_if_changed();
}

Result<std::vector<std::string>> Runner::enqueue_all(std::vector<uploads::Upload> added,
                                                     Deadline deadline) {
    std::vector<std::string> ids;
    ids.reserve(added.size());
    for (const auto& u : added) ids.push_back(u.upload_id);
    if (added.empty()) return ids;
    deadline = bounded(deadline);
    {
        std::unique_lock order(save_mutex_, std::defer_lock);
        // Another change's write under way outlasted the caller's time.
        if (!order.try_lock_until(deadline)) return fail(queue_busy());
        // The file is written with the new records before the queue takes
        // them, so the worker never starts one the file does not hold.
        std::vector<std::string> fresh;
        fresh.reserve(added.size());
        for (const auto& u : added) fresh.push_back(uploads::Queue::serialize_record(u));
        std::string text;
        std::uint64_t version;
        {
            std::lock_guard lock(mutex_);
            version = changes_;
            refresh_texts_locked();
            texts_.insert(texts_.end(), fresh.begin(), fresh.end());
            text = uploads::Queue::assemble(texts_);
            texts_.resize(queue_.uploads.size());
        }
        auto out = write_file(text, deadline, true);
        const auto& written = out.result;
        bool newly_failing = false;
        {
            std::lock_guard lock(mutex_);
            if (written) {
                if (text.size() >= refused_size_) {
                    save_error_.reset();
                    refused_size_ = 0;
                }
            } else if (out.replaced) {
                // The folder's sync failed after the rename: the file holds
                // the records, so they are taken (refused, a later start
                // would send them all the same), and the file counts as
                // behind until a write succeeds.
                newly_failing = !save_error_;
                save_error_ = written.error();
            } else {
                // Until a write this large succeeds, new uploads are refused
                // before anything is done for them: the queue alone may
                // still be written where it plus these records is not.
                refused_size_ = std::max(refused_size_, text.size());
                newly_failing = !save_error_;
                save_error_ = written.error();
            }
        }
        if (!written) {
            if (newly_failing) diag::line("queue save failed: " + written.error());
            offsets_moved_.notify();
            if (!out.replaced) return tl::unexpected(written.error());
        }
        if (written) saved_ = version;
        std::lock_guard lock(mutex_);
        const bool nothing_since = changes_ == version;
        for (std::size_t i = 0; i < added.size(); ++i) {
            queue_.uploads.push_back(std::move(added[i]));
            texts_.push_back(std::move(fresh[i]));
        }
        ++changes_;
        // Changes made during the write are not in the file: it stays behind.
        if (written && nothing_since) saved_ = changes_;
    }
    wake_.notify();
    return ids;
}

Result<std::string> Runner::enqueue(uploads::Upload upload, Deadline deadline) {
    std::vector<uploads::Upload> one;
    one.push_back(std::move(upload));
    auto ids = enqueue_all(std::move(one), deadline);
    if (!ids) return tl::unexpected(ids.error());
    return ids->front();
}

Result<> Runner::ready_to_add(Deadline deadline) {
    {
        std::lock_guard lock(mutex_);
        if (!save_error_) return {};
    }
    (void)save_if_changed(deadline);
    std::lock_guard lock(mutex_);
    if (save_error_) return fail(*save_error_);
    return {};
}

tl::expected<Runner::Turn, Runner::NoTurn> Runner::take_turn(Deadline turn_by, Deadline check_by) {
    std::unique_lock lock(turn_m_);
    const auto ticket = ++turn_tickets_;
    turn_line_.push_back(ticket);
    // The first in line takes a free turn, or one whose holder has waited
    // for the hub past `hub_hold` (it goes on without it).
    auto passed_on = [&] {
        return asking_since_ && std::chrono::steady_clock::now() >= *asking_since_ + hub_hold;
    };
    auto mine = [&] { return turn_line_.front() == ticket && (!turn_holder_ || passed_on()); };
    while (!mine()) {
        auto wake = turn_by;
        // Only the first in line looks at the holder's time; the others are
        // woken as the line moves.
        if (turn_line_.front() == ticket && turn_holder_ && asking_since_)
            wake = std::min(wake, *asking_since_ + hub_hold);
        if (wake == Deadline::max()) {
            turn_cv_.wait(lock);
            continue;
        }
        if (turn_cv_.wait_until(lock, wake) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= turn_by && !mine()) {
            turn_line_.erase(std::find(turn_line_.begin(), turn_line_.end(), ticket));
            turn_cv_.notify_all();
            lock.unlock();
            bool saving;
            {
                std::lock_guard w(writer_->m);
                saving = writer_->busy;
            }
            if (saving) return tl::unexpected(NoTurn{false, queue_busy()});
            return tl::unexpected(NoTurn{true, {}});
        }
    }
    turn_line_.pop_front();
    turn_holder_ = ticket;
    asking_since_.reset();
    turn_cv_.notify_all();
    lock.unlock();
    Turn turn(this, ticket);
    if (auto ready = ready_to_add(check_by); !ready)
        return tl::unexpected(NoTurn{false, ready.error()});
    return turn;
}

void Runner::end_turn(std::uint64_t ticket) {
    std::lock_guard lock(turn_m_);
    // A turn passed on is the next sender's now.
    if (turn_holder_ != ticket) return;
    turn_holder_ = 0;
    asking_since_.reset();
    turn_cv_.notify_all();
}

void Runner::asking_hub(std::uint64_t ticket, bool asking) {
    std::lock_guard lock(turn_m_);
    if (turn_holder_ != ticket) return;
    if (asking)
        asking_since_ = std::chrono::steady_clock::now();
    else
        asking_since_.reset();
    turn_cv_.notify_all();
}

std::optional<std::string> Runner::save_problem() const {
    std::lock_guard lock(mutex_);
    return save_error_;
}

void Runner::file_is_behind() {
    {
        std::lock_guard lock(mutex_);
        ++changes_;
    }
    offsets_moved_.notify();
}

Result<> Runner::flush() {
    return save_if_changed();
}

Result<> Runner::retry(std::string_view upload_id) {
    Result<> result = fail("no such upload");
    commit([&] {
        // Where a hand-edited file repeats an id, the first record that can
        // be retried is; the refusal shown is the first record's.
        bool found = false;
        for (Place place = 0; place < queue_.uploads.size(); ++place) {
            auto& u = queue_.uploads[place];
            if (u.upload_id != upload_id) continue;
            auto applied = u.apply(uploads::Event::retry());
            if (applied) {
                touch_locked(place);
                result = {};
                break;
            }
            if (!found) result = fail(applied.error().text());
            found = true;
        }
    });
    if (result) wake_.notify();
    return result;
}

std::vector<uploads::UploadView> Runner::views() const {
    std::lock_guard lock(mutex_);
    std::vector<uploads::UploadView> rows;
    rows.reserve(queue_.uploads.size());
    for (const auto& u : queue_.uploads) rows.push_back(u.view());
    return rows;
}

std::string Runner::views_json() const {
    std::lock_guard lock(mutex_);
    const std::size_t n = queue_.uploads.size();
    view_texts_.resize(n);
    view_stale_.resize(n, 1);  // records added since the last call
    std::size_t size = 2;
    for (Place p = 0; p < n; ++p) {
        if (view_stale_[p]) {
            view_texts_[p] = jsonio::dump(queue_.uploads[p].view().to_ordered_json());
            view_stale_[p] = 0;
        }
        size += view_texts_[p].size() + 1;
    }
    // The compact form of an array: its elements' texts between brackets,
    // comma-separated, exactly as the array's own dump writes it.
    std::string text;
    text.reserve(size);
    text += '[';
    for (Place p = 0; p < n; ++p) {
        if (p) text += ',';
        text += view_texts_[p];
    }
    text += ']';
    return text;
}

void Runner::run(std::stop_token stop) {
    // Stopped and joined when the worker returns, after a last write.
    std::jthread saver([this](std::stop_token st) { save_offsets(st); });
    while (!stop.stop_requested()) {
        std::optional<uploads::Upload> next;
        Place place = 0;
        {
            std::lock_guard lock(mutex_);
            for (; place < queue_.uploads.size(); ++place) {
                if (queue_.uploads[place].state.kind == uploads::UploadState::Kind::Queued) {
                    next = queue_.uploads[place];
                    break;
                }
            }
        }
        // Read outside the queue's lock: the credentials have their own.
        std::optional<std::string> token = credentials_->token();
        if (!next || !token) {
            wake_.wait_for(stop, idle_wait);
            continue;
        }
        process(place, *next, *token, stop);
    }
}

void Runner::process(Place place, const uploads::Upload& upload, const std::string& token,
                     std::stop_token stop) {
    auto mutate = [&](const std::function<void(uploads::Upload&)>& change) {
        commit([&] {
            change(queue_.uploads.at(place));
            touch_locked(place);
        });
    };
    mutate([](uploads::Upload& u) { (void)u.apply(uploads::Event::start()); });

    tus::Job job{upload.creation_url, upload.version_id, upload.path,
                 upload.still_id,     upload.tus_url,    std::nullopt};
    if (upload.source) {
        const auto& s = *upload.source;
        job.source = tus::FileId{s.size, s.mtime_ns, s.device, s.inode};
    }
    auto result = tus::upload(
        *client_, tuning_, token, job,
        [&](const tus::Update& update) {
            if (update.kind == tus::Update::Kind::Location) {
                // The address, the file it holds and its size are written
                // together: a resume must never pair the address with
                // another file. The figures follow the file now sent.
                const auto& f = update.file;
                mutate([&](uploads::Upload& u) {
                    u.tus_url = update.location;
                    u.source = uploads::Source{f.size, f.mtime_ns, f.device, f.inode};
                    u.bytes_total = f.size;
                    u.bytes_sent = 0;
                });
            } else {
                progress(place, update.offset);
            }
        },
        stop);

    // A transfer cut short by a stop is left uploading, as after a quit; the
    // next start queues it again and resumes it.
    if (result) {
        mutate([](uploads::Upload& u) { (void)u.apply(uploads::Event::finish()); });
    } else if (!stop.stop_requested()) {
        std::string text = result.error().text();
        mutate([&](uploads::Upload& u) { (void)u.apply(uploads::Event::fail(text)); });
    }
}

}  // namespace runner
