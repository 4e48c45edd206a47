#include "support/bridge_crowd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <stop_token>

#include "bridge.h"
#include "plugins/plugins.h"
#include "runner.h"
#include "runtime.h"
#include "support/http_server.h"
#include "support/raw_http.h"
#include "support/tus_server.h"
#include "uploads.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace testsupport::crowd {

namespace {

constexpr const char* kToken = "crowd-token";
// Compared byte for byte by is_busy, so a change to the bridge's wording or key order makes busy
// replies count as something else.
const std::string kBusyBody =
    R"({"error":{"code":"busy","message":"The bridge is busy; try again shortly"}})";

// Asks for no close, so under HTTP/1.1 the connection stays open after the reply; the pipelined
// batches below depend on that.
std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n\r\n";
}

std::string post(const std::string& target, const std::string& body) {
    // Content-Length states the full body size even when a caller sends the body in pieces. The
    // body is the tail of the string, so callers find where it begins by subtracting its size from
    // the whole.
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvane-Bridge: 1\r\n" +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string version_body(const fs::path& file, std::size_t title_size) {
    // title_size serves only to pad the body: the flood uses 100 for a small request, the panel
    // 20000 so that there is something to split into pieces.
    return json{{"project_id", 1}, {"title", std::string(title_size, 't')}, {"path", file.string()}}
        .dump();
}

// A connection to the loopback port; a small receive buffer, when asked,
// keeps what the bridge writes with the bridge.
int connect_to(std::uint16_t port, int receive_buffer = 0) {
    // Returns -1 on failure; otherwise the caller owns the descriptor and must close it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Must come before connect: the window scale is settled in the handshake, so a buffer shrunk
    // later would not hold the peer back in the same way.
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // Without this, small writes could be held back and merged, and the pieces and half headers
    // would not go out at the moments the peers choose.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE. False can follow a partial send, so the peer may have seen a
// prefix.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

// Closes at once with a reset, as a peer that leaves mid-reply may.
void abort_close(int fd) {
    // Linger on with a zero timeout makes close drop unsent data and send a reset instead of a
    // FIN.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// How a read of one reply ended.
struct Read {
    // Set only when a whole reply was parsed; otherwise `error` says why not. `raw` keeps
    // everything received either way, which may be a fragment or run past the first reply.
    std::optional<RawResponse> reply;
    std::string raw;
    std::string error;    // why none came
    bool closed = false;  // the peer closed after it (FIN, no reset)
};

// Reads one whole reply by Content-Length until `deadline` (or `stop`); at
// most `chunk` bytes every `pace` when given (a slow reader).
Read read_reply(int fd, Clock::time_point deadline, const std::atomic<bool>* stop = nullptr,
                std::size_t chunk = 64 * 1024, std::chrono::milliseconds pace = 0ms) {
    Read r;
    std::vector<char> buf(chunk);
    for (;;) {
        // Parsing comes before the deadline check, so a reply that completed with the last bytes
        // is returned even if time has just run out.
        if (auto replies = parse_responses(r.raw); !replies.empty()) {
            r.reply = replies.front();
            return r;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || (stop && *stop)) {
            r.error = "no whole reply in time (" + std::to_string(r.raw.size()) + " bytes)";
            return r;
        }
        pollfd p{fd, POLLIN, 0};
        // Waits at most 200 ms at a time so that `stop` is noticed soon even under a long
        // deadline. A timeout or an interrupted poll goes round again, where the deadline decides.
        if (::poll(&p, 1, int(std::min<long>(left.count(), 200))) <= 0) continue;
        auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n == 0) {
            r.error = "closed after " + std::to_string(r.raw.size()) + " bytes";
            return r;
        }
        if (n < 0) {
            r.error = std::string(std::strerror(errno)) + " after " + std::to_string(r.raw.size()) +
                      " bytes";
            return r;
        }
        r.raw.append(buf.data(), std::size_t(n));
        // With a small chunk the pause caps the rate: 8192 bytes every 100 ms is about 80 KiB a
        // second.
        if (pace.count() > 0) std::this_thread::sleep_for(pace);
    }
}

// After a closing reply: the peer closes within `limit`.
std::string closes_cleanly(int fd, std::chrono::milliseconds limit) {
    // Returns an empty string on success and the complaint otherwise. Bytes still arriving after
    // the reply are read and dropped, since the end of the stream shows only once they are
    // consumed.
    auto deadline = Clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return "not closed after its closing reply";
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        // A reset after the whole reply loses nothing of it.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return "";
        if (n < 0) return std::string("after its closing reply: ") + std::strerror(errno);
    }
}

// All three must hold. A 503 with another body, or one that does not announce the close, is not
// the bridge's refusal and is treated as any other reply.
bool is_busy(const RawResponse& r) {
    return r.status == 503 && r.body == kBusyBody && r.header("connection") == "close";
}

// A field of /proc/PID/status, as a number (kB for memory).
std::size_t status_number(pid_t pid, const std::string& name) {
    // The name is matched with its colon at the start of a line, so one field cannot match a
    // longer one. stoul skips the tab and stops before " kB". A process that is gone, or a field
    // that is absent, gives 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::stoul(line.substr(name.size() + 1));
    return 0;
}

