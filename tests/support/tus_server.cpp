/*
 * Runs a node upload server as a child process and gives tests its address, its request log and
 * its stored files. Child starts the process and owns its pid and the reading end of its stdout;
 * TusServer builds the command line, reads the port from the first line printed and stops the
 * server in its destructor. The file helpers write repeatable data and hash it, so that what was
 * sent can be compared with what was stored. Waits here are polled against a steady-clock
 * deadline.
 */
#include "tus_server.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/paths.h"

extern char** environ;

namespace testsupport {

Child::Child(const std::vector<std::string>& argv, bool capture_stdout) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of the arguments by this null pointer. The others point into
    // argv's strings, which outlive the call.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (capture_stdout) {
        // Both ends close themselves when a program is started. The copy that dup2 puts on
        // descriptor 1 does not carry the flag, so the child keeps just that one.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    }
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture_stdout) {
        ::close(fds[1]);
        out_fd_ = fds[0];
    }
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

Child::~Child() {
    // A reaped pid may already belong to another process, so it must not be signalled again.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

// Returns the next line without its line feed, or nothing on timeout, end of output or when stdout
// is not captured. One read may bring more than a line: after "a\nb" the call returns "a", and "b"
// waits in pending_ for the next call.
std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        // A timeout or an interrupting signal goes round again, where the time left is worked out
        // anew.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

void Child::kill(int signal) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

// Gives the raw status from waitpid, to be read with WIFEXITED and its like. The status is handed
// out once: later calls return nothing at once, just as a timeout does.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reaped_) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return status;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

TusServer::TusServer(const std::filesystem::path& folder, TusServerOptions options)
    : options_(std::move(options)), store_(folder / "store"), log_path_(folder / "requests.log") {
    std::filesystem::create_directories(store_);
    std::vector<std::string> argv = {
        "node",  (source_dir() / "tests/support/tus_server.mjs").string(),
        "--dir", store_.string(),
        "--log", log_path_.string()};
    if (!options_.token.empty()) argv.insert(argv.end(), {"--token", options_.token});
    if (options_.max_size)
        argv.insert(argv.end(), {"--max-size", std::to_string(*options_.max_size)});
    if (!options_.fail.empty()) argv.insert(argv.end(), {"--fail", options_.fail});
    if (!options_.stall.empty()) argv.insert(argv.end(), {"--stall", options_.stall});
    child_ = std::make_unique<Child>(argv, true);
    // The server's first line must be its port number, since stoi throws on anything else. If the
    // constructor throws here, child_ is still destroyed, which kills the process.
    auto line = child_->read_line(std::chrono::seconds(90));
    if (!line) throw std::runtime_error("the tus server did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(*line));
}

TusServer::~TusServer() {
    // SIGTERM first, so that the server can close by itself; after 5 seconds it is killed, and
    // child_'s own destructor reaps it.
    child_->kill(SIGTERM);
    if (!child_->wait(std::chrono::seconds(5))) child_->kill(SIGKILL);
}

std::string TusServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}
std::string TusServer::creation_url() const {
    return base_url() + "/files";
}

// Reads the file from its start on each call, one JSON value per line. A log not yet written gives
// an empty list.
std::vector<nlohmann::json> TusServer::log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path_);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

void TusServer::forget(const std::string& upload_url) const {
    // The id is what follows the last slash: ".../files/abc" removes "abc" and "abc.json". Files
    // already gone are no error.
    auto id = upload_url.substr(upload_url.rfind('/') + 1);
    std::filesystem::remove(store_ / id);
    std::filesystem::remove(store_ / (id + ".json"));
}

void make_file(const std::filesystem::path& path, std::uint64_t size, std::uint32_t seed) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path.string());
    std::vector<unsigned char> buf(1 << 20);
    // A xorshift generator stays at 0 once there, so the 1 is added to give seed 0 a usable start:
    // its first byte is 0x21. The state runs on across blocks, so with one seed a shorter file is
    // the beginning of a longer one.
    std::uint32_t x = seed * 2654435761u + 1;
    std::uint64_t left = size;
    while (left > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        for (std::size_t i = 0; i < n; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            buf[i] = static_cast<unsigned char>(x);
        }
        std::fwrite(buf.data(), 1, n, f);
        left -= n;
    }
    std::fclose(f);
}

std::string sha256_file(const std::filesystem::path& path) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        EVP_MD_CTX_free(ctx);
        // Not a possible digest, which has 64 hex digits, so a comparison with a real one fails.
        return "missing";
    }
    std::vector<unsigned char> buf(1 << 20);
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) EVP_DigestUpdate(ctx, buf.data(), n);
    std::fclose(f);
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Asks `done` before looking at the time, so it is called at least once even with a limit of 0. A
// slow `done` can overrun the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace testsupport
