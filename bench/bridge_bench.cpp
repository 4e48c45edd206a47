// The bridge under load, beside a minimal Boost.Beast server that answers
// every request with the very bytes the bridge sends: wrk against
// GET /v1/plugins and against a guard refusal; then new requests while 500
// idle keep-alive connections are open, and while 2,000 requests whose
// header never completes are open. Then a panel on one kept-alive
// connection times GET /v1/plugins and GET /v1/status while another local
// process floods status requests against a hub that never answers (1,100
// kept open, then a stream of requests that leave at once), and while one
// process churns connections as fast as it can, holding hundreds half open.
// Last, the panel sends versions of a file on the local disk and reads the
// plugin list while dozens of file look-ups hang in a mount that never
// answers (a FUSE file system that answers only the kernel's INIT; needs root).
// Then two hostile local processes beside a panel that reads the plugin list
// and sends versions: one holding connections that announce 2 MiB bodies
// (or chunked ones) and send nothing, or send most of one and stall; one
// asking the proxy for 8 MiB hub replies and never reading them, run once for
// each way of setting up glibc's allocator. Both open another connection
// whenever the bridge closes one; the bridge's resident memory is shown
// before, at its peak and 60 s after they left.
// The bridge runs as the program runs it (bridge::serve) in a child process
// started under a soft limit of 1,024 descriptors, a common default.
//
//   build/bench/bridge_bench [seconds per run, default 5] [hostile: only those two]
//   build/bench/bridge_bench SECONDS admission [1-4: only that one]
//   build/bench/bridge_bench SECONDS account [1-4: only that one]
//   build/bench/bridge_bench SECONDS crowd [ROWS, default 15,000] [SEED]
// Admission: a panel beside peers that the bridge admits by share and room,
// each on a bridge of its own: long polls sending whole bodies, large bodies
// trickled, 128 long polls, and peers reading their own 8 MiB replies.
// And: a panel beside peers that make the bridge hold what they ask for, on
// a 15,000-row upload queue: 1,000 status requests never read, 150 peers
// reading their status whole, 1,000 headers of empty fields, and a burst of
// send-versions; with memory, threads and descriptors 60 s after they left.
// Crowd (run only when asked, for SECONDS): the crowd test's seeded mixed
// crowd (tests/support/bridge_crowd.h) at the program's own sizes, beside a
// panel, with the bridge's descriptors against its bound while connections
// churn, how the panel was answered, and memory 60 s after.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "plugins/plugins.h"
#include "proc.h"
#include "runner.h"
#include "runtime.h"
#include "support/bridge_crowd.h"
#include "support/dead_mount.h"

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

class NoCreds : public hub::Credentials {
  public:
    std::string hub_url() const override { return "http://127.0.0.1:9"; }
    std::optional<std::string> token() const override { return std::nullopt; }
};

// Signed in to the hub on `port`.
class HubCreds : public hub::Credentials {
  public:
    explicit HubCreds(std::uint16_t port) : url_("http://127.0.0.1:" + std::to_string(port)) {}
    std::string hub_url() const override { return url_; }
    std::optional<std::string> token() const override { return "bench-token"; }

  private:
    std::string url_;
};

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One request on a fresh connection; the whole reply as it came, cut short
// when nothing arrives for `limit`.
std::string fetch(std::uint16_t port, const std::string& request,
                  std::chrono::milliseconds limit = 2s) {
    int fd = connect_to(port);
    if (fd < 0) return {};
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, std::size_t(n));
    ::close(fd);
    return out;
}

