/*
 * Drives a real keyring by running command-line programs, each with a time limit, and turns their
 * exit codes and output into results. isolate_home() changes this process's environment, so it
 * belongs before start_keyring() and before other threads read the environment. Once the daemon
 * owns its bus name, the other functions can look up, lock and unlock. The prompt functions work
 * from outside, by finding the window on an X display and sending it keys.
 */
#include "support/keyring.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "gui/keyring_store.h"
#include "proc.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

// Shared by the daemon's start, unlock_keyring() and the typed prompt answer; these must agree or
// the later unlocks fail.
const std::string kPassword = "test-password";

Result<> keyring_ctl(std::vector<std::string> args, std::optional<std::string> input = {}) {
    args.insert(args.begin(), (source_dir() / "tests/support/keyring_ctl.py").string());
    auto r = proc::run({"/usr/bin/python3", std::move(args), std::move(input), 60s});
    // Two kinds of failure: no result at all when the run itself failed, and a result without
    // success, whose stderr text is passed on.
    if (!r) return fail(r.error());
    if (!r->success()) return fail("keyring_ctl.py: " + r->err);
    return {};
}

}  // namespace

void isolate_home(const TempDir& dir) {
    // The mode is set after creation because create_directories() follows the umask, and a runtime
    // folder must be open to its owner only. setenv copies its strings, so the temporary paths may
    // go.
    auto runtime = dir / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

Result<> start_keyring() {
    auto daemon = proc::run({"gnome-keyring-daemon",
                             {"--unlock", "--components=secrets", "--daemonize"},
                             kPassword,
                             60s});
    if (!daemon) return fail(daemon.error());
    // With --daemonize the command returns while the daemon lives on, so exit code 0 does not yet
    // mean that the service can be reached.
    if (daemon->exit_code != 0) return fail(daemon->err);
    // The daemon claims its bus name a moment after it is ready; a call
    // before that would have the bus start another one, which has no
    // unlocked keyring and asks for a prompt.
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
        // NameHasOwner is answered by the bus itself and does not start the service it asks about.
        // A failed call counts as "not yet". The 60 s limit is checked between calls, so one begun
        // just before it can still use its own 20 s.
        auto owned = proc::run({"gdbus",
                                {"call", "--session", "--dest", "org.freedesktop.DBus",
                                 "--object-path", "/org/freedesktop/DBus", "--method",
                                 "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"},
                                std::nullopt,
                                20s});
        if (owned && owned->success() && owned->out.find("true") != std::string::npos) return {};
    }
    return fail("the keyring daemon did not take its name on the session bus");
}

std::optional<std::string> keyring_lookup() {
    auto r = proc::run(
        {"secret-tool",
         {"lookup", "server", settings::kKeychainService, "user", settings::kKeychainAccount},
         std::nullopt,
         20s});
    // A missing item and a failed run look the same to the caller. A found secret is returned
    // exactly as printed, untrimmed.
    if (!r || r->exit_code != 0) return std::nullopt;
    return r->out;
}

std::optional<pid_t> keyring_pid() {
    auto r =
        proc::run({"gdbus",
                   {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method",
                    "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.secrets"},
                   std::nullopt,
                   20s});
    // The answer reads "(uint32 PID,)".
    auto at = r && r->success() ? r->out.find("uint32 ") : std::string::npos;
    if (at == std::string::npos) return std::nullopt;
    // "uint32 " has 7 characters: in "(uint32 4242,)" it is found at 1, the rest from 8 is
    // "4242,)", and stol stops at the comma.
    auto pid = static_cast<pid_t>(std::stol(r->out.substr(at + 7)));
    auto comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    // Only the start is compared because Linux cuts comm to 15 characters, which makes
    // "gnome-keyring-daemon" read "gnome-keyring-d".
    if (comm.rfind("gnome-keyring", 0) != 0) return std::nullopt;
    return pid;
}

Result<> lock_keyring() {
    return keyring_ctl({"lock"});
}

Result<> unlock_keyring() {
    return keyring_ctl({"unlock"}, kPassword);
}

namespace {

// The prompter's window on `display`, or empty.
std::string prompt_window(const std::string& display) {
    auto r = proc::run({"env",
                        {"DISPLAY=" + display, "xdotool", "search", "--name", "^Unlock .*Keyring$"},
                        std::nullopt,
                        20s});
    // xdotool search exits with an error when no window matches, so "no prompt" and a failed run
    // both give an empty string.
    if (!r || !r->success()) return {};
    // Several matches come one per line and the first is used. Without a line break, end is npos
    // and substr takes the whole text.
    auto end = r->out.find('\n');
    return r->out.substr(0, end);
}

}  // namespace

bool unlock_prompt_shown(const std::string& display) {
    return !prompt_window(display).empty();
}

// Focuses the prompt, then runs each xdotool command of `keys`.
Result<> type_into_prompt(const std::string& display, std::vector<std::vector<std::string>> keys) {
    auto window = prompt_window(display);
    if (window.empty()) return fail("no unlock prompt is shown on " + display);
    // Goes before the caller's commands, and --sync waits for the focus to change; otherwise the
    // first keys could land in another window.
    keys.insert(keys.begin(), {"windowfocus", "--sync", window});
    // Copied because the prefix is inserted into it: {"key", "Return"} on ":99" runs as env
    // DISPLAY=:99 xdotool key Return. The first failure ends the sequence, with earlier keys
    // already sent.
    for (auto args : keys) {
        args.insert(args.begin(), {"DISPLAY=" + display, "xdotool"});
        auto r = proc::run({"env", std::move(args), std::nullopt, 20s});
        if (!r) return fail(r.error());
        if (!r->success()) return fail("xdotool: " + r->err);
    }
    return {};
}

Result<> answer_unlock_prompt(const std::string& display) {
    return type_into_prompt(display, {{"type", "--delay", "20", kPassword}, {"key", "Return"}});
}

Result<> dismiss_unlock_prompt(const std::string& display) {
    return type_into_prompt(display, {{"key", "Escape"}});
}

Result<> set_activation_display(const std::string& display) {
    return keyring_ctl({"display", display});
}

}  // namespace testsupport
