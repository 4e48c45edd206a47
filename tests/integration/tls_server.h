// A TLS server for tests on a free loopback port with a freshly made
// self-signed certificate for 127.0.0.1: `openssl s_server -www`, or, when
// given a location, python's http.server answering every GET with a 302 there.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/paths.h"

// Starts a child HTTPS server and keeps it alive for as long as the object lives. The constructor
// does all the work in order: it makes the certificate, spawns the child with its stdout on a
// pipe, then reads that pipe until the port is announced. No failure throws; each leaves the
// process id or the port unset, so callers check ok() before they use the port or the URL. The
// destructor ends the child and closes the pipe.
extern char** environ;

namespace testsupport {

class TlsServer {
  public:
    explicit TlsServer(std::optional<std::string> redirect_to = std::nullopt) {
        cert_ = dir_ / "cert.pem";
        auto key = dir_ / "key.pem";
        // The address is also given as a subjectAltName because TLS clients check an IP host
        // against that list. -nodes leaves the key unencrypted, so the server can load it without
        // a passphrase.
        std::string make =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
            "-nodes -days 1 -subj /CN=127.0.0.1 -addext "
            "subjectAltName=IP:127.0.0.1 -keyout '" +
            key.string() + "' -out '" + cert_.string() + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) return;
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The actions run in the child in this order: stdout becomes the pipe's write end, then
        // the child drops its copy of the read end.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::string cert = cert_.string(), keys = key.string();
        // Port 0 lets the kernel pick a free port. stdbuf -o0 stops the C library from holding
        // back the ACCEPT line because stdout is a pipe. The array only borrows its strings, so
        // cert, keys and redirect_to must outlive the spawn call.
        std::vector<const char*> argv = {"stdbuf",  "-o0",         "openssl", "s_server",
                                         "-accept", "127.0.0.1:0", "-cert",   cert.c_str(),
                                         "-key",    keys.c_str(),  "-www",    nullptr};
        if (redirect_to)
            argv = {"python3", "-c", kRedirector, cert.c_str(), keys.c_str(), redirect_to->c_str(),
                    nullptr};
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv.data()), environ) !=
            0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // While the parent held a write end, read() could never report end of file, and a child
        // that died early would cost the full 60 s.
        close(out[1]);
        // A line names the port: "ACCEPT 127.0.0.1:PORT"; wait 60 s at most (a loaded machine
        // starts python slowly).
        out_ = out[0];
        std::string text;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The port follows "ACCEPT 127.0.0.1:", with no newline promised:
        // the number is whole once something else follows or output pauses.
        auto parse = [&](bool paused) {
            auto at = text.find("ACCEPT ");
            if (at == std::string::npos) return;
            auto colon = text.find(':', at);
            if (colon == std::string::npos) return;
            auto end = text.find_first_not_of("0123456789", colon + 1);
            if (end == colon + 1 || (end == std::string::npos && !paused)) return;
            port_ = std::atoi(text.c_str() + colon + 1);
        };
        while (port_ == 0 && std::chrono::steady_clock::now() < until) {
            pollfd p{out_, POLLIN, 0};
            // 200 ms without output counts as a pause, so digits at the very end of the text are
            // then taken as the whole port.
            if (poll(&p, 1, 200) <= 0) {
                parse(true);
                continue;
            }
            char buf[256];
            auto n = read(out_, buf, sizeof buf);
            // End of file or a read error ends the wait with the port still 0, which makes ok()
            // false.
            if (n <= 0) break;
            text.append(buf, std::size_t(n));
            parse(false);
        }
    }
    ~TlsServer() {
        // The check matters because kill() with -1 would signal every process the user may signal.
        // waitpid() then reaps the child, so no zombie is left.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // A copy would signal the same process and close the same descriptor a second time.
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    bool ok() const { return pid_ > 0 && port_ > 0; }
    int port() const { return port_; }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& cert() const { return cert_; }

  private:
    // Under python -c, sys.argv[0] is "-c", so certificate, key and location are 1, 2 and 3. The
    // script prints the same ACCEPT line as openssl, so one parser serves both, and it prints only
    // once the socket is bound.
    static constexpr const char* kRedirector = R"(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(302)
        self.send_header("Location", sys.argv[3])
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print("ACCEPT 127.0.0.1:%d" % s.server_address[1], flush=True)
s.serve_forever()
)";
    TempDir dir_;
    std::filesystem::path cert_;
    pid_t pid_ = -1;
    int port_ = 0;
    int out_ = -1;
};

}  // namespace testsupport
