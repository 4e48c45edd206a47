// A seeded mixed crowd of local peers against the real bridge, and an honest
// panel beside it, shared by the crowd test and the bridge benchmark.
//
// The bridge runs as the program runs it, in a child process of its own so
// that its descriptors, threads and memory can be counted apart from the
// crowd's: the real listener and routes, signed in to a stand-in hub that
// answers slowly (its /me included) and holds long polls, over an upload
// worker that sends files to a real tus server while the queue grows. The
// crowd: slow steady readers, readers that stop, churners at the bound on
// connections, half headers, bodies in pieces, pipeliners, long polls and
// floods of ordinary requests. The panel asks its status, sends a version
// whose body comes in pieces and reads the plugin list, each on a connection
// of its own, and keeps how every reply came.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport::crowd {

using namespace std::chrono_literals;

// How the bridge is set up and how large the crowd is.
struct Plan {
    std::uint32_t seed = 1;
    // The bridge: its bound on connections is a quarter of this (as the
    // program derives it), its rooms and times small so that a crowd of a
    // few hundred peers reaches them.
    std::size_t descriptor_limit = 192;
    std::size_t reply_budget = 4 * 1024 * 1024;
    std::size_t body_budget = 4 * 1024 * 1024;
    std::chrono::milliseconds route_timeout = 6s;
    std::chrono::milliseconds write_timeout = 10s;
    std::chrono::milliseconds header_timeout = 5s;
    std::chrono::milliseconds body_timeout = 10s;
    // Finished uploads in the queue at start (about 230 bytes of status each).
    std::size_t rows = 2000;
    // A new upload of a file this large is queued this often while the
    // crowd runs (in bursts of 2 to 6 s, with rests as long), and sent to
    // the tus server in small chunks.
    std::chrono::milliseconds enqueue_every = 500ms;
    std::uint64_t upload_bytes = 256 * 1024;
    std::uint64_t chunk_bytes = 32 * 1024;
    // The stand-in hub: how long it takes to answer /me and to create a
    // version; a long poll is held this long.
    std::chrono::milliseconds me_delay = 2s;
    std::chrono::milliseconds version_delay = 300ms;
    std::chrono::milliseconds long_poll_hold = 25s;

    // The crowd, in peers started a second or in looping peers.
    double slow_readers_per_second = 6;  // status read 4 KiB every 100 ms
    double stoppers_per_second = 1;      // status read a little, then never
    // The next three come in bursts of 2 to 6 s, with rests as long.
    double churn_per_second = 300;  // connections opened, a bound's worth kept
    double half_headers_per_second = 5;
    int piece_senders = 2;  // 96 KiB bodies trickled in 4 KiB pieces
    int pipeliners = 2;     // eight requests in one write, replies read slowly
    int long_polls = 8;     // proxied GETs with wait=25, again when answered
    int flooders = 3;       // ordinary requests, one after the other (bursts)

    // The panel: its status this often, and as often in turn a version
    // whose body comes in three pieces and the plugin list.
    std::chrono::milliseconds panel_every = 200ms;
};

// What the bridge's process holds now.
struct Footprint {
    std::size_t descriptors = 0;
    // Its sockets of connections from peers, whatever their state (the
    // listener not counted).
    std::size_t connections = 0;
    // Its connections to the stand-in hub and to the tus server, and its
    // local sockets (curl's wake-up pairs, one per hub client).
    std::size_t to_hub = 0;
    std::size_t to_tus = 0;
    std::size_t local = 0;
    std::size_t threads = 0;
    std::size_t rss_kib = 0;
    std::size_t peak_rss_kib = 0;
};

std::string describe(const Footprint& f);

// The program under the crowd: the bridge in a child process, the stand-in
// hub and the tus server in this one (or its children). Built before this
// process starts any thread: it forks first.
class Program {
  public:
    Program(const Plan& plan, const std::filesystem::path& dir);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::size_t bound() const { return plan_.descriptor_limit / 4; }
    // Starts or stops queueing new uploads.
    void change_queue(bool on);
    Footprint footprint() const;

    struct Hub;

  private:
    void end_child();

    Plan plan_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int to_child_ = -1;
    std::uint16_t port_ = 0;
    std::unique_ptr<Hub> hub_;
};

// Counts the program's footprint every `every` until destroyed, keeping the
// most of each.
class Sampler {
  public:
    explicit Sampler(const Program& program, std::chrono::milliseconds every = 100ms);
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;
    Footprint peak() const;
    std::size_t samples() const;

  private:
    mutable std::mutex m_;
    Footprint peak_;
    std::size_t samples_ = 0;
    std::jthread thread_;
};

// How one panel request came back.
enum class Outcome {
    Served,  // a whole 200 (the status: signed in)
    Local,   // a whole 200 status answered at once from what is known locally
             // (signed out): the panels' share was full
    Busy,    // the whole busy reply, and the connection closed after it (before
             // the request went, when a newcomer took its place first)
    Failed,  // anything else: cut, reset, no reply in time, another reply
};

struct PanelCall {
    std::string what;  // "status", "send-version", "plugins"
    Outcome outcome = Outcome::Failed;
    std::chrono::milliseconds took{0};
    std::string detail;  // for a failure: what came instead
    double at = 0;       // seconds since the crowd began
};

// One status request of the panel's, on a connection of its own.
PanelCall ask_status(std::uint16_t port, const Plan& plan);

// The panel's record, kept as calls end.
class PanelLog {
  public:
    void add(PanelCall call);
    std::vector<PanelCall> calls() const;
    // "N served, N busy, N failed" for one kind of call; p50/p99/max of the
    // served ones.
    std::string summary(const std::string& what) const;

  private:
    mutable std::mutex m_;
    std::vector<PanelCall> calls_;
};

// What the crowd's peers did, for the record.
struct CrowdCounts {
    std::atomic<long> opened{0};     // connections opened
    std::atomic<long> replies{0};    // whole replies read
    std::atomic<long> told_busy{0};  // of which the busy reply
    std::atomic<long> cut{0};        // replies cut short or never begun
};

// Starts the crowd and the panel against `program`; both run until stop()
// (or destruction). Every peer's choices come from the plan's seed.
class Crowd {
  public:
    Crowd(const Plan& plan, Program& program, const std::filesystem::path& dir);
    ~Crowd();
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    void stop();
    const PanelLog& panel() const { return panel_; }
    const CrowdCounts& counts() const { return counts_; }

  private:
    void spawn(std::function<void(std::uint32_t seed)> peer);
    void panel_loop(bool status);

    Plan plan_;
    std::uint16_t port_;
    std::filesystem::path file_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<bool> stop_{false};
    std::uint32_t next_seed_;
    std::vector<std::thread> threads_;
    PanelLog panel_;
    CrowdCounts counts_;
};

}  // namespace testsupport::crowd
