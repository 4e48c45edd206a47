#include "gui/shell.h"

#include <pthread.h>

#include <QApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "embedded.h"
#include "gui/keyring_store.h"
#include "gui/system_idle.h"

namespace app {

namespace {

std::shared_ptr<AppState> g_state;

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
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        return 101;
    }
    pthread_join(thread, nullptr);
    if (!ok) {
        std::fprintf(stderr, "building the generated application context failed\n");
        return 101;
    }
    return 0;
}

}  // namespace

std::shared_ptr<AppState> state() {
    return g_state;
}

int run(int argc, char** argv) {
    // Writes to a peer that went away must fail as errors, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // With no display the program runs headless: it still serves the bridge
    // and uploads.
    if (!std::getenv("QT_QPA_PLATFORM")) {
        const char* x = std::getenv("DISPLAY");
        const char* w = std::getenv("WAYLAND_DISPLAY");
        if ((!x || !*x) && (!w || !*w)) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    auto dirs = resolve_dirs();
    if (!dirs) {
        std::fprintf(stderr, "error while running Sabrook: set-up failed: %s\n",
                     dirs.error().c_str());
        return 101;
    }
    // A relaunch after an update may find the old program still ending.
    auto lock = InstanceLock::acquire(dirs->data / kLockFile, kLockWait);
    if (!lock) {
        std::fprintf(stderr, "error while running Sabrook: set-up failed: %s\n",
                     lock.error().c_str());
        return 101;
    }
    if (!*lock) {
        std::fprintf(stderr, "Sabrook is already running\n");
        return 0;
    }

    if (int code = run_context_thread()) return code;

    QApplication qapp(argc, argv);
    QApplication::setApplicationName("Sabrook");
    // Closing the last window leaves the program in the menu bar.
    QApplication::setQuitOnLastWindowClosed(false);

    Platform platform;
    platform.dirs = *dirs;
    platform.token_store = std::make_shared<settings::KeyringStore>();
    platform.idle = std::make_shared<gui::SystemIdle>();

    // Set-up runs once, when the event loop is ready.
    QTimer::singleShot(0, &qapp, [&platform] {
        auto st = setup(platform);
        if (!st) {
            std::fprintf(stderr, "error while running Sabrook: set-up failed: %s\n",
                         st.error().c_str());
            QCoreApplication::exit(101);
            return;
        }
        g_state = *st;
    });
    return QApplication::exec();
}

}  // namespace app
