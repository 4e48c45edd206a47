// A mount whose file system never answers (programs/dead_mount_server.cpp in
// a process and mount namespace of its own), for tests and benchmarks of what
// a hung file look-up costs. Needs root and FUSE; start() says why not. The
// server ends with the thread that started it, at the latest.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class DeadMount {
  public:
    // Mounts it over a fresh folder with the server program at `server`;
    // none, with the reason in `why`, where that cannot be done here.
    static std::unique_ptr<DeadMount> start(const std::string& server, std::string* why);
    // The same holding one file, "file", of `size` bytes (byte i is i % 251)
    // whose reads are answered for its first `answered` bytes only: a share
    // that stops answering in the middle of a file.
    static std::unique_ptr<DeadMount> start_with_file(const std::string& server, std::uint64_t size,
                                                      std::uint64_t answered, std::string* why);
    // Ends the server: look-ups still hanging in the mount fail at once
    // (ENOTCONN), and the mount goes with its namespace.
    ~DeadMount();
    DeadMount(const DeadMount&) = delete;
    DeadMount& operator=(const DeadMount&) = delete;

    // The mount as this process (and its children) reach it.
    std::filesystem::path path() const;
    // Look-ups the file system has been handed so far.
    std::size_t lookups();
    // Reads of the file it has left unanswered so far.
    std::size_t hung_reads();

  private:
    DeadMount() = default;
    static std::unique_ptr<DeadMount> launch(std::vector<std::string> argv, std::string* why);
    // Reads the server's lines that arrived, waiting up to `wait_ms` for one.
    void take_lines(int wait_ms);

    pid_t pid_ = -1;
    int out_ = -1;  // the server's standard output
    std::filesystem::path folder_;
    std::string pending_;
    bool ready_ = false;
    std::string unavailable_;
    std::size_t lookups_ = 0;
    std::size_t hung_reads_ = 0;
};

}  // namespace testsupport
