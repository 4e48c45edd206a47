// One upload of one local file, the pure state machine that moves it, the
// read-only row shown to the user, and the persisted queue (uploads.json).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonio.h"
#include "result.h"

namespace uploads {

struct UploadState {
    enum class Kind { Queued, Uploading, Done, Failed };
    Kind kind = Kind::Queued;
    std::string error;  // Failed only

    static UploadState queued() { return {Kind::Queued, {}}; }
    static UploadState uploading() { return {Kind::Uploading, {}}; }
    static UploadState done() { return {Kind::Done, {}}; }
    static UploadState failed(std::string error) { return {Kind::Failed, std::move(error)}; }

    // "queued", "uploading", "done", "failed": the name in files and rows.
    std::string_view name() const;
    // "Queued", "Uploading", "Done", "Failed": the name in refusal texts.
    std::string_view label() const;

    bool operator==(const UploadState&) const = default;
};

struct Event {
    enum class Kind { Start, Progress, Finish, Fail, Retry, Interrupted };
    Kind kind = Kind::Start;
    std::uint64_t offset = 0;  // Progress
    std::string text;          // Fail

    static Event start() { return {Kind::Start, 0, {}}; }
    static Event progress(std::uint64_t offset) { return {Kind::Progress, offset, {}}; }
    static Event finish() { return {Kind::Finish, 0, {}}; }
    static Event fail(std::string text) { return {Kind::Fail, 0, std::move(text)}; }
    static Event retry() { return {Kind::Retry, 0, {}}; }
    static Event interrupted() { return {Kind::Interrupted, 0, {}}; }

    // "Start", "Progress", ...
    std::string_view label() const;

    bool operator==(const Event&) const = default;
};

// A refused event, with the state it was refused in.
struct BadTransition {
    UploadState from;
    Event event;
    // "invalid transition Retry from Done"
    std::string text() const;
};

// The new state, or the refusal; reads its inputs only.
tl::expected<UploadState, BadTransition> transition(const UploadState& from, const Event& event);

// The row the settings page, the status-bar menu and the bridge show.
struct UploadView {
    std::string upload_id;
    std::string project_id;
    std::string title;
    std::string path;
    std::uint64_t bytes_total = 0;
    std::uint64_t bytes_sent = 0;
    std::string state;
    std::optional<std::string> error;

    // The eight keys in declared order (written directly, as the page's list).
    jsonio::ordered_json to_ordered_json() const;
    // The same as an in-memory value: keys in byte order (bridge replies).
    jsonio::json to_json() const;

    bool operator==(const UploadView&) const = default;
};

// The file an upload sends, as measured when the upload was created on the
// server: its size, modification time (ns since the epoch), device and
// inode. A resume goes on only while the file at `path` still matches.
struct Source {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Source&) const = default;
};

struct Upload {
    std::string upload_id;
    std::string project_id;
    std::string title;
    std::string path;
    std::uint64_t bytes_total = 0;
    std::uint64_t bytes_sent = 0;
    std::string version_id;
    // Empty for a done or failed record of a file that had none: such a
    // record is never sent again from the start.
    std::string creation_url;
    std::optional<std::string> tus_url;
    std::optional<std::string> still_id;
    // Set with tus_url; absent in records written before it was kept, which
    // are then created anew rather than resumed.
    std::optional<Source> source;
    UploadState state;

    // A new queued record with a fresh random id; a still upload sets
    // `still_id` on it before it is queued.
    static Upload create(std::string project_id, std::string title, std::string path,
                         std::uint64_t bytes_total, std::string version_id,
                         std::string creation_url);

    // Moves the record by `event`; a refusal leaves it exactly as it was.
    tl::expected<void, BadTransition> apply(Event event);

    UploadView view() const;

    bool operator==(const Upload&) const = default;
};

// A random version-4 UUID, lowercase and hyphenated.
std::string new_uuid();

// Every upload ever queued, in queue order.
struct Queue {
    std::vector<Upload> uploads;

    // A missing file is an empty queue. A file that cannot be read, or is
    // not JSON of the queue's shape, is set aside under a name of its own
    // ("<path>.corrupt", else "<path>.corrupt.2", ...: an earlier copy is
    // never replaced) and gives an empty queue; when it is readable JSON but
    // some records are not, the others are loaded and the file is set aside
    // all the same, so the next save cannot lose the records left out. What
    // was set aside or left out is said in one line through `note`. A file
    // that cannot be read is also an error; one that cannot be set aside is
    // never written over: every later save to that path is refused until
    // the process ends.
    static Result<Queue> load(const std::filesystem::path& path, std::string* note = nullptr);

    // Writes the whole queue through the atomic write; the error is the
    // system's text (or the refusal described at load).
    Result<> save(const std::filesystem::path& path) const;
    // The same for a queue already serialized, so that the caller can write
    // it without holding what guards the queue.
    static Result<> write(const std::filesystem::path& path, std::string_view text);
    // The same, asking `may_replace` just before the file is replaced (see
    // store::atomic_write); `replaced` says whether it was, whatever the
    // result.
    static Result<> write(const std::filesystem::path& path, std::string_view text,
                          const std::function<bool()>& may_replace, bool& replaced);
    // Why every save to `path` is refused (its file could be neither read
    // nor set aside at load), or none.
    static std::optional<std::string> kept_as_is(const std::filesystem::path& path);

    // The file's exact content for this queue.
    std::string serialize() const;
    // The same in parts: one record's text, and the file made of such texts
    // in queue order, so that a writer can keep the texts of records that
    // did not change.
    static std::string serialize_record(const Upload& upload);
    static std::string assemble(const std::vector<std::string>& records);
    // Parses a file's content; any deviation from the shape fails it whole.
    static Result<Queue> parse(std::string_view text);

    // The records of a file that holds JSON of the queue's shape, leaving
    // out those that cannot be taken (fails only when the file as a whole is
    // not such JSON).
    struct Rows;
    static Result<Rows> parse_rows(std::string_view text);
};

struct Queue::Rows {
    Queue queue;
    std::size_t left_out = 0;   // records that could not be taken
    std::string first_problem;  // why the first of them could not
};

}  // namespace uploads