// The process's sockets that are not the bridge's connections: listening
// ones, those to the hub and to the tus server (by their remote port), and
// local ones (curl's wake-up pairs). A connection whose peer reset it has
// no row left in the TCP table, yet holds its descriptor until closed, so
// the bridge's connections are the sockets that are none of these.
struct Sockets {
    std::set<unsigned long> listening, to_hub, to_tus, local;
};

Sockets sockets_of(pid_t pid, std::uint16_t hub_port, std::uint16_t tus_port) {
    Sockets out;
    auto dir = "/proc/" + std::to_string(pid) + "/net/";
    // These tables cover the whole network namespace, not just this process, so the sets hold
    // foreign sockets too. That does no harm, because footprint only looks up inodes it found
    // among the process's own descriptors.
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in(dir + table);
        std::string line;
        // The first line holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, peer, state, queues, timer, retr, uid, timeout;
            unsigned long inode = 0;
            f >> slot >> local >> peer >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            auto colon = peer.rfind(':');
            if (inode == 0 || colon == std::string::npos) continue;
            auto remote_port = std::stoul(peer.substr(colon + 1), nullptr, 16);
            // 0A is the kernel's code for a listening socket. It is tested first because such a
            // row has no real remote port.
            if (state == "0A")
                out.listening.insert(inode);
            else if (remote_port == hub_port)
                out.to_hub.insert(inode);
            else if (remote_port == tus_port)
                out.to_tus.insert(inode);
        }
    }
    std::ifstream in(dir + "unix");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string num, refs, protocol, flags, type, st;
        unsigned long inode = 0;
        f >> num >> refs >> protocol >> flags >> type >> st >> inode;
        if (inode) out.local.insert(inode);
    }
    return out;
}

// Bursts: on for 2 to 6 s, then off as long, and so on, from a seed; some
// kinds of peer come in bursts so that the bound is reached by different
// mixes in turn (at times by slow readers alone).
class Bursts {
  public:
    // The generator is the caller's and must outlive this object. Phase lengths are drawn from the
    // same sequence as the caller's own choices, so the order of draws decides both. Starts in an
    // "on" phase.
    explicit Bursts(std::mt19937& rng) : rng_(rng) { turn_ = Clock::now() + length(); }
    bool on() {
        // Flips at most once per call and times the next phase from now, so a caller that was away
        // for several phases does not run through them one after another.
        if (Clock::now() >= turn_) {
            on_ = !on_;
            turn_ = Clock::now() + length();
        }
        return on_;
    }

  private:
    Clock::duration length() { return std::chrono::milliseconds(phase_ms_(rng_)); }
    std::mt19937& rng_;
    std::uniform_int_distribution<int> phase_ms_{2000, 6000};
    bool on_ = true;
    Clock::time_point turn_;
};

// ---- The bridge's process ----

class Creds : public hub::Credentials {
  public:
    explicit Creds(std::string url) : url_(std::move(url)) {}
    std::string hub_url() const override { return url_; }
    std::optional<std::string> token() const override { return kToken; }

  private:
    std::string url_;
};

// Reads a byte at a time so that nothing after the newline is taken from the pipe; a following
// command stays there for the next call. Timeout, end of file and error all give "", so callers
// take an empty line as failure.
std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    auto deadline = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return "";
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1) return "";
        if (c == '\n') return line;
        line += c;
    }
}

