#include "app/app.h"

#include <cstdio>
#include <thread>

#include "bridge.h"
#include "plugins/plugins.h"
#include "runner.h"
#include "uploads.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// Used when the platform can tell no idle time: presence then sends nothing.
class UnknownIdle : public presence::IdleSource {
  public:
    std::optional<std::chrono::nanoseconds> idle() override { return std::nullopt; }
};

}  // namespace

Result<std::shared_ptr<AppState>> setup(const Platform& platform) {
    // 1. The per-user folders, resolved by the caller.
    const fs::path& config = platform.dirs.config;
    const fs::path& data = platform.dirs.data;

    // 2. Settings and the device token, read once.
    auto creds = settings::AppCreds::load(config / "settings.json", platform.token_store);

    // 3. The one shared HTTP client.
    auto made = http::Client::create(http::Options{});
    if (!made) return fail("cannot build the HTTP client: " + made.error());
    http::ClientPtr client = *made;

    // 4. The hub client.
    hub::Hub hub(client, creds);

    // 5. The upload queue; uploads cut off by the last exit are queued again
    // (in memory: the file follows with the next save).
    auto queue_path = data / "uploads.json";
    uploads::Queue queue;
    if (auto loaded = uploads::Queue::load(queue_path); !loaded) {
        std::fprintf(stderr, "upload queue unreadable: %s\n", loaded.error().c_str());
    } else {
        queue = std::move(*loaded);
        for (auto& u : queue.uploads) (void)u.apply(uploads::Event::interrupted());
    }

    // 6. The upload worker.
    tus::Tuning tuning;
    tuning.retry_base = std::chrono::seconds(1);
    tuning.chunk_size = 8 * 1024 * 1024;
    tuning.max_attempts = 5;
    auto worker =
        std::make_shared<runner::Runner>(queue_path, tuning, creds, client, std::move(queue));

    // 7. The plugin manager.
    auto home = home_dir();
    if (!home) return fail("the home folder is unknown");
    auto plugin_manager = plugins::Plugins::load(data / "plugins.json", platform.applications,
                                                 *home, data / "plugin-downloads");

    // 8. The relay controller, which starts its supervisor at once.
    home = home_dir();
    if (!home) return fail("the home folder is unknown");
    auto ctl = relay::ctl::Ctl::start(hub, creds->relay(), *home, data);

    // 9. The application state.
    std::shared_ptr<AppState> state(
        new AppState{creds, hub, worker, client, {}, {}, std::move(ctl), plugin_manager, {}, {}});

    // 10 to 12. The long-lived tasks; none is ever joined or stopped.
    std::thread([worker] { worker->run(std::stop_token{}); }).detach();
    std::shared_ptr<presence::IdleSource> idle = platform.idle;
    if (!idle) idle = std::make_shared<UnknownIdle>();
    std::thread([hub, idle] {
        presence::run(hub, std::chrono::seconds(5), idle, std::stop_token{});
    }).detach();
    std::thread([bs = bridge::BridgeState{hub, worker, plugin_manager},
                 port = platform.bridge_port] {
        bridge::serve(bs, port);
    }).detach();
    return state;
}

}  // namespace app
