// The cost of one send-stills of 200 files as the bridge serves it (the
// file look-ups, the hub's version, the queueing), against an upload queue
// of 0, 1,500 and 15,000 finished records, with the queue file on disk as in
// real use. Beside it, the same 200 uploads queued one by one, a write of
// the whole file for each, as every file of a send-stills once was.
//
//   build/bench/send_stills_bench [DISK_FOLDER [ROUNDS]]
//
// DISK_FOLDER (default /var/tmp) holds the queue file and the 200 stills;
// each figure is the median of ROUNDS (default 5) runs, each on a fresh
// queue of the given size. The hub is a loopback stand-in that answers at
// once, so the time is the program's own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge.h"
#include "http.h"
#include "hub.h"
#include "jsonio.h"
#include "runner.h"
#include "support/http_server.h"
#include "uploads.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = jsonio::json;
constexpr int kStills = 200;

class Creds : public hub::Credentials {
  public:
    explicit Creds(std::string url) : url_(std::move(url)) {}
    std::string hub_url() const override { return url_; }
    std::optional<std::string> token() const override { return "bench-token"; }

  private:
    std::string url_;
};

// A finished record as a real queue holds them: a still of an earlier send.
uploads::Queue finished(int rows) {
    uploads::Queue q;
    q.uploads.reserve(std::size_t(rows));
    for (int i = 0; i < rows; ++i) {
        auto u = uploads::Upload::create(
            "project-12", "Grade reel stills " + std::to_string(i / kStills),
            "/home/editor/Exports/Grade reel/still_" + std::to_string(i) + ".jpg", 2400000,
            std::to_string(1000 + i / kStills), "https://hub.example/api/v1/uploads/tus");
        u.tus_url = "https://hub.example/api/v1/uploads/tus/" + uploads::new_uuid();
        u.still_id = "still-" + std::to_string(i);
        u.bytes_sent = u.bytes_total;
        u.state = uploads::UploadState::done();
        q.uploads.push_back(std::move(u));
    }
    return q;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path base = fs::path(argc > 1 ? argv[1] : "/var/tmp") / "send_stills_bench";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    fs::remove_all(base);
    fs::create_directories(base / "stills");

    std::vector<std::string> paths;
    for (int i = 0; i < kStills; ++i) {
        auto p = base / "stills" / ("still_" + std::to_string(i) + ".jpg");
        std::FILE* f = std::fopen(p.c_str(), "wb");
        if (!f) return 1;
        std::fputs("jpeg", f);
        std::fclose(f);
        paths.push_back(p.string());
    }
    const std::string body =
        json{{"project_id", 12}, {"title", "Grade reel stills"}, {"paths", paths}}.dump();

    testsupport::HttpServer hub_server([](const testsupport::HttpRequest& req) {
        testsupport::HttpResponse r;
        r.headers.emplace_back("Content-Type", "application/json");
        json stills = json::array();
        for (int i = 0; i < kStills; ++i) stills.push_back({{"id", "s" + std::to_string(i)}});
        r.status = req.method == "POST" ? 201 : 404;
        r.body = json{{"version", {{"id", 77}, {"stills", stills}}},
                      {"upload", {{"url", "/api/v1/uploads/tus"}}}}
                     .dump();
        return r;
    });
    auto client = http::Client::create();
    if (!client) return 1;
    auto creds = std::make_shared<Creds>(hub_server.base_url());
    hub::Hub hub(*client, creds);

    std::printf(
        "| queue records | queue file | send-stills of 200, ms (max) | "
        "200 enqueues one by one, ms |\n|---|---|---|---|\n");
    for (int rows : {0, 1500, 15000}) {
        const auto queue = finished(rows);
        const auto queue_path = base / "data" / "uploads.json";
        std::vector<double> whole, one_by_one;
        std::uintmax_t file_size = 0;
        for (int r = 0; r < rounds; ++r) {
            fs::remove_all(base / "data");
            if (!queue.save(queue_path)) return 1;
            file_size = fs::file_size(queue_path);
            // The worker's task is not started: what is timed is the route.
            auto runner =
                std::make_shared<runner::Runner>(queue_path, tus::Tuning{}, creds, *client, queue);
            bridge::BridgeState state{hub, runner, nullptr};
            auto t0 = Clock::now();
            auto reply = bridge::send_stills(state, body);
            whole.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (reply.status != 200) {
                std::fprintf(stdout, "send-stills answered %u: %s\n", reply.status,
                             reply.body.c_str());
                return 1;
            }

            fs::remove_all(base / "data");
            if (!queue.save(queue_path)) return 1;
            runner::Runner single(queue_path, tus::Tuning{}, creds, *client, queue);
            t0 = Clock::now();
            for (int i = 0; i < kStills; ++i)
                if (!single.enqueue(uploads::Upload::create("p", "t", paths[std::size_t(i)], 4,
                                                            "77", "http://h/tus")))
                    return 1;
            one_by_one.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::printf("| %d | %.1f MB | %.0f (%.0f) | %.0f |\n", rows, double(file_size) / 1e6,
                    median(whole), *std::max_element(whole.begin(), whole.end()),
                    median(one_by_one));
        std::fflush(stdout);
    }
    fs::remove_all(base);
    return 0;
}
