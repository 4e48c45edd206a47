// Upload throughput and memory against the local tus server (node, the same
// server the tests use), and the cost of one queue save.
//
//   build/bench/uploads_bench [SIZE_MIB [FOLDER]]   (1024; /dev/shm or /tmp)
//
// Sends one file three ways: our uploader (8 MiB chunks, in a child process
// so its peak RSS can be read), one `curl -X PATCH` of the whole file
// (streamed with --upload-file: curl 7.88 refuses to hold 1 GiB for
// --data-binary @file), a loop of 8 MiB curl PATCHes (one curl each), and
// the same PATCHes from one curl over one connection; then times queue saves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "http.h"
#include "tus.h"
#include "uploads.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kToken = "bench-token";

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

pid_t spawn(const std::vector<std::string>& argv, int* out_fd) {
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
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (out_fd) {
        ::close(fds[1]);
        *out_fd = fds[0];
    }
    return rc == 0 ? pid : -1;
}

// Runs a command to its end; its exit status and peak RSS in KiB.
std::pair<int, long> run(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv, nullptr);
    if (pid < 0) return {-1, 0};
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ru.ru_maxrss};
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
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
    std::fclose(f);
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

// Child modes: "--ours CREATION FILE" uploads with our client and prints the
// seconds and the address; "--idle CREATION" does everything but the upload.
int child(int argc, char** argv) {
    auto client = http::Client::create();
    if (!client) return 1;
    const std::string mode = argv[1];
    if (mode == "--idle") {
        auto r = tus::head(**client, std::string(argv[2]) + "/none", kToken);
        return r ? 0 : 1;
    }
    if (mode != "--ours" || argc < 4) return 2;
    tus::Job job{argv[2], "bench", argv[3], std::nullopt, std::nullopt};
    std::string address;
    auto t0 = Clock::now();
    auto r = tus::upload(**client, tus::Tuning{}, kToken, job, [&](const tus::Update& u) {
        if (u.kind == tus::Update::Kind::Location) address = u.location;
    });
    double secs = seconds_since(t0);
    if (!r) {
        std::fprintf(stderr, "upload failed: %s\n", r.error().text().c_str());
        return 1;
    }
    std::printf("%.6f %s\n", secs, address.c_str());
    return 0;
}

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

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] == '-') return child(argc, argv);
    const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * kMiB;
    const std::string self = fs::canonical("/proc/self/exe").string();

    // The file and the server's store live in memory by default, so that the
    // disk's write-back does not drown the difference between the clients.
    std::string base = argc > 2 ? argv[2] : fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/uploads_bench.XXXXXX";
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl.c_str();
    const fs::path store = dir / "store";
    const fs::path file = dir / "file.bin";
    fs::create_directories(store);

    int out = -1;
    pid_t server = spawn({"node", std::string(SABROOK_SOURCE_DIR) + "/tests/support/tus_server.mjs",
                          "--dir", store.string(), "--token", kToken},
                         &out);
    const std::string port = read_line(out);
    if (server < 0 || port.empty()) {
        std::fprintf(stderr, "the tus server did not start (run scripts/deps first)\n");
        return 1;
    }
    const std::string creation = "http://127.0.0.1:" + port + "/files";
    auto client = *http::Client::create();

    std::printf("file: %llu MiB in %s, local tus server (@tus/server + file store) on port %s\n",
                static_cast<unsigned long long>(size / kMiB), base.c_str(), port.c_str());
    make_file(file, size);
    const double mib = static_cast<double>(size) / kMiB;

    // Ours, in a child process for its peak RSS.
    auto [idle_status, idle_rss] = run({self, "--idle", creation});
    int pipe_fd = -1;
    pid_t ours = spawn({self, "--ours", creation, file.string()}, &pipe_fd);
    const std::string line = read_line(pipe_fd);
    ::close(pipe_fd);
    int status = 0;
    rusage ru{};
    ::wait4(ours, &status, 0, &ru);
    if (idle_status != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || line.empty()) {
        std::fprintf(stderr, "our upload failed\n");
        return 1;
    }
    const double ours_s = std::stod(line.substr(0, line.find(' ')));
    const std::string ours_url = line.substr(line.find(' ') + 1);
    const bool ours_ok = stored_size(store, ours_url) == size;
    forget(store, ours_url);

    // One curl PATCH of the whole file.
    const std::string single_url = create(*client, creation, size);
    auto t0 = Clock::now();
    auto [curl_status, curl_rss] =
        run({"curl", "-sS", "-o", "/dev/null", "-X", "PATCH", "-H",
             "Authorization: Bearer " + kToken, "-H", "Tus-Resumable: 1.0.0", "-H",
             "Upload-Offset: 0", "-H", "Content-Type: application/offset+octet-stream", "-H",
             "Expect:", "--upload-file", file.string(), single_url});
    const double single_s = seconds_since(t0);
    const bool single_ok = curl_status == 0 && stored_size(store, single_url) == size;
    forget(store, single_url);

    // A loop of 8 MiB curl PATCHes (one process and connection each).
    const std::string loop_url = create(*client, creation, size);
    t0 = Clock::now();
    bool loop_ok = true;
    for (std::uint64_t off = 0; off < size && loop_ok; off += 8 * kMiB) {
        const std::string cmd =
            "dd if='" + file.string() + "' bs=8M skip=" + std::to_string(off / (8 * kMiB)) +
            " count=1 status=none | curl -sS -o /dev/null -X PATCH -H "
            "'Authorization: Bearer " +
            kToken + "' -H 'Tus-Resumable: 1.0.0' -H 'Upload-Offset: " + std::to_string(off) +
            "' -H 'Content-Type: application/offset+octet-stream' -H 'Expect:' "
            "--data-binary @- '" +
            loop_url + "'";
        loop_ok = run({"sh", "-c", cmd}).first == 0;
    }
    const double loop_s = seconds_since(t0);
    loop_ok = loop_ok && stored_size(store, loop_url) == size;
    forget(store, loop_url);

    // The same 8 MiB PATCHes from one curl process over one kept-alive
    // connection: the chunked protocol's own cost with this server.
    const fs::path chunks = dir / "chunks";
    fs::create_directories(chunks);
    std::string config;
    const std::string kept_url = create(*client, creation, size);
    {
        std::vector<char> buf;
        for (std::uint64_t off = 0; off < size; off += 8 * kMiB) {
            const auto len = std::min<std::uint64_t>(8 * kMiB, size - off);
            if (!tus::read_chunk(file, off, len, buf)) return 1;
            const fs::path part = chunks / std::to_string(off);
            std::FILE* f = std::fopen(part.c_str(), "wb");
            std::fwrite(buf.data(), 1, len, f);
            std::fclose(f);
            if (off > 0) config += "next\n";
            config +=
                "silent\nshow-error\noutput = \"/dev/null\"\nrequest = \"PATCH\"\n"
                "header = \"Authorization: Bearer " +
                kToken +
                "\"\n"
                "header = \"Tus-Resumable: 1.0.0\"\n"
                "header = \"Upload-Offset: " +
                std::to_string(off) +
                "\"\n"
                "header = \"Content-Type: application/offset+octet-stream\"\n"
                "header = \"Expect:\"\n"
                "data-binary = \"@" +
                part.string() +
                "\"\n"
                "url = \"" +
                kept_url + "\"\n";
        }
        std::FILE* f = std::fopen((dir / "curl.cfg").c_str(), "wb");
        std::fwrite(config.data(), 1, config.size(), f);
        std::fclose(f);
    }
    t0 = Clock::now();
    bool kept_ok = run({"curl", "-K", (dir / "curl.cfg").string()}).first == 0;
    const double kept_s = seconds_since(t0);
    kept_ok = kept_ok && stored_size(store, kept_url) == size;
    forget(store, kept_url);
    fs::remove_all(chunks);

    std::printf("ours (8 MiB chunks):           %8.1f MiB/s  %6.2f s%s\n", mib / ours_s, ours_s,
                ours_ok ? "" : "  (INCOMPLETE)");
    std::printf("curl, one PATCH of the file:   %8.1f MiB/s  %6.2f s%s\n", mib / single_s, single_s,
                single_ok ? "" : "  (FAILED)");
    std::printf("curl, loop of 8 MiB PATCHes:   %8.1f MiB/s  %6.2f s%s\n", mib / loop_s, loop_s,
                loop_ok ? "" : "  (FAILED)");
    std::printf("curl, 8 MiB PATCHes, 1 conn:   %8.1f MiB/s  %6.2f s%s\n", mib / kept_s, kept_s,
                kept_ok ? "" : "  (FAILED)");
    std::printf("ours / one curl PATCH:         %8.2f  (target >= 0.80)\n", single_s / ours_s);
    std::printf(
        "ours peak RSS:                 %8.1f MiB  (same process without the upload: "
        "%.1f MiB; target <= +16 MiB)\n",
        ru.ru_maxrss / 1024.0, idle_rss / 1024.0);

    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);

    // Queue saves: the whole file is rewritten on every change.
    for (std::size_t n : {std::size_t(10), std::size_t(1000), std::size_t(10000)}) {
        auto q = queue_of(n);
        const fs::path target = dir / ("uploads-" + std::to_string(n) + ".json");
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
        std::printf("queue save, %5zu records:      %8.2f ms (median of 15; file %.1f KiB)\n", n,
                    times[times.size() / 2], fs::file_size(target) / 1024.0);
    }
    fs::remove_all(dir);
    return 0;
}