// The same with the sending side left open, as a client's while it waits
// (a half-closed peer's hub call is given up); read until the reply is whole.
std::string fetch_open(std::uint16_t port, const std::string& request,
                       std::chrono::milliseconds limit) {
    int fd = connect_to(port);
    if (fd < 0) return {};
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    std::vector<char> buf(256 * 1024);
    std::optional<std::size_t> whole;
    for (ssize_t n;
         (!whole || out.size() < *whole) && (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
        out.append(buf.data(), std::size_t(n));
        auto end = out.find("\r\n\r\n");
        if (!whole && end != std::string::npos) {
            auto cl = out.find("Content-Length: ");
            whole = end + 4 + (cl < end ? std::stoul(out.substr(cl + 16)) : 0);
        }
    }
    ::close(fd);
    return out;
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// How the bridge's process sets up glibc's allocator.
enum class Heap {
    Program,  // as the program does at start
    Default,  // glibc's defaults: the mmap threshold rises with large frees
    Arenas,   // at most two arenas
    Trim,     // the defaults, and the heap trimmed every 5 s
};

const char* heap_name(Heap h) {
    switch (h) {
        case Heap::Program:
            return "as the program sets it (mmap threshold fixed at 128 KiB)";
        case Heap::Default:
            return "glibc's defaults";
        case Heap::Arenas:
            return "glibc's defaults but at most 2 arenas";
        case Heap::Trim:
            return "glibc's defaults and malloc_trim every 5 s";
    }
    return "";
}

// The bridge as the program serves it, in a process of its own; signed in to
// the hub on `hub_port` when given, else not signed in.
pid_t start_bridge(std::uint16_t port, const fs::path& dir, std::uint16_t hub_port = 0,
                   Heap heap = Heap::Program, std::size_t rows = 0) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    switch (heap) {
        case Heap::Program:
            rt::give_back_large_blocks();
            break;
        case Heap::Default:
            break;
        case Heap::Arenas:
            ::mallopt(M_ARENA_MAX, 2);
            break;
        case Heap::Trim:
            std::thread([] {
                for (;;) {
                    std::this_thread::sleep_for(5s);
                    ::malloc_trim(0);
                }
            }).detach();
            break;
    }
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(1024, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    auto client = http::Client::create();
    if (!client) ::_exit(1);
    std::shared_ptr<hub::Credentials> creds;
    if (hub_port)
        creds = std::make_shared<HubCreds>(hub_port);
    else
        creds = std::make_shared<NoCreds>();
    hub::Hub hub(*client, creds);
    // An upload queue of `rows` finished uploads, as after months of use.
    uploads::Queue queue;
    for (std::size_t i = 0; i < rows; ++i) {
        auto u = uploads::Upload::create(
            "1", "Cut " + std::to_string(i),
            "/Volumes/Projects/Footage/cut-" + std::to_string(i) + ".mov", 1000 + i,
            "v" + std::to_string(i), "http://127.0.0.1/tus/files");
        u.state = uploads::UploadState::failed("network: the hub did not answer");
        queue.uploads.push_back(std::move(u));
    }
    auto worker = std::make_shared<runner::Runner>(dir / "uploads.json", tus::Tuning{}, creds,
                                                   *client, std::move(queue));
    auto plugin_manager = plugins::Plugins::load(dir / "plugins.json", dir / "Applications",
                                                 dir / "home", dir / "plugin-downloads");
    bridge::serve({hub, worker, plugin_manager}, port);
    ::_exit(1);
}

// A field of /proc/PID/status, its value as it stands there.
std::string status_field(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return "?";
}

// Resident memory of a process now and at its peak.
std::string memory(pid_t pid) {
    return "RSS " + status_field(pid, "VmRSS") + ", peak " + status_field(pid, "VmHWM");
}

// Threads and open descriptors of a process.
std::string footprint(pid_t pid) {
    std::string threads = status_field(pid, "Threads");
    std::size_t fds = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        ++fds;
    return threads + " threads, " + std::to_string(fds) + " descriptors";
}

// Connections waiting in the accept queue of the loopback listener on
// `port`: for a listening socket, /proc/net/tcp's rx_queue column holds that
// count.
std::optional<long> accept_queue(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues;
        f >> slot >> local >> remote >> state >> queues;
        auto colon = local.find(':');
        if (state != "0A" || colon == std::string::npos ||
            std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return std::nullopt;
}

// Waits until the bridge has taken every connection opened so far, so the
// times that follow are those of a new request beside them, not of the
// accepts still queued ahead of it.
void settle(std::uint16_t port) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (accept_queue(port).value_or(0) > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
}

// The baseline: Beast reads each request and writes fixed bytes back.
class Baseline {
  public:
    explicit Baseline(std::string reply) : reply_(std::move(reply)), acceptor_(ioc_) {
        tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket sock(ioc_);
                boost::system::error_code ec;
                acceptor_.accept(sock, ec);
                if (ec) return;
                sock.set_option(tcp::no_delay(true), ec);
                std::thread([this, s = std::move(sock)]() mutable {
                    serve(std::move(s));
                }).detach();
            }
        });
        thread_.detach();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    void serve(tcp::socket sock) {
        boost::beast::flat_buffer buf;
        for (;;) {
            bhttp::request<bhttp::string_body> req;
            boost::system::error_code ec;
            bhttp::read(sock, buf, req, ec);
            if (ec) return;
            net::write(sock, net::buffer(reply_), ec);
            if (ec) return;
        }
    }
    std::string reply_;
    net::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

struct WrkResult {
    double rps = 0;
    double p99_ms = 0;
    double requests = 0;
};

// CPU time a process has used so far, in microseconds.
double cpu_us(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i >= 14) ticks += std::stod(f);
    return ticks * 1e6 / double(::sysconf(_SC_CLK_TCK));
}

double to_ms(double value, const std::string& unit) {
    if (unit == "us") return value / 1000;
    if (unit == "s") return value * 1000;
    return value;
}

WrkResult wrk(std::uint16_t port, const std::string& path, bool with_header, int seconds) {
    std::vector<std::string> args = {"-t2", "-c16", "-d" + std::to_string(seconds) + "s",
                                     "--latency"};
    if (with_header) args.insert(args.end(), {"-H", "X-Orvane-Bridge: 1"});
    args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    auto out =
        proc::run({.program = "wrk", .args = args, .timeout = std::chrono::seconds(seconds + 30)});
    WrkResult r;
    if (!out) {
        std::fprintf(stderr, "wrk: %s\n", out.error().c_str());
        return r;
    }
    std::smatch m;
    if (std::regex_search(out->out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
        r.rps = std::stod(m[1]);
    if (std::regex_search(out->out, m, std::regex(R"((\d+) requests in)")))
        r.requests = std::stod(m[1]);
    if (std::regex_search(out->out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))")))
        r.p99_ms = to_ms(std::stod(m[1]), m[2]);
    if (std::regex_search(out->out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))")) &&
        with_header)
        std::fprintf(stderr, "warning: %s refusals in a run that should pass\n",
                     m[1].str().c_str());
    return r;
}

// Times `tries` new requests; the worst, or nothing when one went unanswered.
std::optional<double> worst_of(std::uint16_t port, const std::string& request, int tries) {
    double worst = 0;
    for (int i = 0; i < tries; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto reply = fetch(port, request);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        if (reply.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
        worst = std::max(worst, ms);
    }
    return worst;
}

void print_latency(const char* what, std::size_t open, std::optional<double> worst,
                   const std::string& footprint) {
    if (worst)
        std::printf("%zu %s: a new request answered in at most %.2f ms (20 tries); bridge: %s\n",
                    open, what, *worst, footprint.c_str());
    else
        std::printf("%zu %s: a new request went unanswered for 2 s; bridge: %s\n", open, what,
                    footprint.c_str());
}

// A listener that takes every connection and never answers: the hub that
// stopped answering. Bound before the bridges are forked, served after.
class SilentHub {
  public:
    SilentHub() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4096);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    std::uint16_t port() const { return port_; }
    // Takes connections and holds them, reading and dropping what comes.
    void serve() {
        std::thread([fd = fd_] {
            std::vector<int> held;
            for (;;) {
                int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                held.push_back(c);
            }
        }).detach();
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A hub that creates every version it is asked for, at once, and answers
// GET /api/v1/big with 8 MiB. Bound before the bridges are forked, served
// after.
class VersionHub {
  public:
    VersionHub() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4096);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    std::uint16_t port() const { return port_; }
    void serve() {
        std::thread([fd = fd_] {
            for (;;) {
                int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                std::thread(answer, c).detach();
            }
        }).detach();
    }

  private:
    // Each request on the connection, its body read, gets the same reply.
    static void answer(int c) {
        static const std::string body = R"({"upload":{"url":"/tus/files"},"version":{"id":77}})";
        static const std::string reply =
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        static const std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n" +
                                       std::string(8 * 1024 * 1024, 'x');
        std::string in;
        char buf[8192];
        for (;;) {
            auto end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::smatch m;
                std::string head = in.substr(0, end);
                std::size_t len = 0;
                if (std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *(\\d+)")))
                    len = std::stoul(m[1]);
                if (in.size() >= end + 4 + len) {
                    // The hub's long poll: nothing comes, so it answers after 25 s.
                    if (head.starts_with("GET /api/v1/relay/outbox")) {
                        static const std::string none =
                            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            "Content-Length: 15\r\n\r\n{\"messages\":[]}";
                        in.erase(0, end + 4 + len);
                        std::this_thread::sleep_for(25s);
                        if (::send(c, none.data(), none.size(), MSG_NOSIGNAL) < 0) break;
                        continue;
                    }
                    const auto& out = head.starts_with("GET /api/v1/big ") ? big : reply;
                    in.erase(0, end + 4 + len);
                    if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
                    continue;
                }
            }
            auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, std::size_t(n));
        }
        ::close(c);
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A panel: one kept-alive connection, opened again when the bridge closes it
// (such a request counts as lost).
class Panel {
  public:
    explicit Panel(std::uint16_t port) : port_(port) {}
    ~Panel() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The time to a whole reply, or none (lost).
    std::optional<double> ask(const std::string& request, std::string* status_line = nullptr,
                              std::chrono::milliseconds limit = 20s) {
        auto t0 = std::chrono::steady_clock::now();
        if (fd_ < 0) fd_ = connect_to(port_);
        if (fd_ < 0) return std::nullopt;
        timeval tv{static_cast<time_t>(limit.count() / 1000),
                   static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            return lose();
        std::string in;
        char buf[8192];
        for (;;) {
            auto end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::smatch m;
                std::string head = in.substr(0, end);
                std::size_t len = 0;
                if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)")))
                    len = std::stoul(m[1]);
                if (in.size() >= end + 4 + len) {
                    if (status_line) *status_line = in.substr(0, in.find("\r\n"));
                    if (head.find("Connection: close") != std::string::npos) {
                        ::close(fd_);
                        fd_ = -1;
                    }
                    return std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now() - t0)
                        .count();
                }
            }
            auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return lose();
            in.append(buf, std::size_t(n));
        }
    }

  private:
    std::optional<double> lose() {
        ::close(fd_);
        fd_ = -1;
        return std::nullopt;
    }
    std::uint16_t port_;
    int fd_ = -1;
};

struct Times {
    std::vector<double> ms;
    int lost = 0;
    void add(std::optional<double> t) {
        if (t)
            ms.push_back(*t);
        else
            ++lost;
    }
    std::string text() {
        if (ms.empty()) return "all " + std::to_string(lost) + " lost";
        std::sort(ms.begin(), ms.end());
        auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };
        char out[160];
        std::snprintf(out, sizeof out, "p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d of %zu lost",
                      at(0.5), at(0.99), ms.back(), lost, ms.size() + lost);
        return out;
    }
};

const std::string kPlugins =
    "GET /v1/plugins HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n\r\n";
const std::string kStatus =
    "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n\r\n";

// The panel's plugin list every `every` for `seconds`, and its status asked
// three times meanwhile, each on a connection of its own.
void time_panel(std::uint16_t port, const char* beside, int seconds,
                std::chrono::milliseconds every) {
    std::vector<std::thread> statuses;
    std::vector<std::string> status_text(3);
    for (int i = 0; i < 3; ++i)
        statuses.emplace_back([&, i] {
            Panel p(port);
            std::string line;
            auto t = p.ask(kStatus, &line, 40s);
            char out[120];
            if (t)
                std::snprintf(out, sizeof out, "%.0f ms (%s)", *t, line.c_str());
            else
                std::snprintf(out, sizeof out, "no answer in 40 s");
            status_text[std::size_t(i)] = out;
        });
    Panel panel(port);
    Times plugins;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        plugins.add(panel.ask(kPlugins, nullptr, 5s));
        std::this_thread::sleep_for(every);
    }
    for (auto& t : statuses) t.join();
    std::printf("beside %s:\n  panel GET /v1/plugins every %lld ms: %s\n", beside,
                static_cast<long long>(every.count()), plugins.text().c_str());
    std::printf("  panel GET /v1/status: %s; %s; %s\n", status_text[0].c_str(),
                status_text[1].c_str(), status_text[2].c_str());
}

