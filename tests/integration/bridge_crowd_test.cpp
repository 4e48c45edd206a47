// The bridge under a seeded mixed crowd of local peers (slow readers, readers
// that stop, churners at the bound, half headers, bodies in pieces,
// pipeliners, long polls, floods) while its upload queue changes and the hub
// answers slowly: its descriptors, threads and memory stay within their
// bounds, and give back what the crowd took once it has left, while an
// honest panel beside the crowd is served or told busy, whole, every time.
//
// The seed is printed with every failure; SABROOK_CROWD_SEED=N replays a
// run, SABROOK_CROWD_SECONDS=N runs the crowd longer (30 s here; the
// benchmark's crowd mode runs it for minutes).
#include "support/bridge_crowd.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "bridge_admission.h"
#include "bridge_http.h"
#include "support/paths.h"
#include "support/tus_server.h"

using namespace std::chrono_literals;
namespace crowd = testsupport::crowd;

namespace {

std::uint32_t seed_of_run() {
    if (const char* s = std::getenv("SABROOK_CROWD_SEED")) return std::uint32_t(std::stoul(s));
    return std::random_device{}();
}

std::chrono::seconds length_of_run() {
    if (const char* s = std::getenv("SABROOK_CROWD_SECONDS"))
        return std::chrono::seconds(std::stoi(s));
    return 30s;
}

}  // namespace

TEST(BridgeCrowd, BoundsHoldAndThePanelIsAnsweredWholeBesideAMixedCrowd) {
    crowd::Plan plan;
    plan.seed = seed_of_run();
    const auto length = length_of_run();
    SCOPED_TRACE("SABROOK_CROWD_SEED=" + std::to_string(plan.seed));
    std::printf("crowd seed %u, %lld s (SABROOK_CROWD_SEED replays it)\n", plan.seed,
                static_cast<long long>(length.count()));
    // The crowd holds hundreds of connections of its own.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    testsupport::TempDir dir;
    crowd::Program program(plan, dir.path());
    const std::size_t bound = program.bound();

    // Before: signed in, the status and the uploads going.
    program.change_queue(true);
    ASSERT_TRUE(testsupport::eventually(
        [&] { return crowd::ask_status(program.port(), plan).outcome == crowd::Outcome::Served; },
        60s));
    program.change_queue(false);
    std::this_thread::sleep_for(1s);
    const auto before = program.footprint();
    std::printf("before: %s\n", crowd::describe(before).c_str());

    crowd::Footprint peak;
    {
        program.change_queue(true);
        crowd::Sampler sampler(program);
        crowd::Crowd peers(plan, program, dir.path());
        std::this_thread::sleep_for(length);
        peers.stop();
        program.change_queue(false);
        peak = sampler.peak();

        const auto& counts = peers.counts();
        std::printf("crowd: %ld connections, %ld replies (%ld busy), %ld cut\n",
                    counts.opened.load(), counts.replies.load(), counts.told_busy.load(),
                    counts.cut.load());
        for (const char* what : {"status", "send-version", "plugins"})
            std::printf("panel %s: %s\n", what, peers.panel().summary(what).c_str());
        std::printf("peak: %s (bound %zu)\n", crowd::describe(peak).c_str(), bound);

        // Every panel request was answered whole: served, or told busy
        // before its connection closed; never cut, reset or left waiting.
        // A status says signed in once the hub has answered (signed out only
        // when answered at once, the panels' share full).
        std::size_t asked = 0;
        for (const auto& call : peers.panel().calls()) {
            ++asked;
            EXPECT_NE(call.outcome, crowd::Outcome::Failed)
                << call.what << " at " << call.at << " s after " << call.took.count()
                << " ms: " << call.detail;
            // Told busy at once, its place taken at the bound or its share
            // full, as any request may be; but once its route has run, a
            // status is answered.
            if (call.what == "status" && call.outcome == crowd::Outcome::Busy) {
                EXPECT_LT(call.took, plan.me_delay / 2)
                    << "status told busy at " << call.at << " s after " << call.took.count()
                    << " ms";
            }
        }
        EXPECT_GE(asked, std::size_t(length / plan.panel_every / 4));
    }

    // The bounds held all along: the bridge's sockets of connections
    // against its bound and the margin for those leaving (told busy as a
    // newcomer takes their place); every descriptor against those and what
    // the routes' hub clients may add; threads against the workers; memory
    // against the rooms.
    const auto shares = bridge::admission::work_shares(bridge::Options{}.max_hub_work,
                                                       bridge::Options{}.max_workers, bound);
    const std::size_t route_threads = shares.hub_threads + shares.poll_threads;
    // The margin for those leaving: a quarter of the bound, at least 4.
    const std::size_t sockets = bound + std::max<std::size_t>(bound / 4, 4);
    EXPECT_LE(peak.connections, sockets);
    // Each route thread's hub client: its connection and its wake-up pair.
    EXPECT_LE(peak.descriptors, before.descriptors + sockets + 3 * route_threads + 8);
    EXPECT_LE(peak.threads, before.threads + route_threads + 8);
    const std::size_t rooms_kib =
        (plan.reply_budget + plan.body_budget) / 1024 + bound * 160 + route_threads * 256;
    EXPECT_LE(peak.peak_rss_kib, before.rss_kib + rooms_kib + 24 * 1024);

    // Once the crowd has left, the bridge gives back what it took: its
    // threads and descriptors as before (idle route threads end after 30 s),
    // its memory within 16 MiB.
    crowd::Footprint after;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            after = program.footprint();
            return after.connections == 0 && after.threads <= before.threads + 2 &&
                   after.descriptors <= before.descriptors + 2 &&
                   after.rss_kib <= before.rss_kib + 16 * 1024;
        },
        60s))
        << "before: " << crowd::describe(before) << "; after: " << crowd::describe(after);
    std::printf("after: %s\n", crowd::describe(after).c_str());
}
