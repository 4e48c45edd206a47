// Upload throughput, CPU and memory against the local tus server (node, the
// same server the tests use), and the cost of one queue save.
//
//   build/bench/uploads_bench [program] [SIZE_MIB [FAST_FOLDER [DISK_FOLDER [ROUNDS]]]]
//
// Two modes. Without "program", the upload worker alone runs in a child
// process of the benchmark. With "program", the whole program runs: the
// built `sabrook`, started as a user starts it (its own home, data and
// runtime folders, its own D-Bus session with an unlocked keyring holding
// the device token, windows offscreen), with a stand-in hub that hands out
// the tus server's address; each of its uploads is a POST /v1/send-version to
// its bridge, timed until the queue file says done. As root the program mode
// runs in a network namespace of its own, so the bridge's fixed port never
// meets a test's.
//
// SIZE_MIB defaults to 1024; each client runs ROUNDS times (default 7), in
// turns, and its median run is shown; each run's time goes to stderr as it
// ends. The server runs on one half of the CPUs, the clients on the other.
// FAST_FOLDER (default /dev/shm) holds the warm file and the server's store,
// so the disk's write-back does not drown the difference between the
// clients; DISK_FOLDER (default /var/tmp) holds the program's data folder
// (its queue file is synced to disk as in real use) and the cold file, which
// is evicted from the page cache before each client. The server's heap is
// never given back to the system during a run (UPLOADS_BENCH_GLIBC_TRIM=1
// keeps glibc's default, to see what that costs), and each round prints
// the CPU time its event loop spent, the machine's speed in that round.
//
// Clients, each in a child process so its CPU time and peak RSS can be read:
// the program's upload worker (queue, tus client, 8 MiB chunks), with an
// empty queue and with 10,000 finished records in it; tus-js-client under
// node (8 MiB chunks); a minimal chunked client (pread of each chunk, one
// write of header and chunk, one kept-alive connection); and one curl PATCH
// of the whole file, the server's own ceiling.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http.h"
#include "hub.h"
#include "runner.h"
#include "settings.h"
#include "tus.h"
#include "uploads.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kChunk = 8 * kMiB;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
const std::string kToken = "bench-token";

double cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

pid_t spawn(const std::vector<std::string>& argv, int* out_fd, const char* err_file = nullptr) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (out_fd) {
        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    }
    if (err_file)
        posix_spawn_file_actions_addopen(&actions, 2, err_file, O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (out_fd) {
        ::close(fds[1]);
        *out_fd = fds[0];
    }
    return rc == 0 ? pid : -1;
}

struct CpuHalves {
    bool split = false;
    cpu_set_t server{};
    cpu_set_t clients{};
};

// This process's CPUs in two halves, the first for the server; no split
// with a single CPU.
CpuHalves split_cpus() {
    CpuHalves h;
    cpu_set_t all;
    CPU_ZERO(&all);
    if (::sched_getaffinity(0, sizeof all, &all) != 0) return h;
    std::vector<int> ids;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) ids.push_back(cpu);
    if (ids.size() < 2) return h;
    CPU_ZERO(&h.server);
    CPU_ZERO(&h.clients);
    for (std::size_t i = 0; i < ids.size(); ++i)
        CPU_SET(ids[i], i < ids.size() / 2 ? &h.server : &h.clients);
    h.split = true;
    return h;
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// One child's run: its first output line, exit status, CPU seconds and peak
// RSS in KiB.
struct Child {
    std::string line;
    bool ok = false;
    double cpu = 0;
    long peak_kib = 0;
};

Child run_child(const std::vector<std::string>& argv) {
    Child c;
    int fd = -1;
    pid_t pid = spawn(argv, &fd);
    if (pid < 0) return c;
    c.line = read_line(fd);
    ::close(fd);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    c.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    c.peak_kib = ru.ru_maxrss;
    return c;
}

