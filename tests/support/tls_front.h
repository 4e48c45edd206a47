// HTTPS in front of a test's plain HTTP server: a certificate authority made
// by openssl for the test alone, a server certificate for 127.0.0.1 signed
// by it, and a python TLS relay on a free loopback port that passes each
// connection's bytes to the backend port. Clients trust `ca_file()`.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/paths.h"

namespace testsupport {

class TlsFront {
  public:
    explicit TlsFront(std::uint16_t backend_port);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    bool ok() const { return pid_ > 0 && port_ > 0; }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

  private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    int out_ = -1;
};

}  // namespace testsupport
