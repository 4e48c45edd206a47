/*
 * Makes throwaway certificates with the openssl program, then starts a python relay that takes TLS
 * connections and passes them on in plain form. The constructor runs these steps in order and
 * waits for the relay to print its port. It throws nothing itself when a step fails: the process
 * id or port keeps its unset value, and ok() is then false. The destructor ends the relay.
 */
#include "support/tls_front.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "proc.h"

extern char** environ;

namespace testsupport {

namespace {

// Port 0 lets the system choose a free port, which the script then prints. The flush is needed
// because python buffers output to a pipe, and the constructor would wait in vain. Each pipe()
// closes its writer when its reader ends, which passes the end of a connection to the other side.
constexpr const char* kRelay = R"(
import asyncio, ssl, sys
cert, key, backend = sys.argv[1], sys.argv[2], int(sys.argv[3])
async def pipe(r, w):
    try:
        while data := await r.read(65536):
            w.write(data)
            await w.drain()
    except Exception:
        pass
    finally:
        try:
            w.close()
        except Exception:
            pass
async def serve(r, w):
    try:
        br, bw = await asyncio.open_connection("127.0.0.1", backend)
    except Exception:
        w.close()
        return
    await asyncio.gather(pipe(r, bw), pipe(br, w))
async def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=ctx)
    print("ACCEPT 127.0.0.1:%d" % server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()
asyncio.run(main())
)";

bool openssl(const std::vector<std::string>& args) {
    auto r = proc::run({"openssl", args, std::nullopt, std::chrono::seconds(60)});
    return r && r->success();
}

}  // namespace

TlsFront::TlsFront(std::uint16_t backend_port) {
    auto p = [&](const char* name) { return (dir_ / name).string(); };
    // Clients that connect to an IP address look for it in subjectAltName, not in the CN. The
    // signing step takes these extensions from this file, not from the request.
    write_file(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    bool made = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                         "/CN=Sabrook test CA", "-keyout", p("ca.key"), "-out", p("ca.pem")}) &&
                openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", p("server.key"), "-out",
                         p("server.csr")}) &&
                openssl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey",
                         p("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", p("ext.cnf"),
                         "-out", p("server.pem")});
    // The steps are joined by &&, so the first failure skips the rest, and no relay starts without
    // its certificate.
    if (!made) return;
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Named strings, because argv holds only pointers into them, which must stay valid until the
    // spawn.
    std::string cert = p("server.pem"), key = p("server.key"), port = std::to_string(backend_port);
    std::vector<const char*> argv = {"/usr/bin/python3", "-c",         kRelay, cert.c_str(),
                                     key.c_str(),        port.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv.data()), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // With this writing end closed, read() reports the end of the pipe if the relay dies early,
    // instead of leaving the loop to run out its 60 seconds.
    close(out[1]);
    out_ = out[0];
    // One line names the port; a loaded machine starts python slowly.
    std::string text;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && text.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        pollfd pfd{out_, POLLIN, 0};
        // Waits at most 200 ms at a time, so the deadline is looked at again even when nothing
        // arrives.
        if (poll(&pfd, 1, 200) <= 0) continue;
        char buf[256];
        auto n = read(out_, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, std::size_t(n));
    }
    auto colon = text.rfind(':');
    if (text.rfind("ACCEPT ", 0) == 0 && colon != std::string::npos)
        port_ = std::atoi(text.c_str() + colon + 1);
}

TlsFront::~TlsFront() {
    // Also ends a relay that started but never named its port; waitpid then keeps it from staying
    // a zombie.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

}  // namespace testsupport