std::string send_version(const fs::path& file) {
    std::string body = R"({"path":")" + file.string() + R"(","project_id":7,"title":"cut"})";
    return "POST /v1/send-version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A panel beside 48 look-ups hanging in a mount that never answers: a local
// process asks to send 48 files on it at once, each on a connection of its
// own, and is refused each (not readable) after the look-up's 5 s while
// the look-ups go on hanging. Meanwhile and after, the panel sends versions of
// a file on the local disk (to a hub that creates them at once) and reads
// the plugin list, both on its kept-alive connection.
void time_beside_dead_mount(std::uint16_t port, pid_t bridge, const fs::path& dir, int seconds) {
    std::string why;
    auto dead = testsupport::DeadMount::start(DEAD_MOUNT_SERVER, &why);
    if (!dead) {
        std::printf("beside look-ups hanging in a dead mount: not run (%s)\n", why.c_str());
        return;
    }
    auto local = dir / "cut.mov";
    std::ofstream(local) << std::string(1024, 'x');
    while (fetch(port, kPlugins).empty()) std::this_thread::sleep_for(50ms);
    std::printf("beside look-ups hanging in a dead mount:\n  bridge before: %s, %s\n",
                footprint(bridge).c_str(), memory(bridge).c_str());

    constexpr int kHung = 48;
    std::vector<int> hung;
    for (int i = 0; i < kHung; ++i) {
        int fd = connect_to(port);
        if (fd < 0) break;
        auto req = send_version(dead->path() / ("take-" + std::to_string(i) + ".mov"));
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        hung.push_back(fd);
    }
    auto t0 = std::chrono::steady_clock::now();
    std::thread refusals([&] {
        // Each refusal as it comes, on the hostile side.
        int refused = 0;
        double last = 0;
        for (int fd : hung) {
            timeval tv{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[4096];
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0 && std::string_view(buf, std::size_t(n)).starts_with("HTTP/1.1 422")) {
                ++refused;
                last = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            }
        }
        std::printf(
            "  the %d sends on the dead mount: %d refused 422 (not readable), the last "
            "after %.1f s; %zu look-ups reached the mount\n",
            kHung, refused, last, dead->lookups());
    });

    Panel panel(port);
    Times plugins, versions;
    int not_sent = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(seconds, 20));
    while (std::chrono::steady_clock::now() < until) {
        plugins.add(panel.ask(kPlugins, nullptr, 10s));
        std::string line;
        auto t = panel.ask(send_version(local), &line, 10s);
        versions.add(t);
        if (t && line.rfind("HTTP/1.1 200", 0) != 0) ++not_sent;
        std::this_thread::sleep_for(50ms);
    }
    refusals.join();
    std::printf("  panel GET /v1/plugins, kept alive, every 50 ms: %s\n", plugins.text().c_str());
    std::printf(
        "  panel POST /v1/send-version of a local file on the same connection: %s; %d "
        "not answered 200\n",
        versions.text().c_str(), not_sent);
    std::printf("  bridge with the look-ups hanging: %s, %s\n", footprint(bridge).c_str(),
                memory(bridge).c_str());
    for (int fd : hung) ::close(fd);
    dead.reset();  // the hung look-ups fail now
    // Idle look-up threads and workers end after 30 s.
    std::this_thread::sleep_for(35s);
    std::printf("  bridge 35 s after the mount is gone: %s, %s\n", footprint(bridge).c_str(),
                memory(bridge).c_str());
}

