// The upload worker: the one owner of the upload queue at run time and the
// one task that sends files, one at a time, in queue order. Every step of a
// transfer is written to the queue file at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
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
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // The worker's task: takes the first queued upload and sends it, again
    // and again; with nothing to do (or no token) it waits for a wake-up, at
    // most `idle_wait`. Returns only when `stop` is requested; a transfer
    // cut short by the stop leaves its upload as it was (uploading), as a
    // quit would.
    void run(std::stop_token stop);

    // Appends a new upload, saves, wakes the worker; returns its id. Never
    // fails: a failed save is only reported, since the upload goes ahead
    // from memory all the same (an error here would make a caller retry and
    // send the file twice).
    std::string enqueue(uploads::Upload upload);

    // Queues a failed upload again: "no such upload", or the refusal's text.
    // Of records sharing the id, the first that can be retried is.
    Result<> retry(std::string_view upload_id);

    // One row per upload, in queue order.
    std::vector<uploads::UploadView> views() const;

    // Ends the worker's current wait (or its next one): after the settings
    // were saved, a token may now be there.
    void wake() { wake_.notify(); }

    // How long an idle worker waits for a wake-up before it looks again.
    std::chrono::milliseconds idle_wait{std::chrono::seconds(30)};

  private:
    // Records are never removed, so a record's place in the queue names it
    // for good; its id may not (a hand-edited file can repeat one).
    using Place = std::size_t;

    void process(Place place, const uploads::Upload& upload, const std::string& token,
                 std::stop_token stop);
    // Runs `change` on the record at that place, then saves the whole queue.
    void mutate(Place place, const std::function<void(uploads::Upload&)>& change);
    void save_locked();

    const std::filesystem::path queue_path_;
    const tus::Tuning tuning_;
    const std::shared_ptr<const hub::Credentials> credentials_;
    const http::ClientPtr client_;

    mutable std::mutex mutex_;
    uploads::Queue queue_;
    rt::Wake wake_;
};

}  // namespace runner