// The child: the program's bridge, served until it is killed.
[[noreturn]] void run_bridge(const Plan& plan, const fs::path& dir, int from_parent,
                             int to_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGPIPE, SIG_IGN);
    rt::give_back_large_blocks();
    // Lowers or raises only the soft limit, and never above the hard one, which an unprivileged
    // process may not exceed.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(plan.descriptor_limit, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    // The child is forked before the hub exists, so it learns both addresses here, on one line
    // separated by a space. If the parent dies or gives up first, the line is empty and the child
    // exits.
    std::istringstream given(read_line(from_parent, 120s));
    std::string hub_url, tus_url;
    given >> hub_url >> tus_url;
    // Each failure in this function has its own exit code. The parent does not read it: it sees
    // its pipe close with no port and reports that the bridge did not start. _exit also skips the
    // destructors and exit handlers copied from the parent by the fork.
    if (hub_url.empty()) ::_exit(2);
    auto client = http::Client::create();
    if (!client) ::_exit(3);
    auto creds = std::make_shared<Creds>(hub_url);
    hub::Hub hub(*client, creds);
    // Finished uploads, as after months of use: each a row of the status.
    uploads::Queue queue;
    // Row 3, for example, is "Cut 3" at cut-3.mov with size 1003 and key "v3", so no two rows are
    // alike. They are put in place before the runner starts, so they never pass through enqueue.
    for (std::size_t i = 0; i < plan.rows; ++i) {
        auto u =
            uploads::Upload::create("1", "Cut " + std::to_string(i),
                                    "/Volumes/Projects/Footage/cut-" + std::to_string(i) + ".mov",
                                    1000 + i, "v" + std::to_string(i), tus_url);
        u.state = uploads::UploadState::failed("network: the hub did not answer");
        queue.uploads.push_back(std::move(u));
    }
    tus::Tuning tuning;
    tuning.chunk_size = plan.chunk_bytes;
    auto worker = std::make_shared<runner::Runner>(dir / "uploads.json", tuning, creds, *client,
                                                   std::move(queue));
    std::jthread sender([worker](std::stop_token stop) { worker->run(stop); });
    auto plugin_manager = plugins::Plugins::load(dir / "plugins.json", dir / "Applications",
                                                 dir / "home", dir / "plugin-downloads");
    bridge::Options options;
    options.reply_budget = plan.reply_budget;
    options.body_budget = plan.body_budget;
    options.route_timeout = plan.route_timeout;
    options.write_timeout = plan.write_timeout;
    options.header_timeout = plan.header_timeout;
    options.body_timeout = plan.body_timeout;
    // Port 0 lets the kernel choose a free one, so runs side by side do not collide. The number is
    // known only after binding and is then sent to the parent.
    auto listener = bridge::Listener::bind("127.0.0.1", 0, options);
    if (!listener) ::_exit(4);
    auto router = bridge::router({hub, worker, plugin_manager});
    auto said = std::to_string((*listener)->port()) + "\n";
    if (::write(to_parent, said.data(), said.size()) != ssize_t(said.size())) ::_exit(5);
    // The queue grows while the parent says so, in bursts: an upload of a
    // file of its own, sent in small chunks to the tus server.
    std::jthread changer([&, from_parent](std::stop_token) {
        // Starts off: nothing is queued until the parent sends "on". The generator is local to
        // this thread, so its draws need no lock.
        bool on = false;
        std::size_t n = 0;
        auto next = Clock::now();
        std::mt19937 rng(plan.seed);
        Bursts bursts(rng);
        for (;;) {
            pollfd p{from_parent, POLLIN, 0};
            // While on, waits just until the next upload is due, or not at all if it is late;
            // while off, only commands matter and a second is enough. A closed pipe also makes
            // poll return, which is how the parent's end is noticed.
            auto wait =
                on ? std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           next - Clock::now())
                                           .count())
                   : 1000;
            if (::poll(&p, 1, int(wait)) > 0) {
                auto command = read_line(from_parent, 1s);
                if (command.empty()) ::_exit(0);  // the parent is gone
                on = command == "on";
                // Restarting the schedule at each command keeps the time spent off from being made
                // up with a rush of uploads.
                next = Clock::now();
                continue;
            }
            if (!on || Clock::now() < next) continue;
            // Advanced before the burst check, so uploads due in a quiet phase are dropped, not
            // saved for the next one. `n` grows only for those really queued.
            next += plan.enqueue_every;
            if (!bursts.on()) continue;
            // Only eight files are ever made: upload 8 uses queued-0.bin again, made for upload 0.
            // That bounds the disk space, while titles and keys still differ by `n`.
            auto file = dir / ("queued-" + std::to_string(n % 8) + ".bin");
            if (!fs::exists(file))
                testsupport::make_file(file, plan.upload_bytes, std::uint32_t(n));
            (void)worker->enqueue(uploads::Upload::create("1", "Queued " + std::to_string(n),
                                                          file.string(), plan.upload_bytes,
                                                          "q" + std::to_string(n), tus_url));
            ++n;
        }
    });
    (void)(*listener)->serve(router);
    ::_exit(6);
}

}  // namespace

// The memory figures are in KiB and are divided by 1024 to print MiB.
std::string describe(const Footprint& f) {
    char text[300];
    std::snprintf(text, sizeof text,
                  "%zu descriptors (%zu connections, %zu to the hub, %zu to the tus server, %zu "
                  "local sockets), %zu threads, RSS %.1f MiB (peak %.1f)",
                  f.descriptors, f.connections, f.to_hub, f.to_tus, f.local, f.threads,
                  double(f.rss_kib) / 1024, double(f.peak_rss_kib) / 1024);
    return text;
}

// The stand-in hub: slow to answer /me and to create versions, holding long
// polls, its uploads going to the real tus server.
struct Program::Hub {
    // The handler tests the two GET paths by prefix before the method, and sets a delay on the
    // reply in place of sleeping itself. It keeps its own copy of the plan but refers to `tus`
    // through `this`, so a Hub must stay where it was built.
    Hub(const Plan& plan, const fs::path& dir)
        : tus(dir / "tus", TusServerOptions{.token = kToken}),
          server([this, plan](const HttpRequest& req) {
              HttpResponse r;
              r.headers.emplace_back("Content-Type", "application/json");
              if (req.target.starts_with("/api/v1/me")) {
                  r.delay = plan.me_delay;
                  r.body = R"({"user":{"display_name":"Ada"},"needs_you_count":0})";
              } else if (req.target.starts_with("/api/v1/relay/outbox")) {
                  r.delay = plan.long_poll_hold;
                  r.body = R"({"messages":[]})";
              } else if (req.method == "POST") {
                  r.delay = plan.version_delay;
                  r.status = 201;
                  r.body =
                      json{{"version", {{"id", 77}}}, {"upload", {{"url", tus.creation_url()}}}}
                          .dump();
              } else {
                  r.body = R"({"projects":[]})";
              }
              return r;
          }) {}
    // Declared before `server`, so it is built first and destroyed last; the server's handler asks
    // it for the upload URL for as long as requests can arrive.
    TusServer tus;
    HttpServer server;
};

