#include "gui/update_install.h"

#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/folders.h"
#include "app/update_loop.h"
#include "config.h"
#include "diag.h"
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

std::string running_version() {
#ifdef SABROOK_UPDATE_TEST_OVERRIDES
    // Only in the program the tests build for the whole update road: a copy
    // that plays a release says its version in a file in its own folder.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (std::ifstream in(exe.parent_path().parent_path() / "share/sabrook/test-version"); in) {
        std::string v;
        if (std::getline(in, v) && !v.empty()) return v;
    }
#endif
    return std::string(config::kVersion);
}

update::Config update_config() {
    update::Config c;
    c.feed_url = std::string(config::kUpdateFeedUrl);
    c.public_key = std::string(config::kUpdatePublicKey);
    c.current_version = running_version();
    if (!config::kUpdateExtraCa.empty()) c.extra_ca = std::string(config::kUpdateExtraCa);
    if (auto dirs = resolve_dirs()) c.data = dirs->data;
#ifdef SABROOK_UPDATE_TEST_OVERRIDES
    // Only in the program the tests build for the whole update road: the
    // feed, key and CA of the test that runs it. The product reads none.
    if (const char* v = std::getenv("SABROOK_TEST_UPDATE_FEED")) c.feed_url = v;
    if (const char* v = std::getenv("SABROOK_TEST_UPDATE_KEY")) c.public_key = v;
    if (const char* v = std::getenv("SABROOK_TEST_UPDATE_CA")) c.extra_ca = std::string(v);
#endif
    return c;
}

namespace {

std::filesystem::path running_exe() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::filesystem::path data_dir() {
    auto dirs = resolve_dirs();
    return dirs ? dirs->data : std::filesystem::path();
}

// How long a new copy has to confirm that it runs.
std::chrono::milliseconds start_wait() {
#ifdef SABROOK_UPDATE_TEST_OVERRIDES
    // Tests shorten it where the new copy never confirms.
    if (const char* ms = std::getenv("SABROOK_UPDATE_START_WAIT_MS"))
        if (long v = std::strtol(ms, nullptr, 10); v > 0) return std::chrono::milliseconds(v);
#endif
    return std::chrono::seconds(30);
}

}  // namespace

void step_aside_for_update(const Dirs& dirs, int argc, char** argv) {
    auto plan = step_aside_for_update(
        dirs.data, dirs.data / kLockFile, running_exe(), update_config().current_version,
        std::vector<std::string>(argv, argv + argc), start_wait(), long(::getppid()));
    if (!plan) {
#ifdef SABROOK_UPDATE_TEST_OVERRIDES
        // Only the tests' program: a copy that plays a release which hangs
        // after its start check, before its set-up.
        std::error_code ec;
        if (std::filesystem::exists(
                running_exe().parent_path().parent_path() / "share/sabrook/test-hang", ec))
            for (;;) ::pause();
#endif
        return;
    }
    const auto program = (plan->previous / ::update::kRelaunch).string();
    auto args = ::update::relaunch_args(*plan);
    std::vector<char*> av;
    av.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    diag::line("sabrook: the update to " + plan->version +
               " is not settled yet; this start waits for it and then goes on");
    std::fflush(stdout);
    // Every descriptor of ours is close-on-exec: the one-instance lock, if
    // this start held it, is let go.
    ::execv(program.c_str(), av.data());
    diag::line("sabrook: cannot wait for the update: " + std::string(std::strerror(errno)));
}

bool install_running_here() {
    return install_running(running_exe());
}

void confirm_start_of_update() {
    confirm_update(data_dir(), running_exe(), update_config().current_version, long(::getpid()));
}

std::jthread start_update_loop(std::shared_ptr<AppState> state) {
    return std::jthread([state, exe = running_exe(), data = data_dir()](std::stop_token stop) {
        run_updates(exe, data, state->staged_update, update_config(), notify_user, stop);
    });
}

void restart_to_update() {
    auto st = state();
    if (!st) return;
    InstallContext ctx;
    ctx.exe = running_exe();
    ctx.args = launch_args();
    ctx.data = data_dir();
    ctx.lock = ctx.data / kLockFile;
    ctx.start_wait = start_wait();
    if (install_staged(st->staged_update, update_config(), ctx, notify_user))
        QCoreApplication::exit(0);
}

}  // namespace app
