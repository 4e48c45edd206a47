// A stand-alone upload worker for tests that kill it mid-transfer:
//   upload_driver QUEUE_FILE TOKEN CHUNK_SIZE
// loads the queue as start-up does and runs the worker until killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http.h"
#include "hub.h"
#include "runner.h"
#include "uploads.h"

namespace {

class FixedToken : public hub::Credentials {
  public:
    explicit FixedToken(std::string t) : token_(std::move(t)) {}
    std::string hub_url() const override { return "http://127.0.0.1"; }
    std::optional<std::string> token() const override { return token_; }

  private:
    std::string token_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: upload_driver QUEUE_FILE TOKEN CHUNK_SIZE\n");
        return 2;
    }
    auto queue = uploads::Queue::load(argv[1]);
    if (!queue) {
        std::fprintf(stderr, "upload queue unreadable: %s\n", queue.error().c_str());
        return 1;
    }
    for (auto& u : queue->uploads) (void)u.apply(uploads::Event::interrupted());
    auto client = http::Client::create();
    if (!client) return 1;
    tus::Tuning tuning;
    tuning.retry_base = std::chrono::milliseconds(10);
    tuning.chunk_size = std::strtoull(argv[3], nullptr, 10);
    runner::Runner worker(argv[1], tuning, std::make_shared<FixedToken>(argv[2]), *client,
                          std::move(*queue));
    std::puts("running");
    std::fflush(stdout);
    worker.run(std::stop_token{});
    return 0;
}
