// The real tus server (@tus/server with its file store, tests/support/
// tus_server.mjs) run under node on a free loopback port for the life of the
// object, plus small helpers the upload tests share: child processes, test
// files and their SHA-256.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A child process, killed (SIGKILL) and reaped on destruction if still running.
class Child {
  public:
    // argv[0] is looked up in PATH; stdout is kept in a pipe when `capture`.
    Child(const std::vector<std::string>& argv, bool capture_stdout = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // One line of the child's stdout, waiting at most `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    void kill(int signal);
    // The wait status, waiting at most `limit` (nothing on timeout).
    std::optional<int> wait(std::chrono::milliseconds limit);

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string pending_;
    bool reaped_ = false;
};

struct TusServerOptions {
    std::string token = "test-token";
    std::optional<std::uint64_t> max_size;
    std::string fail;   // METHOD:N[-M]:STATUS,... (see tus_server.mjs)
    std::string stall;  // METHOD:N:MS
};

class TusServer {
  public:
    // Stores uploads in `folder` (created), logs requests beside them.
    TusServer(const std::filesystem::path& folder, TusServerOptions options = {});
    ~TusServer();

    std::uint16_t port() const { return port_; }
    std::string base_url() const;      // "http://127.0.0.1:PORT"
    std::string creation_url() const;  // base_url() + "/files"
    const std::string& token() const { return options_.token; }
    const std::filesystem::path& store() const { return store_; }
    // Every request finished so far (and stall events), oldest first.
    std::vector<nlohmann::json> log() const;
    // Removes an upload from the store, as a server that expired it would.
    void forget(const std::string& upload_url) const;

  private:
    TusServerOptions options_;
    std::filesystem::path store_;
    std::filesystem::path log_path_;
    std::unique_ptr<Child> child_;
    std::uint16_t port_ = 0;
};

// A file of `size` bytes of a reproducible pattern.
void make_file(const std::filesystem::path& path, std::uint64_t size, std::uint32_t seed = 1);
std::string sha256_file(const std::filesystem::path& path);

// Polls `done` every 20 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace testsupport
