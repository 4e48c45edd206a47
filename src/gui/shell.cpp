#include "gui/shell.h"

#include <pthread.h>

#include <QApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/folders.h"
#include "embedded.h"
#include "gui/keyring_store.h"
#include "gui/shell_menus.h"
#include "gui/system_idle.h"
#include "gui/update_install.h"
#include "gui/windows.h"

namespace app {

namespace {

constexpr int kFatal = 101;

void line(const std::string& text) {
    std::string out = text + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

// Set once set-up has run; never destroyed.
Running* g_running = nullptr;

// What the program needs built in before anything starts: the catalogs.
void* build_context(void* ok) {
    *static_cast<bool*>(ok) = embedded::file("catalog/en.json").has_value();
    return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
// Returns 0, or the exit code after reporting the failure.
int run_context_thread() {
    constexpr std::size_t kStack = 8 * 1024 * 1024;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStack);
    bool ok = false;
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context, &ok);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        line(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
        return kFatal;
    }
    pthread_join(thread, nullptr);
    if (!ok) {
        line("building the generated application context failed");
        return kFatal;
    }
    return 0;
}

// Tasks are never joined or stopped: the process ends with them running, and
// nothing is left to write at exit.
[[noreturn]] void end(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace

std::shared_ptr<AppState> state() {
    return g_running ? g_running->state : nullptr;
}

int run(int argc, char** argv) {
    // With libcurl told not to touch signals, a write to a peer that went
    // away must fail as an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // With no display at all the program still serves the bridge and uploads.
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY") && !env_set("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    auto dirs = resolve_dirs();
    if (!dirs) {
        line("sabrook: set-up failed: " + dirs.error());
        end(kFatal);
    }
    auto lock = InstanceLock::acquire(dirs->data / kLockFile, kLockWait);
    if (!lock) {
        line("sabrook: set-up failed: " + lock.error());
        end(kFatal);
    }
    if (!*lock) {
        line("Sabrook is already running");
        end(0);
    }

    // Slot: the notification facility, the updater and the page-command
    // handler are registered here.
    if (int code = run_context_thread()) end(code);

    // Qt takes its own options out of argv; a relaunch needs them all.
    save_launch_args(argc, argv);
    QApplication qapp(argc, argv);
    // Closing the last window leaves the program running in the status bar.
    QApplication::setQuitOnLastWindowClosed(false);

    // Set-up runs once, on the main thread, when the event loop is ready.
    QTimer::singleShot(0, &qapp, [] {
        Seams seams;
        seams.tokens = std::make_shared<settings::KeyringStore>();
        seams.idle = std::make_shared<gui::SystemIdle>();
        auto running = setup(seams);
        if (!running) {
            line("sabrook: set-up failed: " + running.error());
            QCoreApplication::exit(kFatal);
            return;
        }
        // Kept for the life of the process: released, never destroyed.
        g_running = running->release();

        // 13-15. The application menu, the status-bar item, their handlers,
        // the status-bar loop and the plugin loop.
        start_menus_and_loops(*g_running);
        // Then the update loop: a first check at once, then every four hours.
        g_running->tasks.push_back(start_update_loop(g_running->state));

        // 16. The hub window (or the settings window when the hub cannot be
        // used).
        spawn_open_main();
    });

    // Slot: the reopen event (a click on the dock icon) opens the hub window.
    end(QApplication::exec());
}

}  // namespace app