Program::Program(const Plan& plan, const fs::path& dir) : plan_(plan), dir_(dir) {
    fs::create_directories(dir_ / "bridge");
    int down[2], up[2];
    // Close-on-exec keeps these ends out of any program that is started later, where a stray copy
    // would hold a pipe open and hide its end of file.
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Forking comes before the hub's servers are created, so the child carries none of them. The
    // child never returns from run_bridge and so never reaches the code below.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::close(down[1]);
        ::close(up[0]);
        run_bridge(plan_, dir_ / "bridge", down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    // Stored before anything can throw, so that end_child can close it. Each side has closed the
    // ends it does not use; otherwise neither would see end of file when the other goes, and the
    // wait for the port would last the full 120 s.
    to_child_ = down[1];
    std::string port;
    try {
        hub_ = std::make_unique<Hub>(plan_, dir_);
        auto said = hub_->server.base_url() + " " + hub_->tus.creation_url() + "\n";
        if (::write(to_child_, said.data(), said.size()) == ssize_t(said.size()))
            port = read_line(up[0], 120s);
    } catch (...) {
        ::close(up[0]);
        // The destructor does not run when a constructor throws, so the child has to be killed and
        // reaped here.
        end_child();
        throw;
    }
    ::close(up[0]);
    if (port.empty()) {
        end_child();
        throw std::runtime_error("the bridge did not start");
    }
    port_ = std::uint16_t(std::stoi(port));
}

Program::~Program() {
    end_child();
}

void Program::end_child() {
    // Safe to repeat: the constructor's failure paths and the destructor both come here. Resetting
    // pid_ matters, since kill with -1 would signal every process it may, and a reaped number can
    // be given to another process.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
}

void Program::change_queue(bool on) {
    // The newline is needed, as the child reads whole lines and takes any word but "on" as off.
    // The result is dropped on purpose; the `!` is there because a bare cast to void does not
    // quiet the compiler about write.
    std::string command = on ? "on\n" : "off\n";
    (void)!::write(to_child_, command.data(), command.size());
}

Footprint Program::footprint() const {
    Footprint f;
    auto sockets = sockets_of(pid_, hub_->server.port(), hub_->tus.port());
    std::error_code ec;
    // The error-code forms keep a process that is going away from throwing here: the walk just
    // ends, and what was counted so far is returned.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++f.descriptors;
        auto target = fs::read_symlink(it->path(), ec);
        if (ec) {
            // A descriptor may be closed between listing and reading its link. Clearing the error
            // keeps the loop going, since its condition stops at any error left in `ec`.
            ec.clear();
            continue;
        }
        auto text = target.string();
        if (!text.starts_with("socket:[")) continue;
        // "socket:[" is 8 characters and the closing bracket one more: "socket:[12345]" has 14, so
        // 5 are taken from position 8, giving 12345.
        auto inode = std::stoul(text.substr(8, text.size() - 9));
        if (sockets.to_hub.contains(inode))
            ++f.to_hub;
        else if (sockets.to_tus.contains(inode))
            ++f.to_tus;
        else if (sockets.local.contains(inode))
            ++f.local;
        else if (!sockets.listening.contains(inode))
            ++f.connections;
    }
    f.threads = status_number(pid_, "Threads");
    f.rss_kib = status_number(pid_, "VmRSS");
    f.peak_rss_kib = status_number(pid_, "VmHWM");
    return f;
}

// Each field's maximum is kept by itself, so the peak may combine values from different moments
// and need not match any single sample.
Sampler::Sampler(const Program& program, std::chrono::milliseconds every)
    : thread_([this, &program, every](std::stop_token stop) {
          while (!stop.stop_requested()) {
              // Taken outside the lock, so a caller of peak() or samples() never waits for the
              // walk through /proc.
              auto f = program.footprint();
              {
                  std::lock_guard lock(m_);
                  peak_.descriptors = std::max(peak_.descriptors, f.descriptors);
                  peak_.connections = std::max(peak_.connections, f.connections);
                  peak_.to_hub = std::max(peak_.to_hub, f.to_hub);
                  peak_.to_tus = std::max(peak_.to_tus, f.to_tus);
                  peak_.local = std::max(peak_.local, f.local);
                  peak_.threads = std::max(peak_.threads, f.threads);
                  peak_.rss_kib = std::max(peak_.rss_kib, f.rss_kib);
                  peak_.peak_rss_kib = std::max(peak_.peak_rss_kib, f.peak_rss_kib);
                  ++samples_;
              }
              std::this_thread::sleep_for(every);
          }
      }) {}

// Destroying the thread member requests a stop and joins. The loop checks for it once a round, so
// this may take up to `every` and one more sample.
Sampler::~Sampler() = default;

Footprint Sampler::peak() const {
    std::lock_guard lock(m_);
    return peak_;
}

std::size_t Sampler::samples() const {
    std::lock_guard lock(m_);
    return samples_;
}

// ---- The panel's record ----

void PanelLog::add(PanelCall call) {
    // The two panel threads add here while others may read, so each access to the list takes the
    // lock.
    std::lock_guard lock(m_);
    calls_.push_back(std::move(call));
}

std::vector<PanelCall> PanelLog::calls() const {
    // Returns a copy, so callers such as summary can go through it without holding up the panel.
    std::lock_guard lock(m_);
    return calls_;
}

