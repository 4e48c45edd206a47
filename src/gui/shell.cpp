#include "gui/shell.h"

#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/assets.h"
#include "app/commands.h"
#include "app/folders.h"
#include "app/update_loop.h"
#include "config.h"
#include "diag.h"
#include "embedded.h"
#include "gui/app_icon.h"
#include "gui/display.h"
#include "gui/ending.h"
#include "gui/keyring_store.h"
#include "gui/qt_messages.h"
#include "gui/second_start.h"
#include "gui/settings_window.h"
#include "gui/shell_menus.h"
#include "gui/system_idle.h"
#include "gui/update_install.h"
#include "gui/windows.h"
#include "runtime.h"

namespace app {

namespace {

constexpr int kFatal = 101;
// How long a second start waits for the running copy's answer (and then, as
// long again, for the lock of a copy that is ending).
constexpr std::chrono::milliseconds kAskWait = kLockWait;
// How long a second start waits for an install of its copy to end (the
// install's start check alone may take a minute).
constexpr std::chrono::minutes kInstallWait{5};

void line(const std::string& text) {
    diag::line(text);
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

// Chromium refuses to run as root with its sandbox on, and aborts; say why
// in one line instead. scripts/run, started as root, turns the sandbox off.
int check_sandbox() {
    if (::geteuid() != 0 || env_set("QTWEBENGINE_DISABLE_SANDBOX")) return 0;
    const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (flags && std::strstr(flags, "--no-sandbox")) return 0;
    line(
        "sabrook: the web views cannot run as root with their sandbox on; "
        "set QTWEBENGINE_DISABLE_SANDBOX=1 to run without it");
    return kFatal;
}

// Qt aborts when its X display cannot be opened; find that out first.
int check_display() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const bool xcb = platform && *platform ? std::string_view(platform).starts_with("xcb")
                                           : env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY");
    if (!xcb) return 0;
    const auto probe = gui::probe_x_display();
    if (probe.opens) return 0;
    const char* name = std::getenv("DISPLAY");
    line(std::string("failed to build the Sabrook app: cannot open display \"") +
         (name ? name : "") + "\"" + (probe.why.empty() ? "" : " (" + probe.why + ")"));
    return kFatal;
}

// Tasks are never joined or stopped: the process ends with them running.
// Diagnostic lines are written whole as they come; the upload queue's file
// is written before, when it is behind.
[[noreturn]] void end(int code) {
    std::fflush(stdout);
    std::_Exit(code);
}

// The installer's start check of an unpacked release (a hidden switch; the
// program has no options of its own): loads what a start needs (the
// catalogs, the page, Qt with a platform), touches nothing of the user's
// (no per-user folder, no lock, no display), prints the version and exits.
// The offscreen platform would open the X display DISPLAY names for
// OpenGL, and the GL driver write its shader cache in the home folder:
// neither is wanted.
[[noreturn]] void start_check(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QPA_OFFSCREEN_NO_GLX", "1", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    if (int code = run_context_thread()) end(code);
    for (const auto& entry : assets::table())
        if (!assets::file(entry.key)) {
            line("sabrook: the page file " + std::string(entry.key) + " does not decode");
            end(kFatal);
        }
    QApplication qapp(argc, argv);
    if (QGuiApplication::primaryScreen() == nullptr) {
        line("sabrook: Qt started without a screen");
        end(kFatal);
    }
    std::printf("%s\n", running_version().c_str());
    end(0);
}

}  // namespace

std::shared_ptr<AppState> state() {
    return g_running ? g_running->state : nullptr;
}

int run(int argc, char** argv) {
    // Before anything large is allocated: large blocks go back to the system
    // when freed.
    rt::give_back_large_blocks();
    // With libcurl told not to touch signals, a write to a peer that went
    // away must fail as an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && std::string_view(argv[1]) == ::update::kCheckSwitch) start_check(argc, argv);
    // Qt's own messages, the console errors of the hub's pages among them,
    // are one line each as well, and only those worth a user's reading.
    gui::forward_qt_messages();
    // With no display at all the program still serves the bridge and uploads.
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY") && !env_set("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    auto dirs = resolve_dirs();
    if (!dirs) {
        line("sabrook: set-up failed: " + dirs.error());
        end(kFatal);
    }
    // A start while an install of this copy is not settled (a start by hand
    // during the install, or the first start after a watch that was cut
    // short) hands over to the previous copy's relaunch program before
    // anything else, and only the copy that program starts goes on.
    step_aside_for_update(*dirs, argc, argv);
    // A second start asks the running copy to open its hub window and ends.
    // When none answers, the holder may be an old copy still ending (the
    // relaunch after an update), so the lock is waited for; an install may
    // have been recorded meanwhile, so the start looks again each time.
    const std::string door = second_start_socket(*dirs);
    const auto asked_at = std::chrono::steady_clock::now();
    auto lock = InstanceLock::acquire(dirs->data / kLockFile, std::chrono::milliseconds(0));
    if (lock && !*lock) {
        if (ask_running_to_open(door, kAskWait, launch_activation_token())) end(0);
        step_aside_for_update(*dirs, argc, argv);
        lock = InstanceLock::acquire(dirs->data / kLockFile, kLockWait);
        // An install of this copy keeps the running copy busy (an unpack and
        // check may take a minute): the start waits for it to end rather
        // than giving up, within a bound.
        const auto until = std::chrono::steady_clock::now() + kInstallWait;
        while (lock && !*lock && install_running_here() &&
               std::chrono::steady_clock::now() < until) {
            step_aside_for_update(*dirs, argc, argv);
            lock = InstanceLock::acquire(dirs->data / kLockFile, kLockWait);
        }
        if (lock && *lock) step_aside_for_update(*dirs, argc, argv);
    }
    if (!lock) {
        line("sabrook: set-up failed: " + lock.error());
        end(kFatal);
    }
    // A copy runs but answered neither the door nor by ending: the window the
    // user asked for does not open, and saying only that it runs would hide it.
    if (!*lock && install_running_here()) {
        line(
            "Sabrook is being updated and the update did not end within 5 min; no window was "
            "opened: start Sabrook again once it has");
        end(1);
    }
    // The time waited, not the most it could be: a copy still in set-up has
    // no door yet, and refuses at once.
    if (!*lock) {
        const auto waited = std::chrono::steady_clock::now() - asked_at;
        line("Sabrook is already running but did not answer within " +
             std::to_string(std::chrono::round<std::chrono::seconds>(waited).count()) +
             " s; no window was opened");
        end(1);
    }
    if (int code = check_sandbox()) end(code);

    // Slot: the notification facility, the updater and the page-command
    // handler are registered here.
    if (int code = run_context_thread()) end(code);

    if (int code = check_display()) end(code);
    // Qt takes its own options out of argv; a relaunch needs them all.
    save_launch_args(argc, argv);
    register_page_scheme();
    QApplication qapp(argc, argv);
    // No application display name: on X11 Qt appends it to every window
    // title ("Sabrook settings — Sabrook"). The status-bar item names the
    // program itself.
    // Closing the last window leaves the program running in the status bar.
    QApplication::setQuitOnLastWindowClosed(false);
    // Desktops match the windows to the desktop entry (its name, icon and
    // launcher) by the Wayland app id, the desktop file's name without its
    // ".desktop" (Qt takes that off), and on X11 by the window class, which
    // Qt takes from the application name and the entry's StartupWMClass
    // names. Both are the identifier.
    const auto identifier =
        QString::fromUtf8(config::kIdentifier.data(), qsizetype(config::kIdentifier.size()));
    QGuiApplication::setDesktopFileName(identifier + QStringLiteral(".desktop"));
    QCoreApplication::setApplicationName(identifier);
    QApplication::setWindowIcon(gui::app_icon());
    // A logout's SIGTERM is a Quit: the event loop ends and the queue is saved.
    quit_on_sigterm();

    // Set-up runs once, on the main thread, when the event loop is ready.
    QTimer::singleShot(0, &qapp, [door] {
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
        set_command_hooks({[] { spawn_open_main(); }});

        // 13-15. The application menu, the status-bar item, their handlers,
        // the status-bar loop and the plugin loop.
        start_menus_and_loops(*g_running);
        // Then the update loop: a first check at once, then every four hours.
        g_running->tasks.push_back(start_update_loop(g_running->state));

        // 16. The hub window (or the settings window when the hub cannot be
        // used).
        spawn_open_main();
        // What stands in for a click on the dock icon: a second start,
        // with its launcher's token for taking the focus.
        listen_for_second_start(door, [](const std::string& token) {
            offer_activation_token(token);
            open_main();
        });
        // A new copy after an update confirms once its event loop has run.
        QTimer::singleShot(::update::kConfirmAfter, qApp, [] { confirm_start_of_update(); });
    });

    const int code = QApplication::exec();
    if (g_running) write_queue_before_exit(g_running->state->runner);
    end(code);
}

}  // namespace app
