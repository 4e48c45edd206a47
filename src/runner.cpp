#include "runner.h"

#include <cstdio>

namespace runner {

Runner::Runner(std::filesystem::path queue_path, tus::Tuning tuning,
               std::shared_ptr<const hub::Credentials> credentials, http::ClientPtr client,
               uploads::Queue queue)
    : queue_path_(std::move(queue_path)),
      tuning_(tuning),
      credentials_(std::move(credentials)),
      client_(std::move(client)),
      queue_(std::move(queue)) {}

void Runner::save_locked() {
    if (auto r = queue_.save(queue_path_); !r) {
        std::fprintf(stderr, "queue save failed: %s\n", r.error().c_str());
    }
}

void Runner::mutate(Place place, const std::function<void(uploads::Upload&)>& change) {
    std::lock_guard lock(mutex_);
    change(queue_.uploads.at(place));
    save_locked();
}

std::string Runner::enqueue(uploads::Upload upload) {
    std::string id = upload.upload_id;
    {
        std::lock_guard lock(mutex_);
        queue_.uploads.push_back(std::move(upload));
        save_locked();
    }
    wake_.notify();
    return id;
}

Result<> Runner::retry(std::string_view upload_id) {
    Result<> result = fail("no such upload");
    {
        std::lock_guard lock(mutex_);
        // Where a hand-edited file repeats an id, the first record that can
        // be retried is; the refusal shown is the first record's.
        bool found = false;
        for (auto& u : queue_.uploads) {
            if (u.upload_id != upload_id) continue;
            auto applied = u.apply(uploads::Event::retry());
            if (applied) {
                result = {};
                break;
            }
            if (!found) result = fail(applied.error().text());
            found = true;
        }
        save_locked();
    }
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

void Runner::run(std::stop_token stop) {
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
    mutate(place, [](uploads::Upload& u) { (void)u.apply(uploads::Event::start()); });

    tus::Job job{upload.creation_url, upload.version_id, upload.path, upload.still_id,
                 upload.tus_url};
    auto result = tus::upload(
        *client_, tuning_, token, job,
        [&](const tus::Update& update) {
            if (update.kind == tus::Update::Kind::Location) {
                mutate(place, [&](uploads::Upload& u) { u.tus_url = update.location; });
            } else {
                mutate(place, [&](uploads::Upload& u) {
                    (void)u.apply(uploads::Event::progress(update.offset));
                });
            }
        },
        stop);

    // A transfer cut short by a stop is left uploading, as after a quit; the
    // next start queues it again and resumes it.
    if (result) {
        mutate(place, [](uploads::Upload& u) { (void)u.apply(uploads::Event::finish()); });
    } else if (!stop.stop_requested()) {
        std::string text = result.error().text();
        mutate(place, [&](uploads::Upload& u) { (void)u.apply(uploads::Event::fail(text)); });
    }
}

}  // namespace runner