std::string PanelLog::summary(const std::string& what) const {
    std::vector<double> served;
    long busy = 0, failed = 0, local = 0;
    // Only served calls enter the times. Status replies given from local knowledge are quick by
    // nature and would pull the percentiles down, so they are only counted.
    for (const auto& c : calls()) {
        if (c.what != what) continue;
        if (c.outcome == Outcome::Served)
            served.push_back(double(c.took.count()));
        else if (c.outcome == Outcome::Local)
            ++local;
        else if (c.outcome == Outcome::Busy)
            ++busy;
        else
            ++failed;
    }
    std::sort(served.begin(), served.end());
    // Nearest rank: with 5 times, p50 is ceil(2.5) - 1 = index 2, the third smallest, and p99 is
    // ceil(4.95) - 1 = index 4, the largest. With none, 0 is returned before the subtraction could
    // wrap.
    auto at = [&](double q) {
        return served.empty()
                   ? 0.0
                   : served[std::min(served.size() - 1,
                                     std::size_t(std::ceil(q * double(served.size())) - 1))];
    };
    char text[200];
    std::snprintf(text, sizeof text,
                  "%zu served, %ld signed out, %ld busy, %ld failed; served in p50 %.0f / p99 "
                  "%.0f / max %.0f ms",
                  served.size(), local, busy, failed, at(0.5), at(0.99),
                  served.empty() ? 0.0 : served.back());
    return text;
}

// ---- The crowd ----

