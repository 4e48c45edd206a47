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

bool Runner::mutate(const std::string& upload_id,
                    const std::function<void(uploads::Upload&)>& change) {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (auto& u : queue_.uploads) {
        if (u.upload_id == upload_id) {
            change(u);
            found = true;
            break;
        }
    }
    save_locked();
    return found;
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
        for (auto& u : queue_.uploads) {
            if (u.upload_id == upload_id) {
                auto applied = u.apply(uploads::Event::retry());
                if (applied) {
                    result = {};
                } else {
                    result = fail(applied.error().text());
                }
                break;
            }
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
        {
            std::lock_guard lock(mutex_);
            for (const auto& u : queue_.uploads) {
                if (u.state.kind == uploads::UploadState::Kind::Queued) {
                    next = u;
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
        process(*next, *token, stop);
    }
}

void Runner::process(const uploads::Upload& upload, const std::string& token,
                     std::stop_token stop) {
    const std::string& id = upload.upload_id;
    mutate(id, [](uploads::Upload& u) { (void)u.apply(uploads::Event::start()); });

    tus::Job job{upload.creation_url, upload.version_id, upload.path, upload.still_id,
                 upload.tus_url};
    auto result = tus::upload(
        *client_, tuning_, token, job,
        [&](const tus::Update& update) {
            if (update.kind == tus::Update::Kind::Location) {
                mutate(id, [&](uploads::Upload& u) { u.tus_url = update.location; });
            } else {
                mutate(id, [&](uploads::Upload& u) {
                    (void)u.apply(uploads::Event::progress(update.offset));
                });
            }
        },
        stop);

    // A transfer cut short by a stop is left uploading, as after a quit; the
    // next start queues it again and resumes it.
    if (result) {
        mutate(id, [](uploads::Upload& u) { (void)u.apply(uploads::Event::finish()); });
    } else if (!stop.stop_requested()) {
        std::string text = result.error().text();
        mutate(id, [&](uploads::Upload& u) { (void)u.apply(uploads::Event::fail(text)); });
    }
}

}  // namespace runner
