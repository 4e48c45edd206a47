#include "app/app.h"

#include <chrono>
#include <cstdio>

#include "config.h"
#include "diag.h"
#include "runtime.h"
#include "tus.h"
#include "uploads.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// Presence sends nothing while the idle time is unknown.
class UnknownIdle : public presence::IdleSource {
  public:
    std::optional<std::chrono::nanoseconds> idle() override { return std::nullopt; }
};

void line(const std::string& text) {
    diag::line(text);
}

}  // namespace

Result<std::unique_ptr<Running>> setup(const Seams& seams) {
    // 1. The per-user folders.
    auto dirs = resolve_dirs();
    if (!dirs) return fail(dirs.error());

    // 2. Settings, and the read of the device token, which nothing waits
    // for: a locked keychain may hold it until its prompt is answered. The
    // upload worker, idle while there is no token, is woken when it comes.
    struct Woken {
        std::mutex mu;
        std::weak_ptr<runner::Runner> runner;
    };
    auto woken = std::make_shared<Woken>();
    auto creds = settings::AppCreds::load(dirs->config / "settings.json", seams.tokens,
                                          [woken](const settings::StartRead& read) {
                                              if (!read.done || !read.token) return;
                                              std::lock_guard lock(woken->mu);
                                              if (auto runner = woken->runner.lock())
                                                  runner->wake();
                                          });

    // 3. The one HTTP client of the process; callers set their own timeouts.
    http::Options options;
    options.connect_timeout = 10s;
    options.user_agent = std::string(config::kUserAgent);
    auto made = http::Client::create(options);
    if (!made) return fail("cannot build the HTTP client: " + made.error());
    http::ClientPtr client = *made;

    // 4. The hub client; copies share the HTTP client and the credentials.
    hub::Hub hub(client, creds);

    // 5. The upload queue. An upload cut off by the last exit goes back to
    // the queue; the file keeps the old state until the queue's next save.
    auto queue_path = dirs->data / "uploads.json";
    uploads::Queue queue;
    std::string set_aside;
    if (auto loaded = uploads::Queue::load(queue_path, &set_aside)) {
        queue = std::move(*loaded);
        for (auto& upload : queue.uploads) (void)upload.apply(uploads::Event::interrupted());
    } else {
        line("upload queue unreadable: " + loaded.error());
    }

    // 6. The upload worker, owner of the queue from now on.
    tus::Tuning tuning;
    tuning.retry_base = 1s;
    tuning.chunk_size = 8 * 1024 * 1024;
    tuning.max_attempts = 5;
    auto runner =
        std::make_shared<runner::Runner>(queue_path, tuning, creds, client, std::move(queue));
    {
        std::lock_guard lock(woken->mu);
        woken->runner = runner;
    }
    // A file set aside is no longer where the queue is kept: the loaded
    // records are written there again at once.
    if (!set_aside.empty()) {
        line(set_aside);
        runner->file_is_behind();
    }

    // 7. The plugin manager.
    auto home = home_dir();
    if (!home) return fail("the home folder is unknown");
    auto plugins = plugins::Plugins::load(dirs->data / "plugins.json", "/Applications", *home,
                                          dirs->data / "plugin-downloads");

    // 8. The relay controller; its supervisor starts at once.
    auto relay_choice = creds->relay();
    home = home_dir();
    if (!home) return fail("the home folder is unknown");
    auto ctl = relay::ctl::Ctl::start(hub, relay_choice, *home, dirs->data);

    // 9. The shared state, before anything that looks it up can exist.
    auto running = std::make_unique<Running>();
    running->state = std::shared_ptr<AppState>(
        new AppState{creds, hub, runner, client, {}, std::move(ctl), plugins, {}});

    // 10. The upload worker task.
    running->tasks.emplace_back([runner](std::stop_token stop) {
        rt::keep_running("uploads", stop, [&](std::stop_token st) { runner->run(st); });
    });

    // 11. Presence, every 5 s.
    std::shared_ptr<presence::IdleSource> idle = seams.idle;
    if (!idle) idle = std::make_shared<UnknownIdle>();
    running->tasks.emplace_back([hub, idle](std::stop_token stop) {
        rt::keep_running("presence", stop,
                         [&](std::stop_token st) { presence::run(hub, 5s, idle, st); });
    });

    // 12. The bridge; a port that cannot be bound ends only this task.
    bridge::BridgeState bridge_state{hub, runner, plugins};
    std::uint16_t port = seams.bridge_port;
    running->tasks.emplace_back([bridge_state, port](std::stop_token stop) {
        rt::keep_running("bridge", stop,
                         [&](std::stop_token) { bridge::serve(bridge_state, port); });
    });

    // The Qt layer goes on with the menus, the status-bar item, its loops and
    // the first window.
    return running;
}

}  // namespace app