void make_file(const fs::path& path, std::uint64_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<unsigned char> buf(kMiB);
    std::uint32_t x = 2463534242u;
    for (std::uint64_t left = size; left > 0;) {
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
    std::fflush(f);
    ::fsync(::fileno(f));
    std::fclose(f);
}

// Drops the file's pages from the cache, so the next reader goes to the disk.
void evict(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

std::string create(const http::Client& client, const std::string& creation, std::uint64_t size) {
    auto url = tus::create(client, creation, kToken, size,
                           tus::encode_metadata({{"version_id", "bench"}}));
    if (!url) {
        std::fprintf(stderr, "create failed: %s\n", url.error().text().c_str());
        std::exit(1);
    }
    return *url;
}

std::uint64_t stored_size(const fs::path& store, const std::string& url) {
    std::error_code ec;
    auto n = fs::file_size(store / url.substr(url.rfind('/') + 1), ec);
    return ec ? 0 : n;
}

void forget(const fs::path& store, const std::string& url) {
    auto id = url.substr(url.rfind('/') + 1);
    fs::remove(store / id);
    fs::remove(store / (id + ".json"));
}

class BenchCreds final : public hub::Credentials {
  public:
    std::string hub_url() const override { return "http://127.0.0.1"; }
    std::optional<std::string> token() const override { return kToken; }
};

uploads::Queue queue_of(std::size_t n) {
    uploads::Queue q;
    q.uploads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto u = uploads::Upload::create(
            "project-" + std::to_string(i % 17), "Cut " + std::to_string(i) + " final grade.mov",
            "/Users/editor/Movies/Exports/Cut " + std::to_string(i) + " final grade.mov",
            4'000'000'000ull + i, "version-" + std::to_string(i), "https://hub.example/files/");
        u.tus_url = "https://hub.example/files/" + uploads::new_uuid();
        u.bytes_sent = u.bytes_total;
        u.state = i % 10 == 0 ? uploads::UploadState::failed("network: error sending request")
                              : uploads::UploadState::done();
        q.uploads.push_back(std::move(u));
    }
    return q;
}

// "--ours CREATION FILE DATADIR RECORDS STORE": the program's upload worker with
// RECORDS finished uploads already in its queue file; "--idle" the same
// without the upload, for the baseline memory.
int child_ours(bool upload, const std::string& creation, const fs::path& file, const fs::path& data,
               std::size_t records, const fs::path& store) {
    auto client = http::Client::create();
    if (!client) return 1;
    const fs::path queue_path = data / "uploads.json";
    if (!queue_of(records).save(queue_path)) return 1;
    auto queue = uploads::Queue::load(queue_path);
    if (!queue) return 1;
    runner::Runner worker(queue_path, tus::Tuning{}, std::make_shared<BenchCreds>(), *client,
                          std::move(*queue));
    if (!upload) {
        // What the timed run spends beside the transfer: one copy of the
        // rows, as its wait for the end makes.
        (void)worker.views();
        auto r = tus::head(**client, creation + "/none", kToken);
        return r ? 0 : 1;
    }
    // Watched through the queue file's renames: every change of state is
    // written at once, so "done" arrives as one event, and the timed worker is
    // never interrupted by a poll (copying 10,000 rows every few milliseconds
    // would slow the very worker timed).
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, data.c_str(), IN_MOVED_TO) < 0) return 1;
    std::jthread task([&](std::stop_token stop) { worker.run(stop); });
    const auto size = fs::file_size(file);
    const double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    const std::string id = worker
                               .enqueue(uploads::Upload::create("project", "bench", file.string(),
                                                                size, "bench", creation))
                               .value();
    for (;;) {
        alignas(inotify_event) char events[4096];
        if (::read(watch, events, sizeof events) <= 0 && errno != EINTR) return 1;
        auto rows = worker.views();
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const uploads::UploadView& v) { return v.upload_id == id; });
        if (it == rows.end()) return 1;
        if (it->state == "done") break;
        if (it->state == "failed") {
            std::fprintf(stderr, "upload failed: %s\n", it->error ? it->error->c_str() : "");
            return 1;
        }
    }
    const double secs = seconds_since(t0);
    ::close(watch);
    std::string address;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store, ec))
        if (e.path().extension() != ".json" && e.file_size(ec) == size)
            address = creation + "/" + e.path().filename().string();
    // The CPU time of the transfer alone: building and loading a queue of
    // 10,000 records is start-up work, not upload work.
    std::printf("%.6f %s %.6f\n", secs, address.c_str(), cpu_seconds() - cpu0);
    std::fflush(stdout);
    task.request_stop();
    worker.wake();
    return 0;
}

bool write_all(int fd, const iovec* iov, int n) {
    std::vector<iovec> v(iov, iov + n);
    std::size_t i = 0;
    while (i < v.size()) {
        ssize_t w = ::writev(fd, v.data() + i, static_cast<int>(v.size() - i));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(w);
        while (i < v.size() && left >= v[i].iov_len) left -= v[i++].iov_len;
        if (i < v.size()) {
            v[i].iov_base = static_cast<char*>(v[i].iov_base) + left;
            v[i].iov_len -= left;
        }
    }
    return true;
}

// Reads one answer's head and skips its body; its status, or 0.
int read_answer(int fd, std::string& pending) {
    std::size_t end;
    char buf[4096];
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return 0;
        pending.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = pending.substr(0, end);
    pending.erase(0, end + 4);
    std::size_t length = 0;
    for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
        at += 2;
        if (strncasecmp(head.c_str() + at, "content-length:", 15) == 0)
            length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
    }
    while (pending.size() < length) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return 0;
        pending.append(buf, static_cast<std::size_t>(n));
    }
    pending.erase(0, length);
    return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
}

