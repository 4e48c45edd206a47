#include "runner.h"

#include <cstdio>
#include <thread>

#include "diag.h"
#include "jsonio.h"

namespace runner {

Runner::Runner(std::filesystem::path queue_path, tus::Tuning tuning,
               std::shared_ptr<const hub::Credentials> credentials, http::ClientPtr client,
               uploads::Queue queue)
    : queue_path_(std::move(queue_path)),
      tuning_(tuning),
      credentials_(std::move(credentials)),
      client_(std::move(client)),
      queue_(std::move(queue)) {
    for (Place p = 0; p < queue_.uploads.size(); ++p) stale_.push_back(p);
}

void Runner::write_locked(const std::string& text, std::uint64_t version) {
    if (auto r = uploads::Queue::write(queue_path_, text); !r) {
        diag::line("queue save failed: " + r.error());
    }
    // A failed write is reported once; the next change tries again.
    saved_ = version;
}

void Runner::touch_locked(Place place) {
    stale_.push_back(place);
    if (place < view_stale_.size()) view_stale_[place] = 1;
    ++changes_;
}

std::string Runner::text_locked() {
    texts_.resize(queue_.uploads.size());
    for (Place p : stale_) texts_.at(p) = uploads::Queue::serialize_record(queue_.uploads.at(p));
    stale_.clear();
    return uploads::Queue::assemble(texts_);
}

void Runner::commit(const std::function<void()>& change) {
    std::lock_guard order(save_mutex_);
    std::string text;
    std::uint64_t version;
    {
        std::lock_guard lock(mutex_);
        change();
        version = ++changes_;
        text = text_locked();
    }
    write_locked(text, version);
}

void Runner::save_if_changed() {
    std::lock_guard order(save_mutex_);
    std::string text;
    std::uint64_t version;
    {
        std::lock_guard lock(mutex_);
        if (changes_ == saved_) return;
        version = changes_;
        text = text_locked();
    }
    write_locked(text, version);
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
        if (!offsets_moved_.wait_for(stop, std::chrono::hours(1))) continue;
        // Offsets that move within one interval share one write.
        rt::sleep_for(stop, last + offset_save_interval - rt::Clock::now());
        save_if_changed();
        last = rt::Clock::now();
    }
    save_if_changed();
}

std::string Runner::enqueue(uploads::Upload upload) {
    std::string id = upload.upload_id;
    commit([&] {
        queue_.uploads.push_back(std::move(upload));
        touch_locked(queue_.uploads.size() - 1);
    });
    wake_.notify();
    return id;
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
