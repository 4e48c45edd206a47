// A stand-alone upload worker for tests that kill it mid-transfer:
//   upload_driver QUEUE_FILE TOKEN CHUNK_SIZE [FILE_TIMEOUT_MS]
// loads the queue as start-up does and runs the worker until killed. With
// FILE_TIMEOUT_MS it also listens on a loopback port, as the program's
// bridge does, prints "port N", and quits as the program does on SIGTERM:
// it stops the worker, waits for it, prints "stopped" and returns.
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

}  // namespace

int main(int argc, char** argv) {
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