// "--minimal CREATION FILE": the least a chunked client can do with this
// server: pread each chunk, write header and chunk at once, read the answer,
// over one kept-alive connection.
int child_minimal(const std::string& creation, const fs::path& file) {
    auto client = http::Client::create();
    if (!client) return 1;
    const auto size = fs::file_size(file);
    auto t0 = Clock::now();
    const std::string url = create(**client, creation, size);
    const std::string rest = url.substr(std::string("http://").size());
    const std::string hostport = rest.substr(0, rest.find('/'));
    const std::string path = rest.substr(rest.find('/'));
    const int port = std::atoi(hostport.substr(hostport.find(':') + 1).c_str());

    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> chunk(kChunk);
    std::string pending;
    for (std::uint64_t off = 0; off < size;) {
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - off));
        for (std::size_t got = 0; got < len;) {
            ssize_t n = ::pread(fd, chunk.data() + got, len - got, static_cast<off_t>(off + got));
            if (n <= 0) return 1;
            got += static_cast<std::size_t>(n);
        }
        const std::string head =
            "PATCH " + path + " HTTP/1.1\r\nHost: " + hostport + "\r\nAuthorization: Bearer " +
            kToken + "\r\nTus-Resumable: 1.0.0\r\nUpload-Offset: " + std::to_string(off) +
            "\r\nContent-Type: application/offset+octet-stream"
            "\r\nContent-Length: " +
            std::to_string(len) + "\r\n\r\n";
        iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {chunk.data(), len}};
        if (!write_all(sock, iov, 2) || read_answer(sock, pending) != 204) return 1;
        off += len;
    }
    ::close(fd);
    ::close(sock);
    std::printf("%.6f %s\n", seconds_since(t0), url.c_str());
    return 0;
}

int child(int argc, char** argv) {
    const std::string mode = argv[1];
    if ((mode == "--ours" || mode == "--idle") && argc >= 7)
        return child_ours(mode == "--ours", argv[2], argv[3], argv[4],
                          std::strtoull(argv[5], nullptr, 10), argv[6]);
    if (mode == "--minimal" && argc >= 4) return child_minimal(argv[2], argv[3]);
    return 2;
}

struct Row {
    std::string name;
    double secs = 0;
    double cpu = 0;
    long peak_kib = 0;
    bool ok = false;
    // CPU seconds the server's event loop spent on this upload. The bytes and
    // the server's code are the same for every chunked client, so when this
    // grows the server or the machine was slower, not the client.
    double server_cpu = 0;
};

// Runs one client child whose line is "SECONDS ADDRESS" and checks that the
// server holds the whole file.
Row measure(const std::string& name, const std::vector<std::string>& argv, const fs::path& store,
            std::uint64_t size) {
    Child c = run_child(argv);
    Row r{name, 0, c.cpu, c.peak_kib, false};
    if (!c.ok || c.line.empty()) {
        std::fprintf(stderr, "%s failed\n", name.c_str());
        return r;
    }
    // "SECONDS ADDRESS [CPU]": a child that times its own CPU says so.
    r.secs = std::stod(c.line.substr(0, c.line.find(' ')));
    std::string url = c.line.substr(c.line.find(' ') + 1);
    if (auto sp = url.find(' '); sp != std::string::npos) {
        r.cpu = std::stod(url.substr(sp + 1));
        url.resize(sp);
    }
    r.ok = stored_size(store, url) == size;
    forget(store, url);
    return r;
}

// ---- The whole program ----

constexpr const char* kBridge = "http://127.0.0.1:47630";