Crowd::Crowd(const Plan& plan, Program& program, const fs::path& dir)
    : plan_(plan),
      port_(program.port()),
      file_(dir / "cut.mov"),
      start_(Clock::now()),
      next_seed_(plan.seed) {
    ::signal(SIGPIPE, SIG_IGN);
    // Made before any thread starts, since the flood and the panel both name this file in their
    // versions.
    testsupport::make_file(file_, 64 * 1024);
    const auto port = port_;
    // Allows the bridge its full route timeout and 20 s beyond, so a request that the bridge
    // itself times out still gets its reply read. Copied into each peer that uses it; it reads the
    // plan through `this`.
    auto deadline = [this] { return plan_.route_timeout + 20s; };

    // Slow steady readers: a status request each, its reply taken 4 KiB
    // every 100 ms through a small receive buffer; started at the plan's
    // rate, a little irregularly.
    spawn([this, port](std::uint32_t seed) {
        std::mt19937 rng(seed);
        // Exponential gaps give random arrivals with the plan's average: at 2 a second the mean
        // gap is 0.5 s, though single ones vary widely.
        std::exponential_distribution<double> gap(plan_.slow_readers_per_second);
        struct Reader {
            int fd;
            std::string raw;
            Clock::time_point until;
        };
        std::deque<Reader> readers;
        auto next = Clock::now();
        while (!stop_) {
            while (Clock::now() >= next) {
                // Added to the due time, not to now, so a pass that comes late opens every reader
                // that fell due and the average rate holds.
                next += std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(gap(rng)));
                int fd = connect_to(port, 4096);
                if (fd < 0) continue;
                ++counts_.opened;
                send_all(fd, get("/v1/status"));
                readers.push_back({fd, {}, Clock::now() + 60s});
            }
            for (auto it = readers.begin(); it != readers.end();) {
                char buf[4096];
                // One thread serves all the readers, so the read must not wait. One read of up to
                // 4 KiB in each pass is what makes them slow.
                auto n = ::recv(it->fd, buf, sizeof buf, MSG_DONTWAIT);
                bool done = false;
                if (n > 0) {
                    it->raw.append(buf, std::size_t(n));
                    if (auto r = parse_responses(it->raw); !r.empty()) {
                        ++counts_.replies;
                        if (is_busy(r.front())) ++counts_.told_busy;
                        done = true;
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    // Closed or reset before a whole reply. A reader that merely reaches its 60 s
                    // is dropped below without being counted as cut or replied.
                    ++counts_.cut;
                    done = true;
                }
                if (done || Clock::now() > it->until) {
                    ::close(it->fd);
                    it = readers.erase(it);
                } else {
                    ++it;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        for (auto& r : readers) ::close(r.fd);
    });

    // Readers that stop: a status request, a little of its reply, then
    // nothing for 5 to 20 s, then gone (some with a reset).
    spawn([this, port](std::uint32_t seed) {
        std::mt19937 rng(seed);
        std::exponential_distribution<double> gap(plan_.stoppers_per_second);
        std::uniform_int_distribution<int> hold_ms(5000, 20000);
        std::uniform_int_distribution<int> coin(0, 1);
        std::deque<std::pair<int, Clock::time_point>> held;
        auto next = Clock::now();
        while (!stop_) {
            while (Clock::now() >= next) {
                next += std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(gap(rng)));
                int fd = connect_to(port, 4096);
                if (fd < 0) continue;
                ++counts_.opened;
                send_all(fd, get("/v1/status"));
                // Gives the bridge time to begin its reply, so that the single read below usually
                // finds something. It also limits this peer to about 20 new connections a second.
                std::this_thread::sleep_for(50ms);
                char buf[2048];
                (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                held.emplace_back(fd, Clock::now() + std::chrono::milliseconds(hold_ms(rng)));
            }
            for (auto it = held.begin(); it != held.end();) {
                // Hold times are random, so the queue is not in order of expiry and has to be
                // walked to its end.
                if (Clock::now() < it->second) {
                    ++it;
                    continue;
                }
                if (coin(rng))
                    abort_close(it->first);
                else
                    ::close(it->first);
                it = held.erase(it);
            }
            std::this_thread::sleep_for(50ms);
        }
        for (auto& h : held) ::close(h.first);
    });

    // Churners at the bound: connections opened at the plan's rate in bursts
    // of a few seconds, a bound's worth kept open; some send nothing, some
    // half a header, some a status request they leave at once.
    const std::size_t bound = program.bound();
    spawn([this, port, bound](std::uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> kind(0, 3);
        Bursts bursts(rng);
        std::deque<int> ring;
        auto tick = 10ms;
        // Carries the fraction between ticks: at 250 a second each 10 ms tick adds 2.5, so two are
        // opened, then three. Nothing is added in a quiet phase.
        double owed = 0;
        while (!stop_) {
            if (bursts.on())
                owed += plan_.churn_per_second * std::chrono::duration<double>(tick).count();
            for (; owed >= 1; owed -= 1) {
                int fd = connect_to(port);
                // The loop's step still takes one off `owed`, so a failed connect uses up its turn
                // and is not retried in a tight loop.
                if (fd < 0) continue;
                ++counts_.opened;
                switch (kind(rng)) {
                    case 0:
                        break;
                    case 1:
                        // The blank line that ends the headers is missing, so the bridge is left
                        // waiting for the rest.
                        send_all(fd, "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
                        break;
                    case 2:
                        send_all(fd, get("/v1/status"));
                        ::close(fd);
                        // Already closed, so it must not enter the ring: its number may soon
                        // belong to another connection, which the ring would then close by
                        // mistake.
                        continue;
                    default:
                        // The reply is never read; it stays unread until the ring drops the
                        // connection.
                        send_all(fd, get("/v1/plugins"));
                        break;
                }
                ring.push_back(fd);
                // The oldest makes room, so after each opening at most `bound` connections are
                // kept.
                if (ring.size() > bound) {
                    ::close(ring.front());
                    ring.pop_front();
                }
            }
            std::this_thread::sleep_for(tick);
        }
        for (int fd : ring) ::close(fd);
    });

    // Half headers, in bursts: a request line and part of a field, then
    // nothing until the bridge closes the connection.
    spawn([this, port](std::uint32_t seed) {
        std::mt19937 rng(seed);
        std::exponential_distribution<double> gap(plan_.half_headers_per_second);
        Bursts bursts(rng);
        std::deque<int> open;
        auto next = Clock::now();
        while (!stop_) {
            while (Clock::now() >= next) {
                next += std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(gap(rng)));
                // Checked after `next` has moved on, so half headers due in a quiet phase are
                // skipped and do not pile up.
                if (!bursts.on()) continue;
                int fd = connect_to(port);
                if (fd < 0) continue;
                ++counts_.opened;
                send_all(fd, "POST /v1/send-version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orv");
                open.push_back(fd);
            }
            for (auto it = open.begin(); it != open.end();) {
                char buf[1024];
                // Whatever the bridge sends is read and thrown away, because the close can be seen
                // only after those bytes.
                auto n = ::recv(*it, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ::close(*it);
                    it = open.erase(it);
                } else {
                    ++it;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        for (int fd : open) ::close(fd);
    });

    // Bodies in pieces: 96 KiB (beyond a connection's own, so it counts in
    // the shared room) in 4 KiB pieces 50 to 250 ms apart; not JSON.
    for (int i = 0; i < plan_.piece_senders; ++i)
        spawn([this, port, deadline](std::uint32_t seed) {
            std::mt19937 rng(seed);
            std::uniform_int_distribution<int> pause_ms(50, 250);
            const std::string body(96 * 1024, '#');
            auto whole = post("/v1/send-version", body);
            // Everything before the body, which goes out in one write before the pieces start.
            auto head = whole.size() - body.size();
            while (!stop_) {
                int fd = connect_to(port);
                if (fd < 0) continue;
                ++counts_.opened;
                bool sent = send_all(fd, whole.substr(0, head));
                // 96 KiB makes 24 pieces, so with pauses of 50 to 250 ms a body takes about 1.2 to
                // 6 s to send.
                for (std::size_t at = head; sent && at < whole.size() && !stop_; at += 4096) {
                    sent = send_all(fd, std::string_view(whole).substr(at, 4096));
                    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
                }
                // Read even when sending failed: the bridge may refuse early and close, and its
                // reply can still be waiting.
                auto r = read_reply(fd, Clock::now() + deadline(), &stop_);
                if (r.reply) {
                    ++counts_.replies;
                    if (is_busy(*r.reply)) ++counts_.told_busy;
                } else {
                    ++counts_.cut;
                }
                ::close(fd);
            }
        });

    // Pipeliners: eight requests in one write, their replies taken slowly.
    for (int i = 0; i < plan_.pipeliners; ++i)
        spawn([this, port, deadline](std::uint32_t seed) {
            std::mt19937 rng(seed);
            const std::vector<std::string> kinds = {get("/v1/plugins"), get("/v1/status"),
                                                    get("/v1/hub/projects"), get("/v1/nowhere"),
                                                    post("/v1/send-version", "{nope")};
            std::uniform_int_distribution<std::size_t> pick(0, kinds.size() - 1);
            while (!stop_) {
                std::string batch;
                for (int k = 0; k < 8; ++k) batch += kinds[pick(rng)];
                int fd = connect_to(port, 8192);
                if (fd < 0) continue;
                ++counts_.opened;
                send_all(fd, batch);
                std::string raw;
                auto until = Clock::now() + deadline();
                // Each read_reply starts with an empty buffer and may begin in the middle of a
                // reply, so only the joined `raw` is used for counting to eight. The 1 s slices
                // keep one such fragment from holding the loop up to the full deadline.
                while (parse_responses(raw).size() < 8 && Clock::now() < until && !stop_) {
                    auto r =
                        read_reply(fd, std::min(until, Clock::now() + 1s), &stop_, 8192, 100ms);
                    raw += r.raw;
                    // Running out of a slice is normal, and its bytes were kept above. Any other
                    // error means the connection has ended and no more replies will come.
                    if (!r.error.empty() && !r.error.starts_with("no whole reply")) break;
                }
                counts_.replies += long(parse_responses(raw).size());
                ::close(fd);
            }
        });

    // Long polls: a proxied GET that the hub holds, again when answered.
    for (int i = 0; i < plan_.long_polls; ++i)
        spawn([this, port](std::uint32_t) {
            while (!stop_) {
                int fd = connect_to(port);
                if (fd < 0) continue;
                ++counts_.opened;
                send_all(fd, get("/v1/hub/relay/outbox?wait=25"));
                // Waits 10 s longer than the hub holds the poll, so the hub's answer and not this
                // deadline normally ends it.
                auto r = read_reply(fd, Clock::now() + plan_.long_poll_hold + 10s, &stop_);
                if (r.reply) {
                    ++counts_.replies;
                    if (is_busy(*r.reply)) {
                        ++counts_.told_busy;
                        // A refusal comes at once, unlike a held poll; without the pause this loop
                        // would reconnect as fast as it could.
                        std::this_thread::sleep_for(100ms);
                    }
                }
                ::close(fd);
            }
        });

    // Floods of ordinary requests in bursts, one after the other, each on a
    // fresh connection.
    for (int i = 0; i < plan_.flooders; ++i)
        spawn([this, port, deadline](std::uint32_t seed) {
            std::mt19937 rng(seed);
            const std::vector<std::string> kinds = {
                get("/v1/status"), get("/v1/plugins"), get("/v1/hub/projects"),
                post("/v1/send-version", version_body(file_, 100))};
            std::uniform_int_distribution<std::size_t> pick(0, kinds.size() - 1);
            Bursts bursts(rng);
            while (!stop_) {
                if (!bursts.on()) {
                    std::this_thread::sleep_for(50ms);
                    continue;
                }
                int fd = connect_to(port);
                if (fd < 0) continue;
                ++counts_.opened;
                // The thread waits for this reply before it sends again, so the flood never has
                // more than `flooders` requests in progress.
                send_all(fd, kinds[pick(rng)]);
                auto r = read_reply(fd, Clock::now() + deadline(), &stop_);
                if (r.reply) {
                    ++counts_.replies;
                    if (is_busy(*r.reply)) ++counts_.told_busy;
                } else {
                    ++counts_.cut;
                }
                ::close(fd);
            }
        });

    // Not started through spawn, as the panel makes no random choices and needs no seed.
    threads_.emplace_back([this] { panel_loop(true); });
    threads_.emplace_back([this] { panel_loop(false); });
}

Crowd::~Crowd() {
    stop();
}

void Crowd::stop() {
    // May be called again, as the destructor does, because threads already joined are skipped. A
    // panel request does not watch the flag, so joining can wait for one to run its full course;
    // none is recorded as failed only because the crowd stopped.
    stop_ = true;
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void Crowd::spawn(std::function<void(std::uint32_t)> peer) {
    // Each peer gets the next seed, multiplied so that neighbours land far apart: 1 gives
    // 2654435761 and 2 gives 1013904226 after wrapping to 32 bits. Seeds follow the order of the
    // spawn calls, so adding a peer changes the choices of those after it.
    threads_.emplace_back(std::move(peer), next_seed_++ * 2654435761u);
}

namespace {

// One panel request on a connection of its own, and how it came back: the
// status, a version whose body comes in three pieces 100 ms apart, or the
// plugin list.
PanelCall panel_call(std::uint16_t port, const std::string& what, const Plan& plan,
                     const fs::path& file) {
    // Taken before connecting, so `took` covers the wait for a connection and the slow sending as
    // well.
    auto began = Clock::now();
    PanelCall call;
    call.what = what;
    int fd = connect_to(port);
    if (fd < 0) {
        // The failure paths fill in only `detail` and leave `outcome` as PanelCall initialises it.
        call.detail = std::string("connect: ") + std::strerror(errno);
        return call;
    }
    // A newcomer may take this connection's place before its request goes:
    // it is then told busy at once, and the request is not sent.
    char peek;
    // Zero means closed, a positive count means data is waiting, and an error other than "would
    // block" means a reset. Peeking leaves the bytes in place, so read_reply can still return that
    // early reply.
    bool answered_first = ::recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 ||
                          (errno != EAGAIN && errno != EWOULDBLOCK);
    sockaddr_in own{};
    socklen_t own_size = sizeof own;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size);
    const auto from = std::to_string(ntohs(own.sin_port));
    // Marked with its port, to be found in a trace of the bridge.
    auto marked = [&from](std::string request) {
        // Goes in just after the request line, as the first header. This lengthens the request, so
        // the position of the body must be worked out from the marked string.
        return request.insert(request.find("\r\n") + 2, "X-Panel-Port: " + from + "\r\n");
    };
    if (answered_first) {
        call.detail = " (before its request went)";
    } else if (what == "send-version") {
        const auto body = version_body(file, 20000);
        const auto version = marked(post("/v1/send-version", body));
        const auto head = version.size() - body.size();
        std::size_t third = body.size() / 3;
        // The first piece carries the headers too, and the last runs to the very end to take up
        // the remainder. With 200 bytes of headers and a body of 20101, the pieces end at 6900,
        // 13600 and 20301.
        const std::size_t ends[] = {head + third, head + 2 * third, version.size()};
        std::size_t at = 0;
        for (int piece = 0; piece < 3; ++piece) {
            if (piece) std::this_thread::sleep_for(100ms);
            // What the bridge did before this piece, for a failure's account.
            if (call.detail.empty() && ::recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) >= 0)
                call.detail = " (the bridge had answered or closed before piece " +
                              std::to_string(piece + 1) + ")";
            // Only the first trouble is noted, since later ones follow from it. The loop goes on
            // regardless, and the reply read afterwards decides the outcome.
            if (!send_all(fd, std::string_view(version).substr(at, ends[piece] - at)) &&
                call.detail.empty())
                call.detail = " (piece " + std::to_string(piece + 1) +
                              " not taken: " + std::strerror(errno) + ")";
            at = ends[piece];
        }
    } else {
        send_all(fd, marked(get("/v1/" + what)));
    }
    // No stop flag is passed, so the request ends by a reply, an error or its deadline.
    auto r = read_reply(fd, Clock::now() + plan.route_timeout + 20s);
    call.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    // The notes on sending are set aside and used only if no reply comes; a request that succeeds
    // in spite of them must end with an empty `detail`.
    auto sending = std::move(call.detail);
    call.detail.clear();
    sending += " from port " + from;
    if (!r.reply) {
        call.detail = r.error + sending;
    } else if (is_busy(*r.reply)) {
        // Being told busy is an accepted outcome only if the connection then really closes;
        // otherwise the call counts as failed and says why.
        call.detail = closes_cleanly(fd, 5s);
        call.outcome = call.detail.empty() ? Outcome::Busy : Outcome::Failed;
    } else if (r.reply->status != 200) {
        call.detail = std::to_string(r.reply->status) + " " + r.reply->body.substr(0, 200);
    } else if (what == "status") {
        // Parsing without exceptions yields a value that is not an object for bad JSON, which the
        // next test catches. When signed out, the time decides: with a /me delay of 400 ms, an
        // answer after 150 ms is Local, while one after 250 ms is a failure.
        auto v = json::parse(r.reply->body, nullptr, false);
        if (!v.is_object() || !v.contains("uploads"))
            call.detail = "not a status: " + r.reply->body.substr(0, 200);
        else if (v.value("signed_in", false) == true)
            call.outcome = Outcome::Served;
        // Answered at once from what is known locally: the panels' share was
        // full. Once the hub has answered /me, a status says so.
        else if (call.took < plan.me_delay / 2)
            call.outcome = Outcome::Local;
        else
            call.detail = "signed out after " + std::to_string(call.took.count()) +
                          " ms, though the hub answers /me in " +
                          std::to_string(plan.me_delay.count()) + " ms";
    } else {
        // For a version or the plugin list, status 200 is enough; the body is not examined.
        call.outcome = Outcome::Served;
    }
    ::close(fd);
    return call;
}

}  // namespace

PanelCall ask_status(std::uint16_t port, const Plan& plan) {
    // The empty path is fine here, because only a version request uses the file.
    return panel_call(port, "status", plan, {});
}

// The honest panel: its status on one thread (each waits for the hub), and
// a version and the plugin list in turn on another.
void Crowd::panel_loop(bool status) {
    const std::vector<std::string> kinds =
        status ? std::vector<std::string>{"status"}
               : std::vector<std::string>{"send-version", "plugins"};
    // The index alternates the two kinds on the second thread: even rounds send a version, odd
    // ones ask for plugins. The status thread has just one kind.
    for (std::size_t n = 0; !stop_; ++n) {
        auto began = Clock::now();
        auto call = panel_call(port_, kinds[n % kinds.size()], plan_, file_);
        // Seconds from the start of the crowd to the start of this call, so that a failure can be
        // set against what else went on then.
        call.at = std::chrono::duration<double>(began - start_).count();
        panel_.add(std::move(call));
        // Counted from the start of the call, so its duration does not lengthen the period. After
        // a call longer than the period the next starts at once, and missed rounds are not made
        // up.
        std::this_thread::sleep_until(began + plan_.panel_every);
    }
}

}  // namespace testsupport::crowd
