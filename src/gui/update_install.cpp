#include "gui/update_install.h"

#include <QCoreApplication>
#include <filesystem>
#include <string>
#include <vector>

#include "app/update_loop.h"
#include "config.h"
#include "gui/notify.h"
#include "gui/shell.h"

namespace app {

namespace {

// The arguments as the program was started, saved before QApplication runs.
std::vector<std::string>& launch_args() {
    static std::vector<std::string> args;
    return args;
}

void notify_user(std::string body) {
    notify(std::move(body));
}

}  // namespace

void save_launch_args(int argc, char** argv) {
    auto& args = launch_args();
    args.assign(argv, argv + argc);
}

update::Config update_config() {
    update::Config c;
    c.feed_url = std::string(config::kUpdateFeedUrl);
    c.public_key = std::string(config::kUpdatePublicKey);
    c.current_version = std::string(config::kVersion);
    if (!config::kUpdateExtraCa.empty()) c.extra_ca = std::string(config::kUpdateExtraCa);
    return c;
}

std::jthread start_update_loop(std::shared_ptr<AppState> state) {
    return std::jthread([state](std::stop_token stop) {
        update_loop(state->staged_update, update_config(), notify_user, stop);
    });
}

void restart_to_update() {
    auto st = state();
    if (!st) return;
    InstallContext ctx;
    std::error_code ec;
    ctx.exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    ctx.args = launch_args();
    if (install_staged(st->staged_update, update_config(), ctx, notify_user))
        QCoreApplication::exit(0);
}

}  // namespace app
