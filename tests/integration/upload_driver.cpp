// A stand-alone upload worker for tests that kill it mid-transfer:
//   upload_driver QUEUE_FILE TOKEN CHUNK_SIZE [FILE_TIMEOUT_MS]
// loads the queue as start-up does and runs the worker until killed. With
// FILE_TIMEOUT_MS it also listens on a loopback port, as the program's
// bridge does, prints "port N", and quits as the program does on SIGTERM:
// it stops the worker, waits for it, prints "stopped" and returns.
//
//   upload_driver QUEUE_FILE --add FILE CREATION_URL SAVE_LIMIT_MS
// loads the queue, adds one upload of FILE as a send does, with writes of
// the queue given up on after SAVE_LIMIT_MS, prints "added ID" or "refused
// REASON" (also to $SLOW_SYNC_LOG when set, after what the write did there),
// and waits to be killed. Its worker does not run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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

// A listening socket on a free loopback port; its number, or 0.
int listen_somewhere(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

// The --add mode: one send's write of the queue, then nothing.
int add(const char* queue_file, const char* path, const char* creation_url, const char* limit_ms) {
    auto queue = uploads::Queue::load(queue_file);
    if (!queue) return 1;
    auto client = http::Client::create();
    if (!client) return 1;
    runner::Runner worker(queue_file, tus::Tuning{}, std::make_shared<FixedToken>("unused"),
                          *client, std::move(*queue));
    worker.save_limit = std::chrono::milliseconds(std::strtoull(limit_ms, nullptr, 10));
    auto id = worker.enqueue(uploads::Upload::create("p", "sent", path, 1, "v", creation_url));
    const std::string line = id ? "added " + *id : "refused " + id.error();
    if (const char* log = std::getenv("SLOW_SYNC_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
    std::puts(line.c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[2]) == "--add")
        return add(argv[1], argv[3], argv[4], argv[5]);
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr,
                     "usage: upload_driver QUEUE_FILE TOKEN CHUNK_SIZE [FILE_TIMEOUT_MS]\n");
        return 2;
    }
    const bool quits = argc == 5;
    // SIGTERM is taken by sigwait below, in no other thread.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (quits) ::pthread_sigmask(SIG_BLOCK, &term, nullptr);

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
    if (quits) tuning.file_timeout = std::chrono::milliseconds(std::strtoull(argv[4], nullptr, 10));
    runner::Runner worker(argv[1], tuning, std::make_shared<FixedToken>(argv[2]), *client,
                          std::move(*queue));
    int port = 0;
    const int listener = quits ? listen_somewhere(&port) : -1;
    if (quits && listener < 0) return 1;
    std::puts("running");
    if (quits) std::printf("port %d\n", port);
    std::fflush(stdout);
    if (!quits) {
        worker.run(std::stop_token{});
        return 0;
    }
    std::jthread task([&](std::stop_token stop) { worker.run(stop); });
    int got = 0;
    ::sigwait(&term, &got);
    task.request_stop();
    task.join();
    // The socket is left to the end of the process, as the program's is.
    std::puts("stopped");
    std::fflush(stdout);
    return 0;
}