// CPU seconds a running process (or, given `tid`, one of its threads) has
// used so far.
double process_cpu(pid_t pid, pid_t tid = 0) {
    const std::string path = "/proc/" + std::to_string(pid) +
                             (tid > 0 ? "/task/" + std::to_string(tid) : std::string()) + "/stat";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    char buf[2048] = {0};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string stat(buf, n);
    // After the command's closing parenthesis: state is field 3, utime 14.
    std::size_t at = stat.rfind(')');
    if (at == std::string::npos) return 0;
    std::vector<std::string> fields;
    for (std::size_t i = at + 2; i < stat.size();) {
        std::size_t sp = stat.find(' ', i);
        if (sp == std::string::npos) sp = stat.size();
        fields.push_back(stat.substr(i, sp - i));
        i = sp + 1;
    }
    if (fields.size() < 13) return 0;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

struct BridgeReply {
    int status = 0;
    nlohmann::json body;
};

BridgeReply bridge_call(const http::Client& client, const std::string& method,
                        const std::string& target, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.url = kBridge + target;
    req.headers = {{"X-Orvane-Bridge", "1", false}};
    if (!body.empty()) {
        req.headers.push_back({"Content-Type", "application/json", false});
        req.has_body = true;
        req.body = body;
    }
    req.timeout = std::chrono::seconds(60);
    auto res = client.send(req);
    if (!res) return {};
    return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
}

// Runs a shell line and waits for it; whether it ended well.
bool shell(const std::string& line, const std::string& arg = "") {
    return run_child({"sh", "-c", line, arg}).ok;
}

// The program as a user has it: a home, data and runtime folders of its
// own, a session bus whose keyring holds the device token, and settings that
// name the hub. Everything it starts goes when the bus and it are gone.
class Program {
  public:
    Program(const fs::path& root, const std::string& hub_url) : root_(root) {
        for (const char* d : {"home", "data", "config", "cache", "run"})
            fs::create_directories(root / d);
        fs::permissions(root / "run", fs::perms::owner_all);
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QTWEBENGINE_CHROMIUM_FLAGS",
                              "DBUS_SESSION_BUS_ADDRESS"})
            ::unsetenv(v);

        int out = -1;
        bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, &out);
        const std::string address = bus_ > 0 ? read_line(out) : "";
        if (out >= 0) ::close(out);
        if (address.empty()) die("no D-Bus session (dbus-daemon)");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // Unlocking with a password creates the default collection.
        if (!shell("printf bench | exec gnome-keyring-daemon --unlock --components=secrets "
                   "--daemonize >/dev/null"))
            die("no gnome-keyring-daemon");
        bool stored = false;
        for (int i = 0; i < 50 && !stored; ++i) {
            stored = shell(
                "printf %s \"$0\" | exec secret-tool store --label=Sabrook user device-token "
                "server io.orvane.desktop type plaintext 2>/dev/null",
                kToken);
            if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (!stored) die("the keyring did not take the token (secret-tool)");

        settings::Settings s = settings::defaults();
        s.hub_url = hub_url;
        if (!settings::AppCreds::write(folder() / "settings.json", s))
            die("cannot write the settings");

        const fs::path exe = program_path();
        const std::string err = (root / "sabrook.err").string();
        pid_ = spawn({exe.string()}, nullptr, err.c_str());
        if (pid_ < 0) die("cannot start " + exe.string());
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (bus_ > 0) {
            ::kill(bus_, SIGTERM);
            ::waitpid(bus_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    fs::path folder() const { return root_ / "data" / "com.sabrook.desktop"; }
    std::string stderr_text() const {
        std::FILE* f = std::fopen((root_ / "sabrook.err").c_str(), "r");
        if (!f) return {};
        std::string text;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
        return text;
    }

    // The bridge answers and the program has the token.
    bool ready(const http::Client& client) const {
        for (int i = 0; i < 600; ++i) {
            auto r = bridge_call(client, "GET", "/v1/status");
            if (r.status == 200 && r.body.is_object() && r.body.value("signed_in", false))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

  private:
    // SABROOK_PROGRAM, or the program built beside the benchmark.
    static fs::path program_path() {
        if (const char* p = std::getenv("SABROOK_PROGRAM"); p && *p) return p;
        return fs::canonical("/proc/self/exe").parent_path().parent_path() / "sabrook";
    }
    [[noreturn]] static void die(const std::string& why) {
        std::fprintf(stderr, "the program cannot run: %s\n", why.c_str());
        std::exit(1);
    }

    fs::path root_;
    pid_t bus_ = -1;
    pid_t pid_ = -1;
};

// One upload through the program, as an editor panel sends it: a POST to
// the bridge, then the wait until the queue file says done. The queue file
// is written at once on every change of state, so its renames (inotify)
// mark the end without asking the program anything while it works.
Row send_through(const Program& program, const http::Client& client, const std::string& name,
                 const fs::path& file, const fs::path& store, std::uint64_t size) {
    Row r{name, 0, 0, 0, false};
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, program.folder().c_str(), IN_MOVED_TO) < 0) {
        std::fprintf(stderr, "%s: cannot watch the data folder\n", name.c_str());
        return r;
    }
    const double cpu0 = process_cpu(program.pid());
    const auto t0 = Clock::now();
    const std::string body =
        nlohmann::json{{"project_id", "bench"}, {"title", "bench"}, {"path", file.string()}}.dump();
    auto sent = bridge_call(client, "POST", "/v1/send-version", body);
    if (sent.status != 200 || !sent.body.is_object() || !sent.body.contains("upload_id")) {
        std::fprintf(stderr, "%s: send-version answered %d: %s\n", name.c_str(), sent.status,
                     sent.body.dump().c_str());
        ::close(watch);
        return r;
    }
    const std::string id = sent.body["upload_id"];
    std::optional<std::string> address;
    for (bool done = false; !done;) {
        auto q = uploads::Queue::load(program.folder() / "uploads.json");
        if (q) {
            for (const auto& u : q->uploads) {
                if (u.upload_id != id) continue;
                if (u.state.kind == uploads::UploadState::Kind::Done) {
                    address = u.tus_url;
                    done = true;
                } else if (u.state.kind == uploads::UploadState::Kind::Failed) {
                    std::fprintf(stderr, "%s failed: %s\n", name.c_str(), u.state.error.c_str());
                    ::close(watch);
                    return r;
                }
            }
        }
        if (done) break;
        alignas(inotify_event) char events[4096];
        if (::read(watch, events, sizeof events) <= 0 && errno != EINTR) break;
    }
    r.secs = seconds_since(t0);
    r.cpu = process_cpu(program.pid()) - cpu0;
    ::close(watch);
    if (address) {
        r.ok = stored_size(store, *address) == size;
        forget(store, *address);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] == '-') return child(argc, argv);
    const bool whole = argc > 1 && std::string(argv[1]) == "program";
    if (whole && ::geteuid() == 0 && !std::getenv("UPLOADS_BENCH_NETNS")) {
        // A loopback of its own: the bridge's fixed port is free there, and
        // a test holding it elsewhere on the machine neither waits nor fails.
        ::setenv("UPLOADS_BENCH_NETNS", "1", 1);
        std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-n"),
                                   const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("unshare", args.data());
        std::fprintf(stderr, "cannot run unshare: %s\n", std::strerror(errno));
        return 1;
    }
    if (whole && std::getenv("UPLOADS_BENCH_NETNS") &&
        run_child({"ip", "link", "set", "lo", "up"}).ok == false) {
        std::fprintf(stderr, "cannot bring up the namespace's loopback\n");
        return 1;
    }
    if (whole) {
        --argc;
        ++argv;
    }
    const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * kMiB;
    const std::string fast_base = argc > 2                       ? argv[2]
                                  : fs::is_directory("/dev/shm") ? "/dev/shm"
                                                                 : "/tmp";
    const std::string disk_base = argc > 3 ? argv[3] : "/var/tmp";
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 7;
    const std::string self = fs::canonical("/proc/self/exe").string();

    auto temp_dir = [](const std::string& base) {
        std::string tmpl = base + "/uploads_bench.XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            std::fprintf(stderr, "cannot make a folder in %s\n", base.c_str());
            std::exit(1);
        }
        return fs::path(tmpl.c_str());
    };
    const fs::path fast = temp_dir(fast_base);
    const fs::path disk = temp_dir(disk_base);
    const fs::path store = fast / "store";
    const fs::path warm_file = fast / "file.bin";
    const fs::path cold_file = disk / "file.bin";
    fs::create_directories(store);

    // The server gets one half of the CPUs and every client the other half:
    // the server's own threads (its collector, its file writes) then never
    // take the CPU of the client being timed, and the scheduler's placement
    // no longer decides which client looks faster.
    const CpuHalves cpus = split_cpus();
    const fs::path hub_file = fast / "creation-url";
    pid_t server = -1;
    std::string creation;
    // A fresh server for each round: this one gets slower the more requests
    // it has served (a chunked upload took 2.4 s on a new server and 5 s
    // after some forty), which would favour whichever client ran first.
    auto restart_server = [&] {
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
        if (cpus.split) ::sched_setaffinity(0, sizeof cpus.server, &cpus.server);
        int out = -1;
        // The server's heap stays as large as it grew. With glibc's default
        // it gives its top back to the system whenever enough is free and
        // takes fresh pages again moments later: in some uploads thousands of
        // times, each new page cleared by the kernel, so in some rounds and
        // not in others its loop needed up to three times the CPU for the
        // same bytes. UPLOADS_BENCH_GLIBC_TRIM=1 keeps glibc's default.
        std::vector<std::string> command = {
            "node",    std::string(SABROOK_SOURCE_DIR) + "/tests/support/tus_server.mjs",
            "--dir",   store.string(),
            "--token", kToken};
        if (!std::getenv("UPLOADS_BENCH_GLIBC_TRIM"))
            command.insert(command.begin(), {"env", "MALLOC_TRIM_THRESHOLD_=1073741824"});
        server = spawn(command, &out);
        const std::string port = server > 0 ? read_line(out) : "";
        if (out >= 0) ::close(out);
        if (cpus.split) ::sched_setaffinity(0, sizeof cpus.clients, &cpus.clients);
        if (server < 0 || port.empty()) {
            std::fprintf(stderr, "the tus server did not start (run scripts/deps first)\n");
            std::exit(1);
        }
        creation = "http://127.0.0.1:" + port + "/files";
        // The stand-in hub hands out the server of the moment.
        if (whole) {
            std::FILE* f = std::fopen(hub_file.c_str(), "w");
            if (!f) std::exit(1);
            std::fprintf(f, "%s\n", creation.c_str());
            std::fclose(f);
        }
    };
    restart_server();
    const std::string placement =
        cpus.split ? "server on " + std::to_string(CPU_COUNT(&cpus.server)) + " CPUs, clients on " +
                         std::to_string(CPU_COUNT(&cpus.clients))
                   : "server and clients on the one CPU";
    std::printf(
        "file: %llu MiB; warm file and server store in %s, data folder and cold file in "
        "%s; local tus server (@tus/server + file store), started afresh for each round, %s; "
        "%s\n",
        static_cast<unsigned long long>(size / kMiB), fast_base.c_str(), disk_base.c_str(),
        std::getenv("UPLOADS_BENCH_GLIBC_TRIM") ? "its heap trimmed as glibc does by default"
                                                : "its heap never trimmed",
        placement.c_str());
    make_file(warm_file, size);
    if (!whole) fs::copy_file(warm_file, cold_file);

    // The program's baseline: the same process with the queue loaded and one
    // request made, but no upload.
    auto baseline = [&](std::size_t records) {
        const fs::path data = disk / ("idle-" + std::to_string(records));
        fs::create_directories(data);
        return run_child({self, "--idle", creation, "-", data.string(), std::to_string(records),
                          store.string()})
            .peak_kib;
    };
    const long idle_empty = whole ? 0 : baseline(0);
    const long idle_full = whole ? 0 : baseline(10000);

    auto ours = [&](const std::string& name, const fs::path& file, std::size_t records) {
        const fs::path data = disk / ("data-" + std::to_string(records));
        fs::create_directories(data);
        return measure(name,
                       {self, "--ours", creation, file.string(), data.string(),
                        std::to_string(records), store.string()},
                       store, size);
    };
    auto tusjs = [&](const std::string& name, const fs::path& file) {
        return measure(name,
                       {"node", std::string(SABROOK_SOURCE_DIR) + "/bench/tus_js_client.mjs",
                        creation, file.string(), kToken},
                       store, size);
    };
    auto minimal = [&](const std::string& name, const fs::path& file) {
        return measure(name, {self, "--minimal", creation, file.string()}, store, size);
    };
    auto curl_single = [&](const std::string& name, const fs::path& file) {
        auto client = *http::Client::create();
        const std::string url = create(*client, creation, size);
        auto t0 = Clock::now();
        Child c =
            run_child({"curl", "-sS", "-o", "/dev/null", "-X", "PATCH", "-H",
                       "Authorization: Bearer " + kToken, "-H", "Tus-Resumable: 1.0.0", "-H",
                       "Upload-Offset: 0", "-H", "Content-Type: application/offset+octet-stream",
                       "-H", "Expect:", "--upload-file", file.string(), url});
        Row r{name, seconds_since(t0), c.cpu, c.peak_kib, false};
        r.ok = c.ok && stored_size(store, url) == size;
        forget(store, url);
        return r;
    };

    // Each client runs `rounds` times, the clients taking turns. The order
    // changes every round (each starts with another client, and every other
    // round runs backwards), so no client always follows the same one: a
    // run is slower after some others (after a 1 GiB single PATCH by a fifth to
    // a third), which is why the single PATCH runs on its own, last. The table
    // shows each client's median run; a ratio between chunked clients is the
    // median of the ratios within each round, whose runs lie seconds apart,
    // so a slow spell of the machine or the server moves both sides of it.
    using Run = std::function<Row()>;
    using Runs = std::vector<std::vector<Row>>;  // [client][round]
    // The program mode starts a fresh server before every timed upload, so
    // its warm-ups send a quarter of a GiB at most: enough for the server to
    // compile its code, and the run stays short.
    const fs::path warm_up_file = whole && size > 256 * kMiB ? fast / "warm-up.bin" : warm_file;
    if (warm_up_file != warm_file) make_file(warm_up_file, 256 * kMiB);
    auto warm_up = [&] {
        Child c = run_child({self, "--minimal", creation, warm_up_file.string()});
        if (c.ok) forget(store, c.line.substr(c.line.find(' ') + 1));
    };
    // A fresh server compiles its code during its first uploads.
    auto fresh_server = [&] {
        restart_server();
        for (int i = 0; i < 2; ++i) warm_up();
    };
    // `fresh_each`: a fresh, warmed server before every timed upload, not
    // only every round.
    auto rotate = [&](const std::vector<Run>& clients, bool cold, bool fresh_each = false) {
        const std::size_t n = clients.size();
        Runs runs(n, std::vector<Row>(static_cast<std::size_t>(rounds)));
        for (int round = 0; round < rounds; ++round) {
            const auto r = static_cast<std::size_t>(round);
            if (!fresh_each) fresh_server();
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t i = r % 2 == 0 ? (r / 2 + k) % n : (r / 2 + n - k) % n;
                if (fresh_each) fresh_server();
                if (cold) evict(cold_file);
                const double loop0 = process_cpu(server, server);
                Row row = clients[i]();
                row.server_cpu = process_cpu(server, server) - loop0;
                std::fprintf(stderr, "round %d: %-32s %6.2f s, the server's loop %5.2f s CPU\n",
                             round + 1, row.name.c_str(), row.secs, row.server_cpu);
                runs[i][r] = row;
            }
        }
        return runs;
    };
    auto median_of = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto median_row = [&](const std::vector<Row>& runs) {
        std::vector<Row> sorted = runs;
        std::sort(sorted.begin(), sorted.end(),
                  [](const Row& x, const Row& y) { return x.secs < y.secs; });
        Row m = sorted[sorted.size() / 2];
        for (const Row& r : runs) m.ok = m.ok && r.ok;
        return m;
    };
    // How many times faster `a` was than `b`: b's time over a's, per round.
    auto ratio = [&](const Runs& runs, std::size_t a, std::size_t b) {
        std::vector<double> per_round;
        for (int round = 0; round < rounds; ++round)
            per_round.push_back(runs[b][static_cast<std::size_t>(round)].secs /
                                runs[a][static_cast<std::size_t>(round)].secs);
        return median_of(per_round);
    };

    if (whole) {
        // The hub beside the server, on the server's half of the CPUs.
        if (cpus.split) ::sched_setaffinity(0, sizeof cpus.server, &cpus.server);
        int out = -1;
        const pid_t hub =
            spawn({"node", std::string(SABROOK_SOURCE_DIR) + "/bench/stand_in_hub.mjs", kToken,
                   hub_file.string()},
                  &out);
        const std::string hub_port = hub > 0 ? read_line(out) : "";
        if (out >= 0) ::close(out);
        if (cpus.split) ::sched_setaffinity(0, sizeof cpus.clients, &cpus.clients);
        if (hub_port.empty()) {
            std::fprintf(stderr, "the stand-in hub did not start\n");
            return 1;
        }
        // Outside a namespace of its own the port may be another program's,
        // whose uploads this run would then time.
        if (bridge_call(*http::Client::create().value(), "GET", "/v1/status").status != 0) {
            std::fprintf(stderr,
                         "127.0.0.1:47630 is taken: stop what listens there, or run as "
                         "root for a network namespace of the benchmark's own\n");
            return 1;
        }
        // The program, all its threads and its web engine's processes share
        // the clients' half of the CPUs.
        auto program = std::make_unique<Program>(disk / "program", "http://127.0.0.1:" + hub_port);
        auto bridge_client = *http::Client::create();
        if (!program->ready(*bridge_client)) {
            std::fprintf(stderr, "the program did not come up:\n%s",
                         program->stderr_text().c_str());
            return 1;
        }
        auto through = [&](const std::string& name) {
            return send_through(*program, *bridge_client, name, warm_file, store, size);
        };
        // Its first upload pays for what a program does once (the page
        // cache, the first connection): untimed.
        (void)through("program warm-up");
        std::printf("the program: %s, pid %d, its web engine beside it\n",
                    fs::canonical("/proc/" + std::to_string(program->pid()) + "/exe").c_str(),
                    static_cast<int>(program->pid()));

        const Runs runs = rotate({
                                     [&] { return through("ours, the whole program"); },
                                     [&] { return tusjs("tus-js-client", warm_file); },
                                     [&] { return minimal("minimal chunked client", warm_file); },
                                     [&] { return ours("ours, the worker alone", warm_file, 0); },
                                 },
                                 false, true);
        const Runs one = rotate(
            {[&] { return curl_single("curl, one PATCH of the file", warm_file); }}, false, true);
        const std::string err = program->stderr_text();
        program.reset();
        ::kill(hub, SIGTERM);
        ::waitpid(hub, nullptr, 0);
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);

        std::printf("\n%-6s %10s %14s %16s %14s %14s\n", "round", "ours", "tus-js-client",
                    "minimal chunked", "one curl PATCH", "worker alone");
        for (int round = 0; round < rounds; ++round) {
            const auto r = static_cast<std::size_t>(round);
            std::printf("%-6d %8.2f s %12.2f s %14.2f s %12.2f s %12.2f s\n", round + 1,
                        runs[0][r].secs, runs[1][r].secs, runs[2][r].secs, one[0][r].secs,
                        runs[3][r].secs);
        }
        std::printf("\nthe server's event loop: CPU seconds it spent on each of those uploads\n");
        std::vector<double> loop_cpu;
        for (int round = 0; round < rounds; ++round) {
            const auto r = static_cast<std::size_t>(round);
            std::printf("%-6d %8.2f s %12.2f s %14.2f s %12.2f s %12.2f s\n", round + 1,
                        runs[0][r].server_cpu, runs[1][r].server_cpu, runs[2][r].server_cpu,
                        one[0][r].server_cpu, runs[3][r].server_cpu);
            for (const auto* client : {&runs[0], &runs[2], &runs[3]})
                loop_cpu.push_back((*client)[r].server_cpu);
        }
        const double mb = static_cast<double>(size) / 1e6;
        const double gib = static_cast<double>(size) / kGiB;
        std::printf("\nmedian of %d runs each\n%-32s %9s %8s %12s\n", rounds, "client", "MB/s", "s",
                    "CPU s/GiB");
        bool ok = true;
        for (const auto* client : {&runs[0], &runs[1], &runs[2], &one[0], &runs[3]}) {
            const Row m = median_row(*client);
            ok = ok && m.ok;
            std::printf("%-32s %9.1f %8.2f %12.2f%s\n", m.name.c_str(), mb / m.secs, m.secs,
                        m.cpu / gib, m.ok ? "" : "  (FAILED)");
        }
        std::vector<double> ours_secs;
        for (const Row& row : runs[0]) ours_secs.push_back(row.secs);
        const double ours_median = median_of(ours_secs);
        const double slowest = *std::max_element(ours_secs.begin(), ours_secs.end());
        std::printf("\nratios of speed, median of the %d rounds' ratios\n", rounds);
        std::printf("ours / tus-js-client:            %.2f  (goal >= 1.05)\n", ratio(runs, 0, 1));
        std::printf("ours / minimal chunked client:   %.2f  (goal >= 0.95)\n", ratio(runs, 0, 2));
        std::printf("ours / one curl PATCH:           %.2f  (medians)\n",
                    median_row(one[0]).secs / ours_median);
        std::printf("ours / the worker alone:         %.2f\n", ratio(runs, 0, 3));
        std::printf("ours, slowest round / median:    %.2f  (goal <= 1.25)\n",
                    slowest / ours_median);
        // The server does the same work for every chunked upload of these
        // bytes, so its loop's CPU time tells how fast the machine ran that
        // round; a round's time per CPU second of the loop leaves the
        // machine's speed out and keeps what the client did.
        std::vector<double> per_loop_second;
        for (const Row& row : runs[0])
            if (row.server_cpu > 0) per_loop_second.push_back(row.secs / row.server_cpu);
        if (!per_loop_second.empty())
            std::printf("  the same, per CPU second of the server's loop: %.2f\n",
                        *std::max_element(per_loop_second.begin(), per_loop_second.end()) /
                            median_of(per_loop_second));
        if (!loop_cpu.empty())
            std::printf(
                "the server's loop, most / least CPU time for the same chunked upload: %.2f "
                "(the server's and the machine's own unsteadiness)\n",
                *std::max_element(loop_cpu.begin(), loop_cpu.end()) /
                    *std::min_element(loop_cpu.begin(), loop_cpu.end()));
        if (!err.empty()) std::printf("\nthe program said:\n%s", err.c_str());
        fs::remove_all(fast);
        fs::remove_all(disk);
        return ok ? 0 : 1;
    }

    const Runs warm =
        rotate({
                   [&] { return ours("ours, empty queue", warm_file, 0); },
                   [&] { return ours("ours, 10,000 records in queue", warm_file, 10000); },
                   [&] { return tusjs("tus-js-client", warm_file); },
                   [&] { return minimal("minimal chunked client", warm_file); },
               },
               false);
    const Runs cold =
        rotate({
                   [&] { return ours("ours, empty queue (cold)", cold_file, 0); },
                   [&] { return tusjs("tus-js-client (cold)", cold_file); },
                   [&] { return minimal("minimal chunked client (cold)", cold_file); },
               },
               true);
    const Runs single =
        rotate({[&] { return curl_single("curl, one PATCH of the file", warm_file); }}, false);
    const Runs single_cold =
        rotate({[&] { return curl_single("curl, one PATCH (cold)", cold_file); }}, true);

    const double mb = static_cast<double>(size) / 1e6;
    const double gib = static_cast<double>(size) / kGiB;
    std::printf("\nmedian of %d runs each\n%-32s %9s %8s %12s %10s\n", rounds, "client", "MB/s",
                "s", "CPU s/GiB", "peak RSS");
    auto show = [&](const Runs& runs) {
        for (const auto& client : runs) {
            const Row r = median_row(client);
            std::printf("%-32s %9.1f %8.2f %12.2f %7.1f MiB%s\n", r.name.c_str(), mb / r.secs,
                        r.secs, r.cpu / gib, r.peak_kib / 1024.0, r.ok ? "" : "  (FAILED)");
        }
    };
    show(warm);
    show(single);
    std::printf("\n");
    show(cold);
    show(single_cold);
    // The single PATCH ran apart: its ratio is one of medians.
    auto to_single = [&](const Runs& runs, const Runs& one) {
        return median_row(one[0]).secs / median_row(runs[0]).secs;
    };
    std::printf("\nratios of speed, median of the %d rounds' ratios\n", rounds);
    std::printf("ours / tus-js-client:            %.2f warm, %.2f cold  (goal >= 1.05)\n",
                ratio(warm, 0, 2), ratio(cold, 0, 1));
    std::printf("ours / minimal chunked client:   %.2f warm, %.2f cold  (goal >= 0.95)\n",
                ratio(warm, 0, 3), ratio(cold, 0, 2));
    std::printf("ours / one curl PATCH:           %.2f warm, %.2f cold  (medians)\n",
                to_single(warm, single), to_single(cold, single_cold));
    std::printf("10,000 records / empty queue:    %.2f of the speed  (goal >= 0.90)\n",
                ratio(warm, 1, 0));
    const long peak_empty = median_row(warm[0]).peak_kib;
    const long peak_full = median_row(warm[1]).peak_kib;
    std::printf(
        "ours, added peak memory:         %.1f MiB empty queue, %.1f MiB with 10,000 "
        "records  (goal <= 16 MiB)\n",
        (peak_empty - idle_empty) / 1024.0, (peak_full - idle_full) / 1024.0);

    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);

    // Queue saves: the whole file is rewritten on every save.
    for (std::size_t n : {std::size_t(10), std::size_t(1000), std::size_t(10000)}) {
        auto q = queue_of(n);
        const fs::path target = disk / ("uploads-" + std::to_string(n) + ".json");
        std::vector<double> times;
        for (int i = 0; i < 15; ++i) {
            auto s0 = Clock::now();
            auto r = q.save(target);
            times.push_back(seconds_since(s0) * 1000.0);
            if (!r) {
                std::fprintf(stderr, "save failed: %s\n", r.error().c_str());
                return 1;
            }
        }
        std::sort(times.begin(), times.end());
        std::printf("queue save, %5zu records:        %8.2f ms (median of 15; file %.1f KiB)\n", n,
                    times[times.size() / 2], fs::file_size(target) / 1024.0);
    }
    fs::remove_all(fast);
    fs::remove_all(disk);
    return 0;
}