// Resident memory of a process, now and at its peak, in MiB.
struct Rss {
    double now = 0, peak = 0;
};
Rss rss(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    Rss r;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) r.now = std::stod(line.substr(6)) / 1024;
        if (line.rfind("VmHWM:", 0) == 0) r.peak = std::stod(line.substr(6)) / 1024;
    }
    return r;
}

// Whether the bridge closed a connection (or reset it).
bool closed(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Keeps `count` connections that each send `request` and then nothing more
// (or `count` readers that never read), opening another whenever the bridge
// closes one, until stopped.
class Holders {
  public:
    Holders(std::uint16_t port, std::vector<std::string> requests, std::size_t count)
        : port_(port), requests_(std::move(requests)), fds_(count, -1) {
        thread_ = std::thread([this] { run(); });
    }
    ~Holders() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    long reopened() const { return reopened_; }

  private:
    void run() {
        while (!stop_) {
            for (std::size_t i = 0; i < fds_.size() && !stop_; ++i) {
                if (fds_[i] >= 0 && !closed(fds_[i])) continue;
                if (fds_[i] >= 0) {
                    ::close(fds_[i]);
                    ++reopened_;
                }
                int fd = connect_to(port_);
                if (fd < 0) continue;
                int small = 4096;  // a reader that never reads takes little
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                timeval tv{2, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                const auto& r = requests_[i % requests_.size()];
                ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
                fds_[i] = fd;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    std::uint16_t port_;
    std::vector<std::string> requests_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<long> reopened_{0};
    std::thread thread_;
};

// A panel beside a hostile process: the plugin list and a send-version
// every 50 ms for `seconds`, on one kept-alive connection, while the
// bridge's resident memory is sampled. A reply other than 200 counts as lost.
void time_panel_beside(pid_t bridge, std::uint16_t port, const fs::path& file, int seconds,
                       double& peak_mib) {
    Panel panel(port);
    Times plugins, versions;
    auto request = send_version(file);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto ok = [](std::optional<double> t, const std::string& line) {
        return line.rfind("HTTP/1.1 200", 0) == 0 ? t : std::nullopt;
    };
    while (std::chrono::steady_clock::now() < until) {
        std::string line;
        auto t = panel.ask(kPlugins, &line, 5s);
        plugins.add(ok(t, line));
        t = panel.ask(request, &line, 5s);
        versions.add(ok(t, line));
        peak_mib = std::max(peak_mib, rss(bridge).now);
        std::this_thread::sleep_for(50ms);
    }
    std::printf("  panel GET /v1/plugins: %s\n", plugins.text().c_str());
    std::printf("  panel POST /v1/send-version: %s\n", versions.text().c_str());
}

void report_memory(pid_t bridge, double before, double peak) {
    std::printf("  bridge resident memory: %.0f MiB before, %.0f MiB at the peak (%.0f sampled)",
                before, rss(bridge).peak, peak);
    std::fflush(stdout);
    std::this_thread::sleep_for(60s);
    std::printf(", %.0f MiB 60 s after the peers left\n", rss(bridge).now);
}

// A process holding 64 connections that announce a 2 MiB body (half of them
// chunked) and send nothing, and 8 that send all but 1 KiB of one and stall.
void time_beside_body_holders(std::uint16_t port, pid_t bridge, const fs::path& file, int seconds) {
    std::string head =
        "POST /v1/send-version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n";
    std::string declared = head + "Content-Length: 2097152\r\n\r\n";
    std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    double before = rss(bridge).now, peak = before;
    std::printf("the panel alone:\n");
    time_panel_beside(bridge, port, file, seconds, peak);
    Holders idle(port, {declared, chunked}, 64);
    Holders stalled(port, {declared + std::string(2097152 - 1024, ' ')}, 8);
    std::this_thread::sleep_for(2s);
    std::printf(
        "beside 64 connections announcing 2 MiB bodies (half of them chunked) and "
        "sending nothing, and 8 sending all but 1 KiB of one and stalling:\n");
    time_panel_beside(bridge, port, file, seconds, peak);
    std::printf("  (connections the bridge closed and the process opened again: %ld)\n",
                idle.reopened() + stalled.reopened());
    idle.stop();
    stalled.stop();
    report_memory(bridge, before, peak);
}

// A process holding `count` connections that each ask the proxy for an
// 8 MiB hub reply and never read it.
void time_beside_unread_replies(std::uint16_t port, pid_t bridge, const fs::path& file, int seconds,
                                Heap heap, std::size_t count) {
    std::string big = "GET /v1/hub/big HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n\r\n";
    double before = rss(bridge).now, peak = before;
    Holders readers(port, {big}, count);
    std::this_thread::sleep_for(2s);
    std::printf(
        "beside %zu connections asking for an 8 MiB hub reply and never reading, "
        "allocator %s:\n",
        count, heap_name(heap));
    time_panel_beside(bridge, port, file, seconds, peak);
    std::printf("  (connections the bridge closed and the process opened again: %ld)\n",
                readers.reopened());
    readers.stop();
    report_memory(bridge, before, peak);
}

// Peers whose requests the bridge admits by share and room, each beside the
// panel on a bridge of its own: what the panel gets, and the bridge's memory.
void time_beside_admission_holders(std::uint16_t port, pid_t bridge, const fs::path& file,
                                   int seconds, int which) {
    const std::string head =
        "GET /v1/hub/relay/outbox?wait=25 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n";
    auto with_body = [&](std::size_t size) {
        return head + "Content-Length: " + std::to_string(size) + "\r\n\r\n" +
               std::string(size, 'h');
    };
    double before = rss(bridge).now, peak = before;
    std::vector<std::unique_ptr<Holders>> holders;
    std::atomic<bool> stop{false};
    std::atomic<long> whole{0}, refused{0}, cut{0};
    std::vector<std::thread> readers;
    const char* what = "";
    switch (which) {
        case 1:
            what =
                "36 long polls sending whole bodies (4 of 1.5 MiB, 32 of 60 KB), again "
                "when closed";
            holders.push_back(std::make_unique<Holders>(
                port, std::vector<std::string>{with_body(1536 * 1024)}, 4));
            holders.push_back(
                std::make_unique<Holders>(port, std::vector<std::string>{with_body(60000)}, 32));
            break;
        case 2:
            what = "16 peers sending 1.5 MiB bodies 64 KiB a second, again when closed";
            for (int i = 0; i < 16; ++i)
                readers.emplace_back([&, port] {
                    while (!stop) {
                        int fd = connect_to(port);
                        if (fd < 0) continue;
                        auto r =
                            "POST /v1/send-version HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "X-Orvane-Bridge: 1\r\nContent-Length: 1572864\r\n\r\n";
                        ::send(fd, r, std::strlen(r), MSG_NOSIGNAL);
                        std::string chunk(64 * 1024, ' ');
                        for (int k = 0; k < 24 && !stop && !closed(fd); ++k) {
                            ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                            std::this_thread::sleep_for(1s);
                        }
                        ::close(fd);
                    }
                });
            break;
        case 3:
            what = "128 long polls (wait=25), again when closed";
            holders.push_back(
                std::make_unique<Holders>(port, std::vector<std::string>{head + "\r\n"}, 128));
            break;
        case 4:
            what = "8 peers reading their own 8 MiB replies, again and again";
            for (int i = 0; i < 8; ++i)
                readers.emplace_back([&, port] {
                    const std::string big =
                        "GET /v1/hub/big HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n\r\n";
                    while (!stop) {
                        auto reply = fetch_open(port, big, 30s);
                        if (reply.starts_with("HTTP/1.1 503"))
                            ++refused;
                        else if (reply.size() > 8 * 1024 * 1024)
                            ++whole;
                        else
                            ++cut;
                    }
                });
            break;
    }
    std::this_thread::sleep_for(2s);
    std::printf("beside %s:\n", what);
    time_panel_beside(bridge, port, file, seconds, peak);
    stop = true;
    for (auto& t : readers) t.join();
    long reopened = 0;
    for (auto& h : holders) {
        reopened += h->reopened();
        h->stop();
    }
    if (which == 4)
        std::printf("  (their replies: %ld whole, %ld refused busy, %ld cut short)\n", long(whole),
                    long(refused), long(cut));
    else if (!holders.empty())
        std::printf("  (connections the bridge closed and the process opened again: %ld)\n",
                    reopened);
    report_memory(bridge, before, peak);
}

// Peers that make the bridge hold what they ask for, each beside the panel on
// a bridge of its own with a 15,000-row upload queue: what the panel gets
// (the plugin list, its status and send-version, every 50 ms on one kept-alive
// connection), and the bridge's memory, threads and descriptors before, at
// the peak and 60 s after the peers left.
void time_beside_account_peers(std::uint16_t port, pid_t bridge, const fs::path& file, int seconds,
                               int which) {
    const std::string head =
        "POST /v1/send-version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n";
    double before = rss(bridge).now, peak = before;
    std::string footprint_before = footprint(bridge);
    std::vector<std::unique_ptr<Holders>> holders;
    std::atomic<bool> stop{false};
    std::atomic<long> whole{0}, refused{0}, other{0};
    std::vector<std::thread> peers;
    const char* what = "";
    switch (which) {
        case 1:
            what = "1,000 peers asking for the status and never reading, again when closed";
            holders.push_back(
                std::make_unique<Holders>(port, std::vector<std::string>{kStatus}, 1000));
            break;
        case 2:
            what = "150 peers reading their status whole, again and again";
            for (int i = 0; i < 150; ++i)
                peers.emplace_back([&, port] {
                    while (!stop) {
                        auto reply = fetch_open(port, kStatus, 30s);
                        if (reply.starts_with("HTTP/1.1 503"))
                            ++refused;
                        else if (reply.starts_with("HTTP/1.1 200"))
                            ++whole;
                        else
                            ++other;
                    }
                });
            break;
        case 3: {
            what =
                "1,000 peers sending a 64,999-byte header of empty fields (a:) on send-version "
                "with Content-Length: 10 and no body, again when closed";
            std::string fat = head;
            while (fat.size() + 4 + 24 < 64999) fat += "a:\r\n";
            fat += "Content-Length: 10\r\n\r\n";
            holders.push_back(std::make_unique<Holders>(port, std::vector<std::string>{fat}, 1000));
            break;
        }
        case 4:
            what = "a burst: 64 peers sending versions as fast as the hub creates them";
            for (int i = 0; i < 64; ++i)
                peers.emplace_back([&, port] {
                    auto request = send_version(file);
                    while (!stop) {
                        auto reply = fetch_open(port, request, 30s);
                        if (reply.starts_with("HTTP/1.1 200"))
                            ++whole;
                        else if (reply.starts_with("HTTP/1.1 503"))
                            ++refused;
                        else
                            ++other;
                    }
                });
            break;
    }
    std::this_thread::sleep_for(2s);
    std::printf("beside %s:\n", what);
    Panel panel(port);
    Times plugins, status, versions;
    auto request = send_version(file);
    auto ok = [](std::optional<double> t, const std::string& line) {
        return line.rfind("HTTP/1.1 200", 0) == 0 ? t : std::nullopt;
    };
    std::string footprint_peak;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        std::string line;
        plugins.add(ok(panel.ask(kPlugins, &line, 5s), line));
        status.add(ok(panel.ask(kStatus, &line, 20s), line));
        versions.add(ok(panel.ask(request, &line, 5s), line));
        peak = std::max(peak, rss(bridge).now);
        std::this_thread::sleep_for(50ms);
    }
    footprint_peak = footprint(bridge);
    stop = true;
    for (auto& t : peers) t.join();
    long reopened = 0;
    for (auto& h : holders) {
        reopened += h->reopened();
        h->stop();
    }
    std::printf("  panel GET /v1/plugins: %s\n", plugins.text().c_str());
    std::printf("  panel GET /v1/status: %s\n", status.text().c_str());
    std::printf("  panel POST /v1/send-version: %s\n", versions.text().c_str());
    if (!peers.empty())
        std::printf("  (their replies: %ld 200, %ld refused busy, %ld other)\n", long(whole),
                    long(refused), long(other));
    else
        std::printf("  (connections the bridge closed and the process opened again: %ld)\n",
                    reopened);
    // The panel goes on asking for its status once a second, as panels do.
    std::atomic<bool> polling{true};
    std::thread poller([&] {
        Panel p(port);
        while (polling) {
            p.ask(kStatus, nullptr, 20s);
            std::this_thread::sleep_for(1s);
        }
    });
    std::printf("  bridge: %s before, %s at the end of the burst\n", footprint_before.c_str(),
                footprint_peak.c_str());
    report_memory(bridge, before, peak);
    std::printf(
        "  bridge 60 s after the peers left (the panel polling its status every second): %s\n",
        footprint(bridge).c_str());
    polling = false;
    poller.join();
}

// The crowd of the crowd test, longer and at the program's own sizes: the
// bridge (bound 256 under a limit of 1,024 descriptors, the default rooms and
// times) on a long upload queue, with a panel beside the crowd; its
// descriptors against the bound every 10 s, the panel's replies, and its
// resident memory before, at its peak and 60 s after the crowd left.
int run_crowd(int seconds, std::size_t rows, std::uint32_t seed) {
    namespace crowd = testsupport::crowd;
    crowd::Plan plan;
    plan.seed = seed;
    plan.descriptor_limit = 1024;
    plan.reply_budget = 32 * 1024 * 1024;
    plan.body_budget = 8 * 1024 * 1024;
    plan.route_timeout = 15s;
    plan.write_timeout = 30s;
    plan.header_timeout = 10s;
    plan.body_timeout = 30s;
    plan.rows = rows;
    plan.me_delay = 3s;
    plan.slow_readers_per_second = 10;
    plan.stoppers_per_second = 2;
    plan.churn_per_second = 1000;
    plan.half_headers_per_second = 20;
    plan.piece_senders = 4;
    plan.pipeliners = 4;
    plan.long_polls = 24;
    plan.flooders = 4;
    plan.panel_every = 200ms;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    auto dir = fs::temp_directory_path() / ("bridge-crowd-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        crowd::Program program(plan, dir);
        std::printf(
            "crowd: seed %u, %d s, %zu-row queue, bound %zu connections and %zu leaving (1,024 "
            "descriptors), %u cores\n",
            seed, seconds, rows, program.bound(), std::max<std::size_t>(program.bound() / 4, 4),
            std::thread::hardware_concurrency());
        program.change_queue(true);
        auto until = std::chrono::steady_clock::now() + 120s;
        while (crowd::ask_status(program.port(), plan).outcome != crowd::Outcome::Served &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(200ms);
        program.change_queue(false);
        std::this_thread::sleep_for(2s);
        auto before = program.footprint();
        std::printf("  before: %s\n", crowd::describe(before).c_str());
        crowd::Footprint peak;
        {
            program.change_queue(true);
            crowd::Sampler sampler(program);
            crowd::Crowd peers(plan, program, dir);
            auto t0 = std::chrono::steady_clock::now();
            long opened = 0;
            for (int t = 10; t <= seconds; t += 10) {
                std::this_thread::sleep_until(t0 + std::chrono::seconds(t));
                long now = peers.counts().opened;
                std::printf("  %3d s: %s; %ld connections a second\n", t,
                            crowd::describe(program.footprint()).c_str(), (now - opened) / 10);
                opened = now;
            }
            std::this_thread::sleep_until(t0 + std::chrono::seconds(seconds));
            peers.stop();
            program.change_queue(false);
            peak = sampler.peak();
            const auto& c = peers.counts();
            std::printf("  crowd: %ld connections, %ld replies read whole (%ld busy), %ld cut\n",
                        c.opened.load(), c.replies.load(), c.told_busy.load(), c.cut.load());
            for (const char* what : {"status", "send-version", "plugins"})
                std::printf("  panel %s: %s\n", what, peers.panel().summary(what).c_str());
            long shown = 0;
            for (const auto& call : peers.panel().calls())
                if (call.outcome == crowd::Outcome::Failed && shown++ < 10)
                    std::printf("    failed: %s at %.1f s after %lld ms: %s\n", call.what.c_str(),
                                call.at, static_cast<long long>(call.took.count()),
                                call.detail.c_str());
        }
        std::printf("  peak (sampled every 100 ms): %s\n", crowd::describe(peak).c_str());
        std::this_thread::sleep_for(60s);
        auto after = program.footprint();
        std::printf("  60 s after: %s\n", crowd::describe(after).c_str());
        std::printf("  RSS before / peak / 60 s after: %.1f / %.1f / %.1f MiB\n",
                    double(before.rss_kib) / 1024, double(peak.peak_rss_kib) / 1024,
                    double(after.rss_kib) / 1024);
    }
    fs::remove_all(dir);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    // Before any other bridge is forked.
    if (argc > 2 && std::string(argv[2]) == "crowd")
        return run_crowd(seconds, argc > 3 ? std::stoul(argv[3]) : 15000,
                         argc > 4 ? std::uint32_t(std::stoul(argv[4])) : 1);
    bool only_hostile = argc > 2 && std::string(argv[2]) == "hostile";
    bool only_admission = argc > 2 && std::string(argv[2]) == "admission";
    bool only_account = argc > 2 && std::string(argv[2]) == "account";
    auto dir = fs::temp_directory_path() / ("bridge-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    // Forked before any thread exists.
    std::uint16_t ours = free_port();
    pid_t child = start_bridge(ours, dir);
    if (child < 0) return 1;
    SilentHub silent_hub;
    std::uint16_t beside_silent = free_port();
    fs::create_directories(dir / "silent");
    pid_t silent_child = start_bridge(beside_silent, dir / "silent", silent_hub.port());
    if (silent_child < 0) return 1;
    silent_hub.serve();
    VersionHub version_hub;
    std::uint16_t beside_mount = free_port();
    fs::create_directories(dir / "mount");
    pid_t mount_child = start_bridge(beside_mount, dir / "mount", version_hub.port());
    if (mount_child < 0) return 1;
    // Beside the hostile processes: one bridge for the bodies, then one for
    // each set-up of the allocator.
    struct Hostile {
        Heap heap;
        std::uint16_t port;
        pid_t pid;
    };
    std::vector<Hostile> hostile;
    for (Heap heap : {Heap::Program, Heap::Program, Heap::Default, Heap::Arenas, Heap::Trim,
                      Heap::Program, Heap::Program, Heap::Program, Heap::Program}) {
        std::uint16_t port = free_port();
        auto where = dir / ("hostile-" + std::to_string(hostile.size()));
        fs::create_directories(where);
        pid_t pid = start_bridge(port, where, version_hub.port(), heap);
        if (pid < 0) return 1;
        hostile.push_back({heap, port, pid});
    }
    // Beside the peers of the one account: a 15,000-row queue each.
    std::vector<Hostile> account;
    for (int i = 0; i < 4; ++i) {
        std::uint16_t port = free_port();
        auto where = dir / ("account-" + std::to_string(i));
        fs::create_directories(where);
        pid_t pid = start_bridge(port, where, version_hub.port(), Heap::Program, 15000);
        if (pid < 0) return 1;
        account.push_back({Heap::Program, port, pid});
    }
    auto end_all = [&] {
        std::vector<pid_t> all = {child, silent_child, mount_child};
        for (const auto& h : hostile) all.push_back(h.pid);
        for (const auto& h : account) all.push_back(h.pid);
        for (pid_t pid : all) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir);
    };
    auto run_hostile = [&] {
        auto file = dir / "cut.mov";
        std::ofstream(file) << std::string(1024, 'x');
        for (const auto& h : hostile)
            while (fetch(h.port, kPlugins).empty()) std::this_thread::sleep_for(50ms);
        int panel_seconds = std::max(seconds, 20);
        time_beside_body_holders(hostile[0].port, hostile[0].pid, file, panel_seconds);
        for (std::size_t i = 1; i < 5; ++i) {
            const auto& h = hostile[i];
            time_beside_unread_replies(h.port, h.pid, file, panel_seconds, h.heap, 64);
            if (i == 1) time_beside_unread_replies(h.port, h.pid, file, panel_seconds, h.heap, 128);
        }
    };
    auto run_admission = [&] {
        auto file = dir / "cut.mov";
        std::ofstream(file) << std::string(1024, 'x');
        int only = argc > 3 ? std::atoi(argv[3]) : 0;
        for (int which = 1; which <= 4; ++which) {
            if (only && which != only) continue;
            const auto& h = hostile[std::size_t(4 + which)];
            while (fetch(h.port, kPlugins).empty()) std::this_thread::sleep_for(50ms);
            time_beside_admission_holders(h.port, h.pid, file, std::max(seconds, 20), which);
        }
    };
    auto run_account = [&] {
        auto file = dir / "cut.mov";
        std::ofstream(file) << std::string(1024, 'x');
        int only = argc > 3 ? std::atoi(argv[3]) : 0;
        for (int which = 1; which <= 4; ++which) {
            if (only && which != only) continue;
            const auto& h = account[std::size_t(which - 1)];
            while (fetch(h.port, kPlugins).empty()) std::this_thread::sleep_for(50ms);
            time_beside_account_peers(h.port, h.pid, file, std::max(seconds, 20), which);
        }
    };
    version_hub.serve();
    // This side holds thousands of connections of its own.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    std::string good = "GET /v1/plugins HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n\r\n";
    std::string refused = "GET /v1/plugins HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (fetch(ours, good).empty()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "the bridge did not start\n");
            end_all();
            return 1;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (only_hostile || only_admission || only_account) {
        if (only_hostile) run_hostile();
        if (only_admission) run_admission();
        if (only_account) run_account();
        end_all();
        return 0;
    }
    Baseline base_plugins(fetch(ours, good));
    Baseline base_refusal(fetch(ours, refused));

    std::printf("bridge benchmark: wrk -t2 -c16 -d%ds, %u cores\n", seconds,
                std::thread::hardware_concurrency());
    std::printf("%-22s %14s %14s %8s %12s %12s %14s\n", "case", "bridge req/s", "beast req/s",
                "ratio", "bridge p99", "beast p99", "bridge CPU/req");
    struct Case {
        const char* name;
        const char* path;
        bool header;
        std::uint16_t baseline;
    };
    for (const Case& c : {Case{"GET /v1/plugins", "/v1/plugins", true, base_plugins.port()},
                          Case{"guard refusal (403)", "/v1/plugins", false, base_refusal.port()}}) {
        double cpu0 = cpu_us(child);
        auto a = wrk(ours, c.path, c.header, seconds);
        double cpu = cpu_us(child) - cpu0;
        auto b = wrk(c.baseline, c.path, c.header, seconds);
        std::printf("%-22s %14.0f %14.0f %8.2f %9.2f ms %9.2f ms %11.1f us\n", c.name, a.rps, b.rps,
                    b.rps > 0 ? a.rps / b.rps : 0.0, a.p99_ms, b.p99_ms,
                    a.requests > 0 ? cpu / a.requests : 0.0);
    }

    // 500 idle keep-alive connections, then new requests.
    std::vector<int> idle;
    for (int i = 0; i < 500; ++i) {
        int fd = connect_to(ours);
        if (fd < 0) break;
        ::send(fd, good.data(), good.size(), MSG_NOSIGNAL);
        char buf[4096];
        (void)::recv(fd, buf, sizeof buf, 0);
        idle.push_back(fd);
    }
    settle(ours);
    print_latency("idle keep-alive connections", idle.size(), worst_of(ours, good, 20),
                  footprint(child));
    for (int fd : idle) ::close(fd);
    std::this_thread::sleep_for(500ms);

    // 2,000 requests whose header never completes, then new requests.
    std::string half = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::vector<int> stuck;
    for (int i = 0; i < 2000; ++i) {
        int fd = connect_to(ours);
        if (fd < 0) break;
        ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        stuck.push_back(fd);
    }
    settle(ours);
    print_latency("half-sent requests", stuck.size(), worst_of(ours, good, 20), footprint(child));
    for (int fd : stuck) ::close(fd);
    std::this_thread::sleep_for(500ms);

    // A hub that never answers, and a local process that asks for the status
    // 1,100 times and keeps every request open.
    while (fetch(beside_silent, good).empty()) std::this_thread::sleep_for(50ms);
    std::vector<int> flood;
    for (int i = 0; i < 1100; ++i) {
        int fd = connect_to(beside_silent);
        if (fd < 0) break;
        ::send(fd, kStatus.data(), kStatus.size(), MSG_NOSIGNAL);
        flood.push_back(fd);
    }
    settle(beside_silent);
    time_panel(beside_silent, "1,100 status requests kept open, silent hub", std::max(seconds, 20),
               50ms);
    for (int fd : flood) ::close(fd);
    std::this_thread::sleep_for(2s);

    // The same hub, and a process that sends status requests and leaves at
    // once, as fast as two threads can.
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> flooders;
    for (int t = 0; t < 2; ++t)
        flooders.emplace_back([&] {
            while (!stop) {
                int fd = connect_to(beside_silent);
                if (fd < 0) continue;
                ::send(fd, kStatus.data(), kStatus.size(), MSG_NOSIGNAL);
                ::close(fd);
                ++sent;
            }
        });
    auto t0 = std::chrono::steady_clock::now();
    time_panel(beside_silent, "status requests that leave at once, silent hub",
               std::max(seconds, 20), 50ms);
    stop = true;
    for (auto& t : flooders) t.join();
    std::printf("  (%.0f flood requests a second)\n",
                double(sent) /
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::printf("  silent-hub bridge: %s\n", footprint(silent_child).c_str());

    // One process churning connections as fast as two threads can, each
    // holding its last 400 open without a request (half the bridge's bound
    // of 256 connections is always theirs to take), beside a panel polling
    // on its kept-alive connection.
    stop = false;
    std::atomic<long> opened{0};
    std::vector<std::thread> churners;
    for (int t = 0; t < 2; ++t)
        churners.emplace_back([&] {
            std::deque<int> ring;
            while (!stop) {
                int fd = connect_to(ours);
                if (fd < 0) continue;
                ++opened;
                ring.push_back(fd);
                if (ring.size() > 400) {
                    ::close(ring.front());
                    ring.pop_front();
                }
            }
            for (int fd : ring) ::close(fd);
        });
    t0 = std::chrono::steady_clock::now();
    {
        Panel panel(ours);
        Times plugins, status;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(seconds, 20));
        while (std::chrono::steady_clock::now() < until) {
            plugins.add(panel.ask(kPlugins, nullptr, 5s));
            status.add(panel.ask(kStatus, nullptr, 5s));
            std::this_thread::sleep_for(50ms);
        }
        double rate = double(opened) /
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("beside one process churning %.0f connections a second:\n", rate);
        std::printf("  panel GET /v1/plugins, kept alive, every 50 ms: %s\n",
                    plugins.text().c_str());
        std::printf("  panel GET /v1/status on the same connection: %s\n", status.text().c_str());
    }
    stop = true;
    for (auto& t : churners) t.join();

    time_beside_dead_mount(beside_mount, mount_child, dir, seconds);
    run_hostile();
    run_admission();
    run_account();

    end_all();
    return 0;
}
